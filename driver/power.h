// Power and acquisition callbacks of the class extension, and the two fixed records it asks for. None of them
// takes a reading: they set PowerEnabled and IntervalMs and wake the worker.
#pragma once

#include "driver/device_context.h"

NTSTATUS NTAPI Vyl3310PowerEnable(DEVICE_CONTEXT* Context, BOOLEAN Enable, PULONG Out);
NTSTATUS NTAPI Vyl3310InterruptEnable(DEVICE_CONTEXT* Context, ULONG Value);
NTSTATUS NTAPI Vyl3310QueryDeviceInformation(DEVICE_CONTEXT* Context, PDEVICE_INFORMATION Information);
NTSTATUS NTAPI Vyl3310GetSensorTiming(DEVICE_CONTEXT* Context, PSENSOR_TIMING Timing);
NTSTATUS NTAPI Vyl3310StartAcquisition(DEVICE_CONTEXT* Context, ULONG IntervalUs);
NTSTATUS NTAPI Vyl3310StopAcquisition(DEVICE_CONTEXT* Context);
