// The six services the class extension offers its client, each under the platform lock it takes: registration
// and unregistration, the two halves of a device add, the client context, and the samples.
#include <fmt/format.h>

#include <string>

#include "sim/clx/class_extension.h"
#include "sim/clx/record_checks.h"
#include "sim/framework/framework.h"
#include "sim/platform.h"

namespace sim {

namespace {

// Names the simulated thread that is calling, for the sample record. Code that runs on no
// simulated thread has no current thread and is labelled as the controller.
std::string thread_label(Platform& platform) {
  SimThread* thread = Scheduler::current_thread();
  return thread != nullptr ? platform.scheduler().thread_name(*thread) : "controller";
}

}  // namespace

// --- Registration ---------------------------------------------------------------------------------------------

NTSTATUS ClassExtension::register_client(WDFDRIVER driver, PCLIENT_REGISTRATION registration,
                                         PCUNICODE_STRING registry_path, const PLATFORM_SITE& site) {
  auto lock = platform_.enter("SENSOR_CLX_RegisterClient", site);
  // The handle is looked up first because everything after it takes the driver for a live
  // framework object. The tests that follow each return before any member is written, so a refused
  // registration leaves the state as it was.
  if (platform_.framework().find_live(driver, ObjectKind::driver, site, "SENSOR_CLX_RegisterClient") == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  if (registration == nullptr) {
    platform_.report("record.client_registration", "SENSOR_CLX_RegisterClient without a registration record", site);
    return STATUS_INVALID_PARAMETER;
  }
  if (!check_registration(platform_, *registration, site)) return STATUS_INVALID_PARAMETER;
  if (registered_) {
    platform_.report("class_extension.registered_twice", "SENSOR_CLX_RegisterClient while a client is registered",
                     site);
    return STATUS_INVALID_DEVICE_STATE;
  }
  // Injection is consulted once the checks have passed and before any state changes. A refused
  // call never gets this far, and an injected failure leaves no client registered, so the driver
  // may try again.
  if (auto failure = platform_.inject(Service::client_register, site)) return *failure;
  registered_ = true;
  driver_ = driver;
  client_ = *registration;  // the record lives only for the call
  // Cleared first, so that a client registering without a path does not inherit the one an earlier
  // client left here.
  registry_path_.clear();
  if (registry_path != nullptr && registry_path->Buffer != nullptr) {
    // A UNICODE_STRING gives its length in bytes and need not end in a null, hence the division
    // and the explicit count: with a two-byte WCHAR, a Length of 20 copies 10 characters.
    registry_path_.assign(registry_path->Buffer, registry_path->Length / sizeof(WCHAR));
  }
  ++registrations_;
  return STATUS_SUCCESS;
}

NTSTATUS ClassExtension::unregister_client(WDFDRIVER driver, const PLATFORM_SITE& site) {
  auto lock = platform_.enter("SENSOR_CLX_UnregisterClient", site);
  if (!registered_) {
    platform_.report("class_extension.not_registered", "SENSOR_CLX_UnregisterClient with no client registered", site);
    return STATUS_INVALID_DEVICE_STATE;
  }
  if (driver != driver_) {
    platform_.report("class_extension.unregister_mismatch",
                     fmt::format("SENSOR_CLX_UnregisterClient for {}, but the registered client is {}",
                                 static_cast<void*>(driver), static_cast<void*>(driver_)),
                     site);
    return STATUS_INVALID_PARAMETER;
  }
  // This flag is what ends the registration. driver_ keeps the old handle, which does no harm as
  // long as check_client() and this method test registered_ before they compare handles.
  registered_ = false;
  client_ = CLIENT_REGISTRATION{};
  ++unregistrations_;
  return STATUS_SUCCESS;
}

// The gate shared by both halves of a device add. It reads registered_ and driver_, so the caller
// must already hold the platform lock. A refusal has been reported by the time this returns false;
// the caller only has to return a status.
bool ClassExtension::check_client(WDFDRIVER driver, const PLATFORM_SITE& site, const char* service) {
  if (!registered_) {
    platform_.report("class_extension.not_registered", fmt::format("{} with no client registered", service), site);
    return false;
  }
  if (driver != driver_) {
    platform_.report("class_extension.unknown_driver",
                     fmt::format("{} for {}, which is not the registered client", service, static_cast<void*>(driver)),
                     site);
    return false;
  }
  return true;
}

// --- Device add -----------------------------------------------------------------------------------------------

NTSTATUS ClassExtension::pre_device_create(WDFDRIVER driver, PWDFDEVICE_INIT init, PWDF_OBJECT_ATTRIBUTES attributes,
                                           const PLATFORM_SITE& site) {
  constexpr const char* kService = "SENSOR_CLX_ProcessAddDevicePreDeviceCreate";
  auto lock = platform_.enter(kService, site);
  if (!check_client(driver, site, kService)) return STATUS_INVALID_PARAMETER;
  // Only the very record handed out for the add in progress will do, compared by address. Outside
  // an add adding_ is empty and every record is refused.
  if (!adding_ || init == nullptr || init != adding_->init) {
    platform_.report("class_extension.unknown_device_init",
                     fmt::format("{} with a device-init record of no device being added", kService), site);
    return STATUS_INVALID_PARAMETER;
  }
  if (attributes == nullptr) {
    platform_.report("record.device_attributes", fmt::format("{} without an attributes record", kService), site);
    return STATUS_INVALID_PARAMETER;
  }
  // The record must arrive all zero, its size included: the class extension fills it.
  check_device_attributes(platform_, *attributes, site);
  // Comes before the record is filled, so an injected failure hands the attributes back as they
  // arrived.
  if (auto failure = platform_.inject(Service::device_pre_create, site)) return *failure;
  // A device context for the client's record (of the size it was given, see ClassExtensionOptions) and the guard
  // area after it, zero-filled by WdfDeviceCreate.
  WDF_OBJECT_ATTRIBUTES_INIT(attributes);
  // adopt() measures the finished device's context against this same figure. Both must keep coming
  // from context_allocation(), or properly created devices would be reported as too small.
  attributes->ContextSizeOverride = context_allocation();
  return STATUS_SUCCESS;
}

// Finds the record of a device, or makes it on first sight. Both post_device_create() and
// get_client_context() come through here, so whichever the driver calls first does the set-up and
// the other finds it done. Null means the device was refused and the report has been made. Needs
// the platform lock.
ClassExtension::DeviceRecord* ClassExtension::adopt(WDFDEVICE device, const PLATFORM_SITE& site, const char* service) {
  // A known device returns before any set-up. Setting the guard bytes again here would wipe out
  // the trace of a client that wrote past its context.
  if (auto slot = slot_of(device)) return &devices_.at(*slot);
  // One add takes one device. Until a handle has been noted an unknown device is accepted as the
  // one just created; after that a different unknown handle is refused.
  if (!adding_ || (adding_->device != nullptr && adding_->device != device)) {
    platform_.report(
        "class_extension.unknown_device",
        fmt::format("{} for {}, which is not a device of the class extension", service, static_cast<void*>(device)),
        site);
    return nullptr;
  }
  // The first sight of the device its add created: the context is taken over, its guard area set, and the
  // firmware installed below the device.
  adding_->device = device;
  Framework& framework = platform_.framework();
  DeviceRecord& record = devices_[adding_->slot];
  // Overwrites whatever an earlier device left in the slot, so neither its context pointer nor its
  // post-create mark carries over.
  record = DeviceRecord{device, nullptr, false, {}};
  std::size_t size = framework.device_context_size(device);
  if (size < context_allocation()) {
    // The device is adopted all the same, with a null context: get_client_context() then returns
    // null, and no guard bytes land beyond the end of the short context.
    platform_.report("context.too_small",
                     fmt::format("{}: the device's context has {} bytes, the class extension needs {}: WdfDeviceCreate "
                                 "was not given the attributes SENSOR_CLX_ProcessAddDevicePreDeviceCreate filled",
                                 service, size, context_allocation()),
                     site);
  } else {
    record.context = static_cast<std::uint8_t*>(framework.device_context(device));
    // The guard begins right behind the part the client may use. With a context_size_ of 256 and a
    // kGuardSize of 16, offsets 256 to 271 would be filled.
    std::memset(record.context + context_size_, kGuardByte, kGuardSize);
  }
  if (adding_->lower_device) framework.set_lower_device(device, adding_->lower_device);
  return &record;
}

// The records are keyed by slot, so finding one by handle means walking them all.
std::optional<std::size_t> ClassExtension::slot_of(WDFDEVICE device) const {
  for (const auto& [slot, record] : devices_) {
    if (record.handle == device) return slot;
  }
  return std::nullopt;
}

NTSTATUS ClassExtension::post_device_create(WDFDRIVER driver, WDFDEVICE device, ULONG value,
                                            const PLATFORM_SITE& site) {
  constexpr const char* kService = "SENSOR_CLX_ProcessAddDevicePostDeviceCreate";
  auto lock = platform_.enter(kService, site);
  if (!check_client(driver, site, kService)) return STATUS_INVALID_PARAMETER;
  if (platform_.framework().find_live(device, ObjectKind::device, site, kService) == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  DeviceRecord* record = adopt(device, site, kService);
  if (record == nullptr) return STATUS_INVALID_PARAMETER;
  // The device is adopted by now. A wrong value here, or an injected failure below, leaves it
  // known to the class extension but without its post_created mark.
  if (value != kSensorType) {
    platform_.report("class_extension.post_create_value",
                     fmt::format("{} with value {}, expected {} (the sensor type)", kService, value, kSensorType),
                     site);
    return STATUS_INVALID_PARAMETER;
  }
  if (auto failure = platform_.inject(Service::device_post_create, site)) return *failure;
  record->post_created = true;
  return STATUS_SUCCESS;
}

PDEVICE_CONTEXT ClassExtension::get_client_context(WDFDEVICE device, const PLATFORM_SITE& site) {
  constexpr const char* kService = "SENSOR_CLX_GetClientContext";
  auto lock = platform_.enter(kService, site);
  if (platform_.framework().find_live(device, ObjectKind::device, site, kService) == nullptr) return nullptr;
  DeviceRecord* record = adopt(device, site, kService);
  // withhold_context_ is tested after the adoption, so the client gets null while the device is
  // still set up and known.
  if (record == nullptr || withhold_context_) return nullptr;
  return reinterpret_cast<PDEVICE_CONTEXT>(record->context);
}

// --- Samples --------------------------------------------------------------------------------------------------

NTSTATUS ClassExtension::sample_ready(WDFDEVICE device, PMAG_SAMPLE sample, const PLATFORM_SITE& site) {
  constexpr const char* kService = "SENSOR_CLX_SampleReady";
  auto lock = platform_.enter(kService, site);
  // Looks the device up without adopting it: a sample cannot introduce a device, so one that
  // neither post_device_create() nor get_client_context() has seen is refused.
  std::optional<std::size_t> slot = slot_of(device);
  if (!slot) {
    platform_.report(
        "class_extension.unknown_device",
        fmt::format("{} for {}, which is not a device of the class extension", kService, static_cast<void*>(device)),
        site);
    return STATUS_INVALID_PARAMETER;
  }
  if (sample == nullptr) {
    platform_.report("record.mag_sample", fmt::format("{} without a sample", kService), site);
    return STATUS_INVALID_PARAMETER;
  }
  // Only reports. A sample delivered without the lock is still checked, counted and passed on.
  check_device_lock_held(devices_.at(*slot), *slot, site);
  CollectedSample collected;
  collected.time = platform_.now();
  collected.device = *slot;
  collected.handle = device;
  collected.record = *sample;
  collected.thread = thread_label(platform_);
  collected.accepted = check_sample(platform_, *sample, site);
  std::optional<NTSTATUS> injected = platform_.inject(Service::sample_ready, site);
  // A rejected sample outranks an injected failure: with both, the driver sees
  // STATUS_INVALID_PARAMETER. An injected failure alone leaves accepted true and shows only in
  // returned.
  collected.returned = !collected.accepted ? STATUS_INVALID_PARAMETER : injected.value_or(STATUS_SUCCESS);
  // Refused samples are counted, kept and published as well, so a reader has to look at accepted
  // and returned. Subscribers run on this thread with the platform lock held.
  ++samples_received_;
  if (keep_samples_) samples_.push_back(collected);
  if (sample_subscribers_ != nullptr) sample_subscribers_->publish(collected);
  return collected.returned;
}

// Holding any one of the device's live wait locks is enough. The loop returns as soon as it finds
// one owned by the calling thread, and otherwise remembers the last live one so that the report
// can say where it was made and who has it.
void ClassExtension::check_device_lock_held(const DeviceRecord& record, std::size_t slot, const PLATFORM_SITE& site) {
  const SimThread* self = Scheduler::current_thread();
  const FrameworkObject* lock = nullptr;
  for (WDFOBJECT handle : record.wait_locks) {
    const FrameworkObject* object = platform_.framework().find(handle);
    // Deleted locks are passed over, since nobody can be expected to hold them.
    if (object == nullptr || object->deleted) continue;
    if (object->owner == self) return;
    lock = object;
  }
  // A device with no live wait lock has nothing to be judged by, so nothing is reported.
  if (lock == nullptr) return;
  // Samples of a device are delivered under its lock: that is what orders them against power and acquisition.
  platform_.report(
      "class_extension.sample_without_device_lock",
      fmt::format(
          "SENSOR_CLX_SampleReady for device {} without the device's wait lock (made at {}) "
          "held by the calling thread{}",
          slot, lock->created_at.to_string(),
          lock->owner != nullptr ? fmt::format(" (held at {} by another thread)", lock->acquired_at.to_string()) : ""),
      site);
}

}  // namespace sim
