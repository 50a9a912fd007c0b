// The driver image's entry point, FxDriverEntry: the loader stub that binds the framework and the class
// extension, runs the driver's own DriverEntry, and unbinds when that fails or when the image is unloaded.
//
// While DriverEntry runs, WdfDriverCreate sets the driver object's unload routine to the framework's own (which
// runs the driver's EvtDriverUnload and deletes the framework driver object). When DriverEntry has succeeded and
// the framework asks for it (its globals' DisplaceDriverUnload), the stub takes that routine and puts itself
// first in the chain: at unload it runs the framework's routine and then unbinds, the class extension first.
#include "driver/entry.h"
#include "platform/bindings.h"

namespace {

PDRIVER_UNLOAD DisplacedUnload = nullptr;

// The stub's own copy of the registry path, for the unbinding at unload: the I/O manager's string is only the
// caller's while the entry runs. A service's path is the services key and a name of at most 256 characters.
constexpr ULONG kRegistryPathCapacity = 512;
WCHAR RegistryPathBuffer[kRegistryPathCapacity];
UNICODE_STRING RegistryPathCopy = {};

BOOLEAN CopyRegistryPath(PCUNICODE_STRING RegistryPath) {
  RegistryPathCopy.Buffer = RegistryPathBuffer;
  RegistryPathCopy.Length = 0;
  RegistryPathCopy.MaximumLength = sizeof(RegistryPathBuffer);
  if (RegistryPath == nullptr || RegistryPath->Buffer == nullptr) {
    return TRUE;
  }
  const ULONG Characters = RegistryPath->Length / sizeof(WCHAR);
  if (Characters >= kRegistryPathCapacity) {
    return FALSE;
  }
  for (ULONG Index = 0; Index < Characters; ++Index) {
    RegistryPathBuffer[Index] = RegistryPath->Buffer[Index];
  }
  RegistryPathBuffer[Characters] = 0;
  RegistryPathCopy.Length = static_cast<USHORT>(Characters * sizeof(WCHAR));
  return TRUE;
}

VOID NTAPI StubUnload(PDRIVER_OBJECT DriverObject) {
  const PDRIVER_UNLOAD FrameworkUnload = DisplacedUnload;
  DisplacedUnload = nullptr;
  if (FrameworkUnload != nullptr) {
    FrameworkUnload(DriverObject);
  }
  PlatformUnbind(&RegistryPathCopy);
}

}  // namespace

extern "C" NTSTATUS NTAPI FxDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  DisplacedUnload = nullptr;
  if (!CopyRegistryPath(RegistryPath)) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NTSTATUS Status = PlatformBind(DriverObject, RegistryPath);
  if (!NT_SUCCESS(Status)) {
    return Status;
  }
  Status = DriverEntry(DriverObject, RegistryPath);
  if (!NT_SUCCESS(Status)) {
    PlatformUnbind(&RegistryPathCopy);
    return Status;
  }
  if (PlatformDisplacesDriverUnload()) {
    DisplacedUnload = DriverObject->DriverUnload;
    DriverObject->DriverUnload = StubUnload;
  }
  return Status;
}
