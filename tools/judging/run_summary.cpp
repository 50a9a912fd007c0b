/*
 * Reduces a run to its summary one sample at a time. SummaryBuilder adds each sample to running
 * sums and to a heading error histogram, and places its timestamp on an ideal polling grid. The
 * grid's phase is unknown at first, so early timestamps wait in a window until fix_phase settles
 * it and replays them; later ones are placed at once. finish settles the phase of a short run
 * before it reads any grid figure, so it has to come after the last sample.
 */
#include "tools/judging/run_summary.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "tools/files/run_file.h"

namespace tools {

namespace {

// The severity of the kernel's debug print that marks an error (DPFLTR_ERROR_LEVEL).
constexpr ULONG kDebugErrorLevel = 0;

// The smallest angle between two headings, 0 to 180. Adding 540, which is 360 + 180, moves a zero
// difference to 180 after wrapping, and the last line takes that back: 359 against 1 gives 898,
// wrapped 178, result 2.
double angle_difference(double a, double b) {
  // Two headings of [0, 360) give [180, 900): there a subtraction of one or two turns is std::fmod's own result,
  // exactly (each difference is of values within a factor of two of each other), without its cost on every sample.
  const double turns = a - b + 540.0;
  double wrapped = 0;
  if (turns >= 0.0 && turns < 360.0) {
    wrapped = turns;
  } else if (turns >= 360.0 && turns < 720.0) {
    wrapped = turns - 360.0;
  } else if (turns >= 720.0 && turns < 1080.0) {
    wrapped = turns - 720.0;
  } else {
    wrapped = std::fmod(turns, 360.0);
  }
  return std::abs(wrapped - 180.0);
}

}  // namespace

void ExactHistogram::add(double value) {
  // Values are binned to the nearest multiple of the resolution: at 0.1, a value of 0.26 goes to
  // bin 3 and reads back as 0.3. The maximum is kept apart, unrounded.
  ++counts_[std::llround(value / resolution_)];
  if (count_ == 0 || value > max_) max_ = value;
  ++count_;
}

Percentiles ExactHistogram::percentiles() const {
  Percentiles result;
  if (count_ == 0) return result;
  // Walks the bins upwards, which the ordered map guarantees, until the running count reaches the
  // rank. For 150 values and q = 0.99 the rank is ceil(148.5) = 149. A rank of at least 1 makes
  // the walk stop at a bin that holds a value.
  auto at = [&](double q) {
    const auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_)));
    std::uint64_t seen = 0;
    for (const auto& [bin, count] : counts_) {
      seen += count;
      if (seen >= std::max<std::uint64_t>(rank, 1)) return static_cast<double>(bin) * resolution_;
    }
    return static_cast<double>(counts_.rbegin()->first) * resolution_;
  };
  result.p50 = at(0.50);
  result.p99 = at(0.99);
  result.max = max_;
  return result;
}

SummaryBuilder::SummaryBuilder(sim::Ticks period, const sim::field::FlatTurningDevice& truth)
    : period_(period), truth_(truth) {
  window_.reserve(kPhaseWindow);
}

void SummaryBuilder::add(const SampleView& view) {
  if (samples_ == 0) first_ = view.timestamp;
  last_ = view.timestamp;
  ++samples_;
  const double values[3] = {view.field[0], view.field[1], view.field[2]};
  for (int axis = 0; axis < 3; ++axis) {
    sum_[axis] += values[axis];
    sum_squares_[axis] += values[axis] * values[axis];
  }
  magnitude_ += view.magnitude;
  heading_errors_.add(angle_difference(view.heading_deg, sim::field::true_heading_deg(truth_, view.timestamp)));
  // Without a period there is no grid, and going on would divide by zero in fix_phase or
  // place_on_grid.
  if (period_ <= 0) return;
  if (phase_fixed_) {
    place_on_grid(view.timestamp);
    return;
  }
  // Only the timestamp is held back; the sums and the heading error above are already complete for
  // this sample.
  window_.push_back(view.timestamp);
  if (window_.size() == kPhaseWindow) fix_phase();
}

