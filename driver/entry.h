// Where the driver starts: the framework driver object, registration with the class extension, device add and
// the driver object's cleanup.
#pragma once

#include "platform/sensors_clx.h"
#include "platform/wdf.h"

// C linkage, as the framework's loader stub (the image's entry point) calls it.
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
NTSTATUS NTAPI Vyl3310DeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit);
VOID NTAPI Vyl3310EvtCleanup(WDFOBJECT Object);

constexpr ULONG kDriverPoolTag = 0x67614D53;  // "SMag"
// The class extension's type for this sensor, a magnetometer: given at device add, and in every MAG_SAMPLE and
// DEVICE_INFORMATION the driver fills.
constexpr ULONG kSensorType = 3;
