// Setting a device up for the class extension and tearing it down: the mounting matrix, the I2C connection, the
// device lock, the worker's events and the worker itself. Neither touches the chip.
#pragma once

#include "driver/device_context.h"

NTSTATUS NTAPI Vyl3310InitializeDevice(WDFDEVICE Device, DEVICE_CONTEXT* Context, WDFCMRESLIST ResourcesRaw,
                                       WDFCMRESLIST ResourcesTranslated);
NTSTATUS NTAPI Vyl3310UnInitializeDevice(WDFDEVICE Device, DEVICE_CONTEXT* Context);