// The ideal grid: the period, at the phase most samples share (the median phase against the first sample, of the
// first kPhaseWindow samples), so a late first reading does not shift the grid everyone else is on.
void SummaryBuilder::fix_phase() {
  std::vector<sim::Ticks> phases;
  phases.reserve(window_.size());
  // With a 10 ms period and a first reading 2 ms late, the samples lie 0, 8, 18 and 28 ms after
  // the first. Their phases are 0, 8, 8 and 8 and the median is 8, so only the first sample, now 2
  // ms from its point, is off the grid.
  for (sim::Ticks timestamp : window_) phases.push_back((timestamp - first_) % period_);
  if (!phases.empty()) {
    // Only the middle element has to be in its sorted place, so a partial ordering is enough.
    std::nth_element(phases.begin(), phases.begin() + static_cast<std::ptrdiff_t>(phases.size() / 2), phases.end());
    phase_ = phases[phases.size() / 2];
  }
  phase_fixed_ = true;
  // The replay keeps arrival order, because place_on_grid compares each point with the one before
  // it.
  for (sim::Ticks timestamp : window_) place_on_grid(timestamp);
  window_.clear();
  window_.shrink_to_fit();
}

// Each sample belongs to the nearest grid point; a point skipped or taken twice, or a sample more than 1 ms from
// its point, is off the grid.
void SummaryBuilder::place_on_grid(sim::Ticks timestamp) {
  const double offset = static_cast<double>(timestamp - first_ - phase_);
  // Points are counted from the phase and may be negative: a first sample 8 ms before it, at a 10
  // ms period, belongs to point -1.
  const std::int64_t point = std::llround(offset / static_cast<double>(period_));
  const double error = offset - static_cast<double>(point) * static_cast<double>(period_);
  grid_errors_.add(std::abs(error) / sim::kTicksPerMicrosecond);
  // One sample adds at most one to the count, however many points were skipped before it. The
  // first sample has no predecessor and is judged by its distance alone.
  if ((have_previous_point_ && point != previous_point_ + 1) || std::abs(error) > sim::kTicksPerMillisecond) {
    ++off_grid_;
  }
  have_previous_point_ = true;
  previous_point_ = point;
}

void SummaryBuilder::add(const sim::DebugRecord& line) {
  if (line.level == kDebugErrorLevel) ++driver_errors_;
}

// With no samples, only the counts and the model's magnitude (nanotesla turned to microtesla) are
// filled in; the return comes before any division by the sample count.
Summary SummaryBuilder::finish(std::size_t findings) {
  Summary summary;
  summary.samples = samples_;
  summary.driver_errors = driver_errors_;
  summary.findings = findings;
  summary.magnitude_truth = truth_.earth.total_nt() / 1000.0;
  if (samples_ == 0) return summary;
  // A run that never filled the window still has its timestamps waiting there, so they are placed
  // now, before off_grid_ and the grid percentiles are read.
  if (period_ > 0 && !phase_fixed_) fix_phase();
  summary.duration_s = static_cast<double>(last_ - first_) / sim::kTicksPerSecond;
  // The rate counts intervals, not samples: 101 samples over 1 s are 100 Hz.
  summary.mean_rate_hz = samples_ > 1 ? static_cast<double>(samples_ - 1) / summary.duration_s : 0.0;
  summary.off_grid = off_grid_;
  const double n = static_cast<double>(samples_);
  for (int axis = 0; axis < 3; ++axis) {
    summary.mean[axis] = sum_[axis] / n;
    // For a nearly constant field, rounding can bring the difference just below zero, and its
    // square root would be NaN.
    summary.spread[axis] = std::sqrt(std::max(0.0, sum_squares_[axis] / n - summary.mean[axis] * summary.mean[axis]));
  }
  summary.magnitude_mean = magnitude_ / n;
  summary.grid_error_us = grid_errors_.percentiles();
  summary.heading_error_deg = heading_errors_.percentiles();
  return summary;
}

Summary summarise(const std::vector<sim::CollectedSample>& samples, const std::vector<sim::DebugRecord>& debug,
                  sim::Ticks period, const sim::field::FlatTurningDevice& truth, std::size_t findings) {
  // Collected samples go through the same builder as streamed ones, so both ways give the same
  // figures.
  SummaryBuilder builder(period, truth);
  const double declination = truth.earth.declination_deg();
  for (const auto& sample : samples) builder.add(view_of(sample, declination));
  for (const auto& line : debug) builder.add(line);
  return builder.finish(findings);
}

// Driver errors and verifier findings are printed even for a run without samples, where they may
// be all there is to report.
std::string render(const Summary& s) {
  std::string text;
  if (s.samples == 0) {
    text += "samples            none: no rate, grid, field or heading figures\n";
  } else {
    text += fmt::format("samples            {} in {:.3f} s, mean rate {:.3f} Hz\n", s.samples, s.duration_s,
                        s.mean_rate_hz);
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
  }
  text += fmt::format("driver errors      {}\n", s.driver_errors);
  text += fmt::format("verifier findings  {}\n", s.findings);
  return text;
}

}  // namespace tools
