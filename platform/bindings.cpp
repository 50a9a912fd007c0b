// The driver's bindings to the framework and the class extension: the only mutable globals of the driver.
// The loader fills them before the driver's entry runs and clears them when it unbinds.
#include "platform/bindings.h"

PWDF_DRIVER_GLOBALS WdfDriverGlobals = nullptr;
const WDF_FUNCTIONS* WdfFunctions = nullptr;
SENSOR_CLX_FUNCTIONS SensorsClxFunctions = {};

namespace {

WDF_BIND_INFO WdfBindInfo = {
    sizeof(WDF_BIND_INFO), u"KmdfLibrary", {1, 15, 0}, sizeof(WDF_FUNCTIONS) / sizeof(PVOID), &WdfFunctions, nullptr,
};

WDF_CLASS_BIND_INFO SensorsClxBindInfo = {
    sizeof(WDF_CLASS_BIND_INFO), u"SensorsClx", {1, 0, 0}, SENSOR_CLX_FUNCTION_COUNT, &SensorsClxFunctions, nullptr,
};

}  // namespace

NTSTATUS PlatformBind(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath) {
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

VOID PlatformUnbind(PCUNICODE_STRING RegistryPath) {
  WdfVersionUnbindClass(&WdfBindInfo, WdfDriverGlobals, &SensorsClxBindInfo);
  WdfVersionUnbind(RegistryPath, &WdfBindInfo, WdfDriverGlobals);
  WdfDriverGlobals = nullptr;
}
