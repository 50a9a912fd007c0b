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

// The entry is named "DriverEntry" as each loader looks it up: in an ELF image, its one dynamic symbol; in the
// native image (PE), the stdcall symbol the linker makes the image's entry point.
#if defined(_WIN32)
#define PLATFORM_IMAGE_ENTRY_VISIBLE
#define PLATFORM_IMAGE_ENTRY_NAME "_DriverEntry@8"
#else
#define PLATFORM_IMAGE_ENTRY_VISIBLE __attribute__((visibility("default")))
#define PLATFORM_IMAGE_ENTRY_NAME "DriverEntry"
#endif

extern "C" PLATFORM_IMAGE_ENTRY_VISIBLE NTSTATUS NTAPI
PlatformImageEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) __asm__(PLATFORM_IMAGE_ENTRY_NAME);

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
