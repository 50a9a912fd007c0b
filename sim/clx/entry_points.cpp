// The class extension's six functions as a driver calls them: plain functions in the table the platform hands
// out when a driver binds the class. Each names its caller's site and passes the call on to the one instance,
// which it finds through the platform.
#include <cstdio>
#include <cstdlib>

#include "sim/clx/class_extension.h"
#include "sim/platform.h"

namespace sim {

// The plain functions of the table: each finds the instance through the platform.
struct ClassExtension::Entry {
  static ClassExtension& instance() {
    ClassExtension* instance = Platform::current().class_extension_instance();
    if (instance == nullptr) {
      std::fprintf(stderr, "sim: a class extension function was called with no class extension\n");
      std::abort();
    }
    return *instance;
  }
  static NTSTATUS NTAPI register_client(WDFDRIVER driver, PCLIENT_REGISTRATION registration, PCUNICODE_STRING path) {
    const PLATFORM_SITE site = PLATFORM_CALLER_SITE();
    return instance().register_client(driver, registration, path, site);
  }
  static NTSTATUS NTAPI unregister_client(WDFDRIVER driver) {
    const PLATFORM_SITE site = PLATFORM_CALLER_SITE();
    return instance().unregister_client(driver, site);
  }
  static NTSTATUS NTAPI pre_device_create(WDFDRIVER driver, PWDFDEVICE_INIT init, PWDF_OBJECT_ATTRIBUTES attributes) {
    const PLATFORM_SITE site = PLATFORM_CALLER_SITE();
    return instance().pre_device_create(driver, init, attributes, site);
  }
  static NTSTATUS NTAPI post_device_create(WDFDRIVER driver, WDFDEVICE device, ULONG value) {
    const PLATFORM_SITE site = PLATFORM_CALLER_SITE();
    return instance().post_device_create(driver, device, value, site);
  }
  static NTSTATUS NTAPI sample_ready(WDFDEVICE device, PMAG_SAMPLE sample) {
    const PLATFORM_SITE site = PLATFORM_CALLER_SITE();
    return instance().sample_ready(device, sample, site);
  }
  static PDEVICE_CONTEXT NTAPI get_client_context(WDFDEVICE device) {
    const PLATFORM_SITE site = PLATFORM_CALLER_SITE();
    return instance().get_client_context(device, site);
  }
};

SENSOR_CLX_FUNCTIONS ClassExtension::functions() {
  return SENSOR_CLX_FUNCTIONS{Entry::register_client,    Entry::unregister_client, Entry::pre_device_create,
                              Entry::post_device_create, Entry::sample_ready,      Entry::get_client_context};
}

}  // namespace sim
