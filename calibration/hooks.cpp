/*
 * Every hook ignores its arguments and returns success, so calibration alters no reading.
 */
#include "calibration/hooks.h"

NTSTATUS VylCalibrationInit(DEVICE_CONTEXT*, PCWSTR) {
  return STATUS_SUCCESS;
}

NTSTATUS VylProcessSample(DEVICE_CONTEXT*, MAG_SAMPLE*) {
  return STATUS_SUCCESS;
}

NTSTATUS VylCalibrationDeInit(DEVICE_CONTEXT*) {
  return STATUS_SUCCESS;
}
