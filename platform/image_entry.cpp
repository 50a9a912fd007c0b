// The driver image's entry point, the one symbol the image exports (as "DriverEntry"): the loader stub that
// binds the framework and the class extension, runs the driver's own DriverEntry, and unbinds when that fails or
// when the image is unloaded.
#include "driver/entry.h"
#include "platform/bindings.h"

namespace {

PCUNICODE_STRING BoundRegistryPath = nullptr;

VOID NTAPI ImageUnload(PDRIVER_OBJECT) {
  PlatformUnbind(BoundRegistryPath);
  BoundRegistryPath = nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS NTAPI
PlatformImageEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) __asm__("DriverEntry");

extern "C" NTSTATUS NTAPI PlatformImageEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  NTSTATUS Status = PlatformBind(DriverObject, RegistryPath);
  if (!NT_SUCCESS(Status)) {
    return Status;
  }
  BoundRegistryPath = RegistryPath;
  DriverObject->DriverUnload = ImageUnload;
  Status = DriverEntry(DriverObject, RegistryPath);
  if (!NT_SUCCESS(Status)) {
    DriverObject->DriverUnload = nullptr;
    ImageUnload(DriverObject);
  }
  return Status;
}
