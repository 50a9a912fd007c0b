// Stands in for the driver's calibration stage in the test binary.
#include "tests/support/calibration_double.h"

#include "calibration/hooks.h"

namespace testsupport {

// Answers the driver's three calibration hooks from one shared record: each hook counts its call
// and returns the result the test chose.
CalibrationDouble& calibration() {
  static CalibrationDouble instance;
  return instance;
}

}  // namespace testsupport

NTSTATUS VylCalibrationInit(DEVICE_CONTEXT*, PCWSTR RegistryPath) {
  auto& double_ = testsupport::calibration();
  ++double_.init_calls;
  // Only the pointer is kept, so read the text while the caller's string lives.
  double_.last_registry_path = RegistryPath;
  return double_.init_result;
}

NTSTATUS VylProcessSample(DEVICE_CONTEXT*, MAG_SAMPLE* Sample) {
  auto& double_ = testsupport::calibration();
  ++double_.process_calls;
  // Bias is written even when process_result is a failure.
  if (double_.sets_bias) {
    for (int axis = 0; axis < 3; ++axis) Sample->Bias[axis] = double_.bias[axis];
  }
  return double_.process_result;
}

NTSTATUS VylCalibrationDeInit(DEVICE_CONTEXT*) {
  auto& double_ = testsupport::calibration();
  ++double_.deinit_calls;
  return double_.deinit_result;
}
