// Hook points for a calibration stage. This driver has none: each hook succeeds and changes nothing, but the
// callers treat a failure as they would a failing step.
#pragma once

#include "driver/device_context.h"

// Called once per hardware initialization, right after the driver's registry path is obtained.
NTSTATUS VylCalibrationInit(DEVICE_CONTEXT* Context, PCWSTR RegistryPath);
// Called once per reading, after the field was rotated into the device's frame and before delivery. It may write
// only the sample's calibration vector.
NTSTATUS VylProcessSample(DEVICE_CONTEXT* Context, MAG_SAMPLE* Sample);
// Called once per device teardown.
NTSTATUS VylCalibrationDeInit(DEVICE_CONTEXT* Context);
