/*
 * Brings the driver up in two stages. At load, DriverEntry creates the framework driver object and
 * gives the class extension a table of callbacks through which it reaches the rest of the driver.
 * For a new device the framework then calls Vyl3310DeviceAdd, which places device creation between
 * two class extension calls and records the device handle in its context. Neither stage touches
 * the chip or starts the worker; that waits for the registered initialization callbacks.
 */
#include "driver/entry.h"

#include "chip/hardware_init.h"
#include "driver/device_context.h"
#include "driver/lifecycle.h"
#include "driver/power.h"
#include "platform/trace.h"

namespace {

constexpr USHORT kRegistrationVersion = 1;
constexpr ULONG kRegistrationRevision = 4;

// The steps depend on each other: the first class extension call prepares the attributes for
// WdfDeviceCreate, and the context can be fetched only once the device exists. A failure after
// creation deletes nothing here, because the framework deletes a device whose add callback fails.
NTSTATUS DeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit) {
  // Zeroed entirely, its size included: the class extension fills it.
  WDF_OBJECT_ATTRIBUTES Attributes = {};
  NTSTATUS Status = SENSOR_CLX_ProcessAddDevicePreDeviceCreate(Driver, DeviceInit, &Attributes);
  if (!NT_SUCCESS(Status)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER,
               "Vyl3310DeviceAdd ERROR! SENSOR_CLX_ProcessAddDevicePreDeviceCreate FAILED %#x\n", Status);
    return Status;
  }
  WDFDEVICE Device = nullptr;
  // On success the framework takes over DeviceInit and sets the pointer to null, so settings that
  // go through it have to be made before this call.
  Status = WdfDeviceCreate(&DeviceInit, &Attributes, &Device);
  if (!NT_SUCCESS(Status)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "Vyl3310DeviceAdd ERROR! WdfDeviceCreate FAILED %#x\n", Status);
    return Status;
  }
  DEVICE_CONTEXT* Context = SENSOR_CLX_GetClientContext(Device);
  if (Context == nullptr) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER,
               "Vyl3310DeviceAdd ERROR! SENSOR_CLX_GetClientContext returned no context %#x\n",
               STATUS_INSUFFICIENT_RESOURCES);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  Context->Device = Device;
  Status = SENSOR_CLX_ProcessAddDevicePostDeviceCreate(Driver, Device, kSensorType);
  if (!NT_SUCCESS(Status)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER,
               "Vyl3310DeviceAdd ERROR! SENSOR_CLX_ProcessAddDevicePostDeviceCreate FAILED %#x\n", Status);
  }
  return Status;
}

// Registration needs the driver object, so that comes first. If registration then fails, the
// object is not deleted here: the framework deletes it when DriverEntry returns a failure, and
// Vyl3310EvtCleanup runs in that case too.
NTSTATUS RegisterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  CLIENT_REGISTRATION Registration = {};

  WDF_OBJECT_ATTRIBUTES Attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&Attributes);
  Attributes.EvtCleanupCallback = Vyl3310EvtCleanup;
  WDF_DRIVER_CONFIG Config;
  WDF_DRIVER_CONFIG_INIT(&Config, Vyl3310DeviceAdd);
  Config.DriverPoolTag = kDriverPoolTag;

  WDFDRIVER Driver = nullptr;
  NTSTATUS Status = WdfDriverCreate(DriverObject, RegistryPath, &Attributes, &Config, &Driver);
  if (!NT_SUCCESS(Status)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "DriverEntry Error! WdfDriverCreate() failed:%#x\n", Status);
    return Status;
  }

  Registration.Version = kRegistrationVersion;
  Registration.Size = sizeof(CLIENT_REGISTRATION);
  Registration.Revision = kRegistrationRevision;
  Registration.DriverPoolTag = Config.DriverPoolTag;
  Registration.EvtInitializeDevice = Vyl3310InitializeDevice;
  Registration.EvtUnInitializeDevice = Vyl3310UnInitializeDevice;
  Registration.EvtInitializeHardware = Vyl3310InitializeHardware;
  Registration.EvtQueryDeviceInformation = Vyl3310QueryDeviceInformation;
  Registration.EvtGetSensorTiming = Vyl3310GetSensorTiming;
  Registration.EvtStartAcquisition = Vyl3310StartAcquisition;
  Registration.EvtStopAcquisition = Vyl3310StopAcquisition;
  Registration.EvtPowerEnable = Vyl3310PowerEnable;
  Registration.EvtInterruptEnable = Vyl3310InterruptEnable;
  Status = SENSOR_CLX_RegisterClient(Driver, &Registration, RegistryPath);
  if (!NT_SUCCESS(Status)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "DriverEntry Error! SENSOR_CLX_RegisterClient() failed:%#x\n",
               Status);
  }
  return Status;
}

}  // namespace

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "+DriverEntry\n");
  NTSTATUS Status = RegisterDriver(DriverObject, RegistryPath);
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "-DriverEntry:%s:%08X\n", TraceResult(Status), Status);
  return Status;
}

NTSTATUS NTAPI Vyl3310DeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit) {
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "+Vyl3310DeviceAdd\n");
  NTSTATUS Status = DeviceAdd(Driver, DeviceInit);
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "-Vyl3310DeviceAdd:%s:%08X\n", TraceResult(Status), Status);
  return Status;
}

// The cast holds because RegisterDriver sets this callback in the driver object's attributes. The
// callback returns nothing, so a failed unregistration can only be traced.
VOID NTAPI Vyl3310EvtCleanup(WDFOBJECT Object) {
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "+Vyl3310EvtCleanup\n");
  NTSTATUS Status = SENSOR_CLX_UnregisterClient(static_cast<WDFDRIVER>(Object));
  if (!NT_SUCCESS(Status)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER,
               "Vyl3310EvtCleanup ERROR! SENSOR_CLX_UnregisterClient FAILED %#x\n", Status);
  }
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "-Vyl3310EvtCleanup:%s:%08X\n", TraceResult(Status), Status);
}
