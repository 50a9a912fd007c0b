// What a run delivered, as a user reads it: one line per sample (table, CSV or JSON lines, floats that
// round-trip) and a summary judged against the board's truth.
#pragma once

#include <string>
#include <vector>

#include "sim/clx/class_extension.h"
#include "sim/field/device_motion.h"
#include "sim/platform.h"

namespace tools {

enum class SampleFormat { table, csv, jsonl };

struct SampleView {
  sim::Ticks timestamp = 0;  // the driver's, 100-ns units
  double x = 0, y = 0, z = 0;
  double magnitude = 0;
  double heading_deg = 0;  // true heading of the device's +Y from this sample (magnetic + declination)
};

SampleView view_of(const sim::CollectedSample& sample, double declination_deg);

std::string header(SampleFormat format);  // empty for JSON lines
std::string render(SampleFormat format, const SampleView& sample);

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
