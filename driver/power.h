// Power and acquisition callbacks of the class extension, and the two fixed records it asks for. None of them
// takes a reading: they set PowerEnabled and IntervalMs and wake the worker.
#pragma once

#include "driver/device_context.h"

NTSTATUS Vyl3310PowerEnable(DEVICE_CONTEXT* Context, BOOLEAN Enable, PULONG Out);
NTSTATUS Vyl3310InterruptEnable(DEVICE_CONTEXT* Context, ULONG Value);
NTSTATUS Vyl3310QueryDeviceInformation(DEVICE_CONTEXT* Context, PDEVICE_INFORMATION Information);
NTSTATUS Vyl3310GetSensorTiming(DEVICE_CONTEXT* Context, PSENSOR_TIMING Timing);
NTSTATUS Vyl3310StartAcquisition(DEVICE_CONTEXT* Context, ULONG IntervalUs);
NTSTATUS Vyl3310StopAcquisition(DEVICE_CONTEXT* Context);
