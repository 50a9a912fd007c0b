/*
 * Holds the driver's global bindings from constructor to destructor, so driver procedures linked
 * into a test can call the framework. A failed bind is only recorded, so callers check
 * bind_status() first. After that the order is driver object, device, then target, each made
 * through the bound function table.
 */
#include "harness/static_driver.h"

#include "platform/bindings.h"
#include "sim/framework/framework.h"

namespace harness {

StaticDriver::StaticDriver(std::u16string registry_path) : registry_path_text_(std::move(registry_path)) {
  // Points into the member string, which must therefore stay unchanged while the object lives.
  registry_path_.Buffer = registry_path_text_.data();
  registry_path_.Length = static_cast<USHORT>(registry_path_text_.size() * sizeof(WCHAR));
  registry_path_.MaximumLength = registry_path_.Length;
  bind_status_ = PlatformBind(&driver_object_, &registry_path_);
}

StaticDriver::~StaticDriver() {
  // PlatformBind undoes its own partial work on failure, so only a full bind is unbound here.
  if (NT_SUCCESS(bind_status_)) PlatformUnbind(&registry_path_);
}

NTSTATUS StaticDriver::create_driver(WDFDRIVER* driver) {
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, nullptr);
  return WdfDriverCreate(&driver_object_, &registry_path_, WDF_NO_OBJECT_ATTRIBUTES, &config, driver);
}

NTSTATUS create_device(sim::Framework& framework, WDFDEVICE* device) {
  PWDFDEVICE_INIT init = framework.create_device_init();
  return WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, device);
}

WDFIOTARGET open_remote_target(WDFDEVICE device, std::u16string name) {
  WDFIOTARGET target = nullptr;
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  // The device owns the target, so one whose open fails below remains until the device is deleted.
  attributes.ParentObject = device;
  if (!NT_SUCCESS(WdfIoTargetCreate(device, &attributes, &target))) return nullptr;
  UNICODE_STRING path;
  path.Buffer = name.data();
  path.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
  path.MaximumLength = path.Length;
  // Zeroing leaves ShareAccess 0, which makes the open exclusive.
  WDF_IO_TARGET_OPEN_PARAMS params{};
  params.Size = sizeof(params);
  params.Type = WdfIoTargetOpenByName;
  params.TargetDeviceName = path;
  // Opened as the driver opens its connection: all access, exclusive, an existing non-directory object.
  params.DesiredAccess = 0x1F01FF;
  params.CreateDisposition = 1;
  params.CreateOptions = 0x40;
  if (!NT_SUCCESS(WdfIoTargetOpen(target, &params))) return nullptr;
  return target;
}

}  // namespace harness
