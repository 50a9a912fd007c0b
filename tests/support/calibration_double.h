// The calibration stage as tests see it: the driver's hooks with results a test can choose, and a count of calls.
#pragma once

#include "platform/ntdef.h"

namespace testsupport {

struct CalibrationDouble {
  NTSTATUS init_result = STATUS_SUCCESS;
  NTSTATUS process_result = STATUS_SUCCESS;
  NTSTATUS deinit_result = STATUS_SUCCESS;
  int init_calls = 0;
  int process_calls = 0;
  int deinit_calls = 0;
  const WCHAR* last_registry_path = nullptr;
  // What VylProcessSample writes into the sample's calibration vector (Bias), when set.
  bool sets_bias = false;
  FLOAT bias[3] = {0.0f, 0.0f, 0.0f};
};

// Reset to all-success by every PlatformTest.
CalibrationDouble& calibration();

}  // namespace testsupport
