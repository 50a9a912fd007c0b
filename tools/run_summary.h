// A run's summary, judged against the board's truth: rate, grid error percentiles, per-axis mean and spread, the
// field's magnitude, heading error percentiles, the driver's errors and the verifier's findings.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "sim/clx/class_extension.h"
#include "sim/field/device_motion.h"
#include "sim/platform.h"

namespace tools {

struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;
};

struct Summary {
  std::size_t samples = 0;
  double duration_s = 0;
  double mean_rate_hz = 0;
  Percentiles grid_error_us;            // |timestamp - ideal grid point|
  std::size_t off_grid = 0;             // grid points missed or readings that fell more than 1 ms off the grid
  double mean[3] = {}, spread[3] = {};  // per axis, microtesla (spread: standard deviation)
  double magnitude_mean = 0, magnitude_truth = 0;
  Percentiles heading_error_deg;
  std::size_t driver_errors = 0;
  std::size_t findings = 0;
};

Summary summarise(const std::vector<sim::CollectedSample>& samples, sim::Ticks period,
                  const sim::field::FlatTurningDevice& truth, std::size_t driver_errors, std::size_t findings);
std::string render(const Summary& summary);

}  // namespace tools
