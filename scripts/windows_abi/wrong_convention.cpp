// Compiled only by scripts/windows_abi_check.sh, once per case: each case hands the platform a routine of the
// driver's kind. With VY_CONVENTION=NTAPI every case compiles; with an empty VY_CONVENTION (the compiler's
// default, caller-pops convention) every case must fail to compile on a 32-bit target, or a routine of the wrong
// convention would reach the kernel and corrupt its caller's stack.
#include "platform/sensors_clx.h"
#include "platform/wdf.h"

#ifndef VY_CONVENTION
#error "define VY_CONVENTION (NTAPI or empty)"
#endif

VOID VY_CONVENTION ThreadStart(PVOID) {}
VOID VY_CONVENTION Unload(PDRIVER_OBJECT) {}
NTSTATUS VY_CONVENTION Entry(PDRIVER_OBJECT, PUNICODE_STRING) {
  return STATUS_SUCCESS;
}
NTSTATUS VY_CONVENTION DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT) {
  return STATUS_SUCCESS;
}
VOID VY_CONVENTION Cleanup(WDFOBJECT) {}
NTSTATUS VY_CONVENTION InitializeDevice(WDFDEVICE, PDEVICE_CONTEXT, WDFCMRESLIST, WDFCMRESLIST) {
  return STATUS_SUCCESS;
}
NTSTATUS VY_CONVENTION StartAcquisition(PDEVICE_CONTEXT, ULONG) {
  return STATUS_SUCCESS;
}
NTSTATUS VY_CONVENTION PowerEnable(PDEVICE_CONTEXT, BOOLEAN, PULONG) {
  return STATUS_SUCCESS;
}

VOID Hand(DRIVER_OBJECT* Driver, WDF_DRIVER_CONFIG* Config, WDF_OBJECT_ATTRIBUTES* Attributes,
          CLIENT_REGISTRATION* Registration) {
#if VY_CASE == 1
  HANDLE Thread = nullptr;
  PsCreateSystemThread(&Thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ThreadStart, nullptr);
#elif VY_CASE == 2
  Driver->DriverUnload = Unload;
#elif VY_CASE == 3
  Driver->DriverInit = Entry;
#elif VY_CASE == 4
  WDF_DRIVER_CONFIG_INIT(Config, DeviceAdd);
#elif VY_CASE == 5
  Attributes->EvtCleanupCallback = Cleanup;
#elif VY_CASE == 6
  Registration->EvtInitializeDevice = InitializeDevice;
#elif VY_CASE == 7
  Registration->EvtStartAcquisition = StartAcquisition;
#elif VY_CASE == 8
  Registration->EvtPowerEnable = PowerEnable;
#else
#error "VY_CASE 1 to 8"
#endif
  (void)Driver;
  (void)Config;
  (void)Attributes;
  (void)Registration;
}
