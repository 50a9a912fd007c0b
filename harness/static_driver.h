// The statically linked driver on a simulated platform, for tests, tools and fuzz targets that call the driver's
// procedures directly: binding it as its image's loader stub would, without running its entry, and the framework
// objects a driver makes for itself. Everything here calls through the driver's own bindings (platform/bindings.h),
// as driver code does. (sim/loader loads a driver image and runs its entry.)
#pragma once

#include <string>

#include "platform/wdf.h"
#include "sim/framework/framework.h"
#include "sim/platform.h"

namespace harness {

// Binds the framework and the class extension to the driver's bindings for its lifetime.
class StaticDriver {
 public:
  explicit StaticDriver(
      std::u16string registry_path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\vy3310");
  ~StaticDriver();
  StaticDriver(const StaticDriver&) = delete;
  StaticDriver& operator=(const StaticDriver&) = delete;

  NTSTATUS bind_status() const { return bind_status_; }
  PDRIVER_OBJECT driver_object() { return &driver_object_; }
  PCUNICODE_STRING registry_path() const { return &registry_path_; }

  // On a simulated thread: the framework driver object, as a driver entry creates it.
  NTSTATUS create_driver(WDFDRIVER* driver);

 private:
  std::u16string registry_path_text_;
  UNICODE_STRING registry_path_{};
  DRIVER_OBJECT driver_object_{};
  NTSTATUS bind_status_ = STATUS_UNSUCCESSFUL;
};

// On a simulated thread: a device, as the framework makes one for a device add.
NTSTATUS create_device(sim::Framework& framework, WDFDEVICE* device);

// On a simulated thread: a remote I/O target of the device, created and opened by name. None on failure.
WDFIOTARGET open_remote_target(WDFDEVICE device, std::u16string name);

}  // namespace harness
