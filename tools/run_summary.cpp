/*
 * Judges collected samples against the board's model and renders the result as text. One pass over
 * the samples gathers sums per axis, each sample's distance from an ideal time grid and its
 * heading error; these are then reduced to means, spreads and percentiles. The grid's phase has to
 * be known before that pass, so it is worked out from the timestamps first.
 */
#include "tools/run_summary.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "tools/sample_format.h"

namespace tools {

namespace {

// Nearest rank, without interpolation: of 10 values p50 is the one at index ceil(5) - 1 = 4 and
// p99 the one at ceil(9.9) - 1 = 9, the largest. The vector is a copy, so sorting leaves the
// caller's order alone. No values give zeros.
Percentiles percentiles(std::vector<double> values) {
  Percentiles result;
  if (values.empty()) return result;
  std::sort(values.begin(), values.end());
  auto at = [&](double q) {
    std::size_t index = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size()))) - 1;
    return values[std::min(index, values.size() - 1)];
  };
  result.p50 = at(0.50);
  result.p99 = at(0.99);
  result.max = values.back();
  return result;
}

// The shorter way round between two headings, 0 to 180 degrees: 359 and 1 give fmod(898, 360) -
// 180 = -2, so 2. Adding 540 keeps the fmod argument positive for headings within one turn.
double angle_difference(double a, double b) {
  double d = std::fmod(a - b + 540.0, 360.0) - 180.0;
  return std::abs(d);
}

}  // namespace

Summary summarise(const std::vector<sim::CollectedSample>& samples, sim::Ticks period,
                  const sim::field::FlatTurningDevice& truth, std::size_t driver_errors, std::size_t findings) {
  Summary summary;
  summary.samples = samples.size();
  summary.driver_errors = driver_errors;
  summary.findings = findings;
  // From nanotesla to microtesla, the unit of the samples: 48000 becomes 48. Set before the return
  // below, so a run without samples still shows it.
  summary.magnitude_truth = truth.earth.total_nt() / 1000.0;
  if (samples.empty()) return summary;
  const double declination = truth.earth.declination_deg();
  const sim::Ticks first = static_cast<sim::Ticks>(samples.front().record.Timestamp);
  const sim::Ticks last = static_cast<sim::Ticks>(samples.back().record.Timestamp);
  summary.duration_s = static_cast<double>(last - first) / sim::kTicksPerSecond;
  // Samples bound one interval fewer than their number: 101 samples over 1 s make 100 Hz. A single
  // sample has no rate.
  summary.mean_rate_hz = samples.size() > 1 ? static_cast<double>(samples.size() - 1) / summary.duration_s : 0.0;

  // The ideal grid: the period, at the phase most samples share (the median phase against the first sample), so
  // a late first reading does not shift the grid everyone else is on.
  std::vector<sim::Ticks> phases;
  if (period > 0) {
    for (const auto& sample : samples) {
      phases.push_back((static_cast<sim::Ticks>(sample.record.Timestamp) - first) % period);
    }
    // Only the middle element has to be in its place, so a full sort is not needed.
    std::nth_element(phases.begin(), phases.begin() + static_cast<std::ptrdiff_t>(phases.size() / 2), phases.end());
  }
  // With a 10 ms period and a first reading 3 ms late, the others have phase 7 ms. The first then
  // lies at -7 ms, nearest to point -1, and is 3 ms off, while the rest are on the grid.
  const sim::Ticks phase = period > 0 ? phases[phases.size() / 2] : 0;

  std::vector<double> grid_errors, heading_errors;
  double sum[3] = {}, sum_squares[3] = {}, magnitude = 0;
  std::optional<std::int64_t> previous_point;
  for (const auto& sample : samples) {
    SampleView view = view_of(sample, declination);
    const double values[3] = {view.x, view.y, view.z};
    for (int axis = 0; axis < 3; ++axis) {
      sum[axis] += values[axis];
      sum_squares[axis] += values[axis] * values[axis];
    }
    magnitude += view.magnitude;
    if (period > 0) {
      // Each sample belongs to the nearest grid point; a point skipped or taken twice, or a sample more than 1 ms
      // from its point, is off the grid.
      const double offset = static_cast<double>(view.timestamp - first - phase);
      const std::int64_t point = std::llround(offset / static_cast<double>(period));
      const double error = offset - static_cast<double>(point) * static_cast<double>(period);
      grid_errors.push_back(std::abs(error) / sim::kTicksPerMicrosecond);
      // A gap counts once however long it is: going from point 4 to point 7 adds one, and so does
      // taking point 4 twice. The first sample has no predecessor and is judged by its distance
      // alone.
      if ((previous_point && point != *previous_point + 1) || std::abs(error) > sim::kTicksPerMillisecond) {
        ++summary.off_grid;
      }
      previous_point = point;
    }
    heading_errors.push_back(angle_difference(view.heading_deg, sim::field::true_heading_deg(truth, view.timestamp)));
  }
  const double n = static_cast<double>(samples.size());
  for (int axis = 0; axis < 3; ++axis) {
    summary.mean[axis] = sum[axis] / n;
    // The mean of the squares less the square of the mean. Rounding can push this just below zero
    // for steady values, and the square root would then give NaN.
    summary.spread[axis] = std::sqrt(std::max(0.0, sum_squares[axis] / n - summary.mean[axis] * summary.mean[axis]));
  }
  summary.magnitude_mean = magnitude / n;
  // Without a period no grid errors were gathered, and the percentiles stay zero.
  summary.grid_error_us = percentiles(grid_errors);
  summary.heading_error_deg = percentiles(heading_errors);
  return summary;
}

std::string render(const Summary& s) {
  std::string text;
  text +=
      fmt::format("samples            {} in {:.3f} s, mean rate {:.3f} Hz\n", s.samples, s.duration_s, s.mean_rate_hz);
  text += fmt::format("grid error         p50 {:.1f} us, p99 {:.1f} us, max {:.1f} us; {} off the grid\n",
                      s.grid_error_us.p50, s.grid_error_us.p99, s.grid_error_us.max, s.off_grid);
  const char* axes[3] = {"X", "Y", "Z"};
  for (int axis = 0; axis < 3; ++axis) {
    text += fmt::format("{} mean / spread     {:9.3f} uT / {:.3f} uT\n", axes[axis], s.mean[axis], s.spread[axis]);
  }
  text += fmt::format("|B|                {:.3f} uT measured, {:.3f} uT from the model\n", s.magnitude_mean,
                      s.magnitude_truth);
  text += fmt::format("heading error      p50 {:.2f}°, p99 {:.2f}°, max {:.2f}° against the true heading\n",
                      s.heading_error_deg.p50, s.heading_error_deg.p99, s.heading_error_deg.max);
  text += fmt::format("driver errors      {}\n", s.driver_errors);
  text += fmt::format("verifier findings  {}\n", s.findings);
  return text;
}

}  // namespace tools
