// The sensor class extension ("SensorsClx" 1.0) as the driver sees it: the records exchanged with it, the
// callbacks the driver registers, and the six functions it offers through the table the loader fills. Its
// functions and the callbacks are the kernel's convention (NTAPI), as the framework's are (platform/wdf.h).
#pragma once

#include "platform/wdf.h"

// The client context the class extension provides for each device. The driver defines it; the class
// extension only stores it.
struct _DEVICE_CONTEXT;
typedef struct _DEVICE_CONTEXT* PDEVICE_CONTEXT;

// One reading as handed to the class extension. Meanings of the fixed values belong to the class extension.
typedef struct _MAG_SAMPLE {
  ULONG Size;           // 56
  ULONG Reserved;       //
  ULONGLONG Timestamp;  // interrupt time of the reading, 100-ns units
  ULONG SensorType;     // 3
  ULONG Zero;           // 0
  FLOAT Field[3];       // X, Y, Z in microtesla, in the device's frame
  FLOAT Bias[3];        // calibration's vector; zero without calibration
  UCHAR Reserved2[8];   // zero
} MAG_SAMPLE, *PMAG_SAMPLE;

typedef struct _DEVICE_INFORMATION {
  USHORT Version;       // 1
  USHORT Size;          // 24
  ULONG SensorType;     // 3, as in MAG_SAMPLE
  ULONG SampleSize;     // 56, the size of MAG_SAMPLE
  ULONG Flags;          // 0
  ULONG ReportingType;  // 2
  ULONG Reserved;       // 0
} DEVICE_INFORMATION, *PDEVICE_INFORMATION;

typedef struct _SENSOR_TIMING {
  ULONG Flags;              // 0
  ULONG Reserved;           // 0
  ULONG MinimumIntervalMs;  // 10
} SENSOR_TIMING, *PSENSOR_TIMING;

typedef NTSTATUS(NTAPI* PFN_SENSOR_CLIENT_INITIALIZE_DEVICE)(WDFDEVICE Device, PDEVICE_CONTEXT Context,
                                                             WDFCMRESLIST ResourcesRaw,
                                                             WDFCMRESLIST ResourcesTranslated);
typedef NTSTATUS(NTAPI* PFN_SENSOR_CLIENT_UNINITIALIZE_DEVICE)(WDFDEVICE Device, PDEVICE_CONTEXT Context);
typedef NTSTATUS(NTAPI* PFN_SENSOR_CLIENT_INITIALIZE_HARDWARE)(PDEVICE_CONTEXT Context);
typedef NTSTATUS(NTAPI* PFN_SENSOR_CLIENT_QUERY_DEVICE_INFORMATION)(PDEVICE_CONTEXT Context,
                                                                    PDEVICE_INFORMATION Information);
typedef NTSTATUS(NTAPI* PFN_SENSOR_CLIENT_GET_SENSOR_TIMING)(PDEVICE_CONTEXT Context, PSENSOR_TIMING Timing);
typedef NTSTATUS(NTAPI* PFN_SENSOR_CLIENT_START_ACQUISITION)(PDEVICE_CONTEXT Context, ULONG IntervalUs);
typedef NTSTATUS(NTAPI* PFN_SENSOR_CLIENT_STOP_ACQUISITION)(PDEVICE_CONTEXT Context);
typedef NTSTATUS(NTAPI* PFN_SENSOR_CLIENT_POWER_ENABLE)(PDEVICE_CONTEXT Context, BOOLEAN Enable, PULONG Out);
typedef NTSTATUS(NTAPI* PFN_SENSOR_CLIENT_INTERRUPT_ENABLE)(PDEVICE_CONTEXT Context, ULONG Value);

