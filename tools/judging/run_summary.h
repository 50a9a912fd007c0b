// A run's summary, judged against the board's truth: rate, grid error percentiles, per-axis mean and spread, the
// field's magnitude, heading error percentiles, the driver's errors and the verifier's findings. It is built as the
// samples come (SummaryBuilder), in memory that does not grow with the run: percentiles come from exact histograms
// at the resolution the summary prints (0.1 us, 0.01°).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/clx/class_extension.h"
#include "sim/field/device_motion.h"
#include "sim/platform.h"
#include "tools/files/run_file.h"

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
  std::size_t driver_errors = 0;  // error-level lines of the driver's debug output
  std::size_t findings = 0;
};

// Counts of values at a fixed resolution, for exact percentiles of what is printed at that resolution.
class ExactHistogram {
 public:
  explicit ExactHistogram(double resolution) : resolution_(resolution) {}
  void add(double value);
  std::uint64_t count() const { return count_; }
  // The smallest value with at least ceil(q * count) values at or below it, at the resolution; max is exact.
  Percentiles percentiles() const;
  std::size_t bins() const { return counts_.size(); }

 private:
  double resolution_;
  std::map<std::int64_t, std::uint64_t> counts_;  // only the bins that occur
  std::uint64_t count_ = 0;
  double max_ = 0;
};

class SummaryBuilder {
 public:
  // `period`: the polling period the grid is judged against (0: no grid figures).
  SummaryBuilder(sim::Ticks period, const sim::field::FlatTurningDevice& truth);
  // A sample as view_of shows it, with the declination of `truth`'s place.
  void add(const SampleView& sample);
  // A line of the driver's debug output: the error-level ones are its errors.
  void add(const sim::DebugRecord& line);
  Summary finish(std::size_t findings);

  // The grid's phase is the median phase of the first this many samples.
  static constexpr std::size_t kPhaseWindow = 4096;

 private:
  void place_on_grid(sim::Ticks timestamp);
  void fix_phase();

  sim::Ticks period_;
  sim::field::FlatTurningDevice truth_;
  std::size_t samples_ = 0;
  sim::Ticks first_ = 0, last_ = 0;
  std::vector<sim::Ticks> window_;  // timestamps until the phase is fixed
  bool phase_fixed_ = false;
  sim::Ticks phase_ = 0;
  bool have_previous_point_ = false;
  std::int64_t previous_point_ = 0;
  std::size_t off_grid_ = 0;
  double sum_[3] = {}, sum_squares_[3] = {}, magnitude_ = 0;
  ExactHistogram grid_errors_{0.1};
  ExactHistogram heading_errors_{0.01};
  std::size_t driver_errors_ = 0;
};

// The summary of samples at hand.
Summary summarise(const std::vector<sim::CollectedSample>& samples, const std::vector<sim::DebugRecord>& debug,
                  sim::Ticks period, const sim::field::FlatTurningDevice& truth, std::size_t findings);
// With no samples, says so instead of printing figures of nothing.
std::string render(const Summary& summary);

}  // namespace tools
