// The driver's bindings to the framework and the class extension: the only mutable globals of the driver.
// The loader fills them before the driver's entry runs and clears them when it unbinds.
#include "platform/bindings.h"

PWDF_DRIVER_GLOBALS WdfDriverGlobals = nullptr;
const WDF_FUNCTIONS* WdfFunctions_01015 = nullptr;
SENSOR_CLX_FUNCTIONS SensorsClxFunctions = {};

namespace {

WCHAR KmdfLibraryName[] = u"KmdfLibrary";

// A 1.15 driver binds with the whole 1.15 table; the framework points WdfFunctions_01015 at its own.
WDF_BIND_INFO WdfBindInfo = {
    sizeof(WDF_BIND_INFO),
    KmdfLibraryName,
    {1, 15, 0},
    WdfFunctionTableNumEntries,
    reinterpret_cast<WDFFUNC*>(const_cast<WDF_FUNCTIONS**>(&WdfFunctions_01015)),
    nullptr,
};

WDF_CLASS_BIND_INFO SensorsClxBindInfo = {
    sizeof(WDF_CLASS_BIND_INFO), u"SensorsClx", {1, 0, 0}, SENSOR_CLX_FUNCTION_COUNT, &SensorsClxFunctions, nullptr,
};

}  // namespace

NTSTATUS PlatformBind(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  NTSTATUS Status = WdfVersionBind(DriverObject, RegistryPath, &WdfBindInfo, &WdfDriverGlobals);
  if (!NT_SUCCESS(Status)) {
    return Status;
  }
  Status = WdfVersionBindClass(&WdfBindInfo, WdfDriverGlobals, &SensorsClxBindInfo);
  if (!NT_SUCCESS(Status)) {
    WdfVersionUnbind(RegistryPath, &WdfBindInfo, WdfDriverGlobals);
    WdfDriverGlobals = nullptr;
  }
  return Status;
}

BOOLEAN PlatformDisplacesDriverUnload() {
  return WdfDriverGlobals != nullptr && WdfDriverGlobals->DisplaceDriverUnload;
}

VOID PlatformUnbind(PUNICODE_STRING RegistryPath) {
  WdfVersionUnbindClass(&WdfBindInfo, WdfDriverGlobals, &SensorsClxBindInfo);
  WdfVersionUnbind(RegistryPath, &WdfBindInfo, WdfDriverGlobals);
  WdfDriverGlobals = nullptr;
}
