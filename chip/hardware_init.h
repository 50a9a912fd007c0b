// Bringing the chip up: identity, fuse sensitivity adjustment and scale factors, calibration start, self-test and
// soft reset.
#pragma once

#include "driver/device_context.h"

// The class extension's hardware-initialization callback. Runs without the device lock, before the sensor is
// powered. A failed self-test is only logged.
NTSTATUS NTAPI Vyl3310InitializeHardware(DEVICE_CONTEXT* Context);

// Reads ASAX, ASAY, ASAZ in fuse-access mode, always returning the chip to power-down. Adjustment is valid only
// on success.
NTSTATUS Vyl3310ReadAxisSensitivityAdjustment(DEVICE_CONTEXT* Context, UCHAR Adjustment[3]);

// ScaleFactor14 and ScaleFactor16 from the adjustment: nominal x (adjustment + 128) / 256, per axis. Uses
// floating point: the caller holds a saved floating-point state.
VOID Vyl3310InitScaleFactor(DEVICE_CONTEXT* Context, const UCHAR Adjustment[3]);

// Writes SOFT_RESET and reads CNTL2 back up to three times; a reset still pending then is only logged. Clears
// Cntl1Shadow bits 0-4 on every path.
NTSTATUS Vyl3310SoftReset(DEVICE_CONTEXT* Context);