// The registration record: a header and sixteen callback slots; slots the driver does not fill stay zero.
typedef struct _CLIENT_REGISTRATION {
  USHORT Version;  // 1
  USHORT Size;     // the record's size
  ULONG Revision;  // 4
  ULONG DriverPoolTag;
  PFN_SENSOR_CLIENT_INITIALIZE_DEVICE EvtInitializeDevice;               // slot 0
  PFN_SENSOR_CLIENT_UNINITIALIZE_DEVICE EvtUnInitializeDevice;           // slot 1
  PFN_SENSOR_CLIENT_INITIALIZE_HARDWARE EvtInitializeHardware;           // slot 2
  PFN_SENSOR_CLIENT_QUERY_DEVICE_INFORMATION EvtQueryDeviceInformation;  // slot 3
  PVOID Slot4;
  PVOID Slot5;
  PVOID Slot6;
  PFN_SENSOR_CLIENT_GET_SENSOR_TIMING EvtGetSensorTiming;  // slot 7
  PVOID Slot8;
  PVOID Slot9;
  PVOID Slot10;
  PFN_SENSOR_CLIENT_START_ACQUISITION EvtStartAcquisition;  // slot 11
  PFN_SENSOR_CLIENT_STOP_ACQUISITION EvtStopAcquisition;    // slot 12
  PFN_SENSOR_CLIENT_POWER_ENABLE EvtPowerEnable;            // slot 13
  PFN_SENSOR_CLIENT_INTERRUPT_ENABLE EvtInterruptEnable;    // slot 14
  PVOID Slot15;
} CLIENT_REGISTRATION, *PCLIENT_REGISTRATION;

// The class extension's function table, slot by slot.
typedef struct _SENSOR_CLX_FUNCTIONS {
  NTSTATUS(NTAPI* RegisterClient)(WDFDRIVER, PCLIENT_REGISTRATION, PCUNICODE_STRING);                    // slot 0
  NTSTATUS(NTAPI* UnregisterClient)(WDFDRIVER);                                                          // slot 1
  NTSTATUS(NTAPI* ProcessAddDevicePreDeviceCreate)(WDFDRIVER, PWDFDEVICE_INIT, PWDF_OBJECT_ATTRIBUTES);  // slot 2
  NTSTATUS(NTAPI* ProcessAddDevicePostDeviceCreate)(WDFDRIVER, WDFDEVICE, ULONG);                        // slot 3
  NTSTATUS(NTAPI* SampleReady)(WDFDEVICE, PMAG_SAMPLE);                                                  // slot 4
  PDEVICE_CONTEXT(NTAPI* GetClientContext)(WDFDEVICE);                                                   // slot 5
} SENSOR_CLX_FUNCTIONS;

constexpr ULONG SENSOR_CLX_FUNCTION_COUNT = 6;
static_assert(sizeof(SENSOR_CLX_FUNCTIONS) == SENSOR_CLX_FUNCTION_COUNT * sizeof(PVOID));

// The driver's binding to the class extension, filled by the loader before the driver's entry runs.
extern SENSOR_CLX_FUNCTIONS SensorsClxFunctions;

FORCEINLINE NTSTATUS SENSOR_CLX_RegisterClient(WDFDRIVER Driver, PCLIENT_REGISTRATION Registration,
                                               PCUNICODE_STRING RegistryPath) {
  return SensorsClxFunctions.RegisterClient(Driver, Registration, RegistryPath);
}
FORCEINLINE NTSTATUS SENSOR_CLX_UnregisterClient(WDFDRIVER Driver) {
  return SensorsClxFunctions.UnregisterClient(Driver);
}
FORCEINLINE NTSTATUS SENSOR_CLX_ProcessAddDevicePreDeviceCreate(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit,
                                                                PWDF_OBJECT_ATTRIBUTES Attributes) {
  return SensorsClxFunctions.ProcessAddDevicePreDeviceCreate(Driver, DeviceInit, Attributes);
}
FORCEINLINE NTSTATUS SENSOR_CLX_ProcessAddDevicePostDeviceCreate(WDFDRIVER Driver, WDFDEVICE Device, ULONG Value) {
  return SensorsClxFunctions.ProcessAddDevicePostDeviceCreate(Driver, Device, Value);
}
FORCEINLINE NTSTATUS SENSOR_CLX_SampleReady(WDFDEVICE Device, PMAG_SAMPLE Sample) {
  return SensorsClxFunctions.SampleReady(Device, Sample);
}
FORCEINLINE PDEVICE_CONTEXT SENSOR_CLX_GetClientContext(WDFDEVICE Device) {
  return SensorsClxFunctions.GetClientContext(Device);
}
