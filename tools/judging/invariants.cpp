/*
 * Judges a finished run by comparing three records: what the monitor observed, what the stepper's
 * calls returned and what the simulated platform logged. judge_run closes the platform, collects
 * the findings of the monitor, the schedule check, the sample check and the verifier into one
 * list, and sorts it by time. The sample check recomputes each sample from the raw data block of
 * its reading and compares the result with what was delivered. The liveness, recovery and step
 * checks work from the monitor's samples or the stepper's results and append to the caller's list
 * without sorting it.
 */
#include "tools/judging/invariants.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "sim/chip/vy3310_registers.h"
#include "sim/faults.h"
#include "tools/judging/worker_schedule.h"
#include "tools/runs/step_label.h"

namespace tools {
namespace {

namespace vy3310 = sim::chip::vy3310;

using sim::Call;
using sim::Ticks;

constexpr double kNominal14 = 0.6;  // microtesla per count
constexpr double kNominal16 = 0.15;

// The calls judged: each made with its step and returned with its result.
std::size_t judged_calls(const ClassExtensionStepper& stepper) {
  // The shorter length bounds the index, so it is valid in both lists even when one has more
  // entries than the other.
  return std::min(stepper.results.size(), stepper.script.size());
}

// The field a reading gives in device axes: the counts, clamped, times the adjusted sensitivity, turned by the
// board's real mounting (or not turned).
std::array<double, 3> expected_field(const RunMonitor& monitor, const Reading& reading, bool turned) {
  const auto& b = reading.block;
  // The width comes from the status byte in the same block as the counts, so each sample is judged
  // at the resolution its own reading had.
  const bool wide = (b[vy3310::block_offset(vy3310::kStatus2)] & vy3310::kResolution16) != 0;
  const double nominal = wide ? kNominal16 : kNominal14;
  // Both limits stand for the same field before adjustment: 8190 x 0.6 = 32760 x 0.15 = 4914
  // microtesla.
  const long limit = wide ? 32760 : 8190;
  const std::array<double, 3>& adjustment = monitor.adjustment();
  std::array<double, 3> chip{};
  for (int axis = 0; axis < 3; ++axis) {
    const std::size_t at = vy3310::block_offset(vy3310::kHxl) + 2 * static_cast<std::size_t>(axis);
    // Low byte first, then reinterpreted as signed: bytes FE FF make 0xFFFE, which is -2. Without
    // the 16-bit casts it would be 65534 and clamp to the positive limit.
    long counts = static_cast<std::int16_t>(static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)));
    counts = std::clamp(counts, -limit, limit);
    // An adjustment of 128 leaves the nominal sensitivity as it is, and 0 halves it. 100 counts at
    // 14 bits with 128 give 60 microtesla.
    chip[axis] = nominal * (adjustment[axis] + 128.0) / 256.0 * static_cast<double>(counts);
  }
  if (!turned) return chip;
  const sim::field::Matrix3& mounting = monitor.mounting();
  std::array<double, 3> device{};
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) device[row] += mounting[3 * row + col] * chip[col];
  }
  return device;
}

// Every sample's values are the chip's counts of the reading it came from, converted with the fuse adjustment and
// turned with the board's real mounting; a device whose initialization met a fault may deliver them unturned until
// its uninitialization.
void check_sample_values(const RunMonitor& monitor, const ClassExtensionStepper& stepper,
                         const std::vector<sim::ServiceCall>& faulted_calls, std::vector<Violation>& violations) {
  const std::vector<sim::StepResult>& steps = stepper.results;
  const std::size_t count = judged_calls(stepper);
  // Time spans, both ends included, in which a sample may also match the unturned field.
  std::vector<std::pair<Ticks, Ticks>> unturned;
  for (std::size_t i = 0; i < count; ++i) {
    if (steps[i].call != Call::initialize_device) continue;
    const bool faulted = std::any_of(faulted_calls.begin(), faulted_calls.end(), [&](const sim::ServiceCall& call) {
      return call.phase == "initialize_device" && call.time >= steps[i].time && call.time <= steps[i].end;
    });
    if (!faulted) continue;
    // With no later uninitialization the span runs to the end of the run. Otherwise it closes at
    // that call's end, not its start, so samples delivered while the call is in progress are still
    // covered.
    Ticks until = std::numeric_limits<Ticks>::max();
    for (std::size_t k = i + 1; k < count; ++k) {
      if (steps[k].call == Call::uninitialize_device) {
        until = steps[k].end;
        break;
      }
    }
    unturned.emplace_back(steps[i].time, until);
  }
  for (const ObservedSample& observed : monitor.samples) {
    const Ticks t = observed.sample.time;
    if (!observed.reading) {
      violations.push_back({"sample without a reading", t, "no completed reading precedes this sample"});
      // Skipping on is required: the comparison below dereferences the reading.
      continue;
    }
    // A device whose initialization failed to read the mounting matrix delivers its samples unturned.
    const bool unturned_allowed = std::any_of(unturned.begin(), unturned.end(),
                                              [&](const auto& span) { return t >= span.first && t <= span.second; });
    const auto& field = observed.sample.record.Field;
    // Returns empty text when all three axes agree, otherwise one clause for each axis that is
    // off.
    auto mismatch = [&](const std::array<double, 3>& expected) {
      std::string text;
      for (int axis = 0; axis < 3; ++axis) {
        // Relative above 1 microtesla, absolute below it: 50 allows a difference of 0.0005, while
        // 0.2 still allows 0.00001, so an expected zero does not demand exact equality.
        const double tolerance = 1e-5 * std::max(1.0, std::fabs(expected[axis]));
        if (std::fabs(static_cast<double>(field[axis]) - expected[axis]) > tolerance) {
          text += fmt::format("{}axis {} is {} uT, the chip's counts give {} uT", text.empty() ? "" : "; ", "XYZ"[axis],
                              field[axis], expected[axis]);
        }
      }
      return text;
    };
    const std::string turned = mismatch(expected_field(monitor, *observed.reading, true));
    // Inside a span the sample must match the unturned field on all three axes; a mix of turned
    // and unturned axes is still reported, with the differences from the turned field.
    if (!turned.empty() && !(unturned_allowed && mismatch(expected_field(monitor, *observed.reading, false)).empty())) {
      violations.push_back({"sample value", t, turned});
    }
  }
}

}  // namespace

void judge_run(sim::Simulation& system, const RunMonitor& monitor, const ClassExtensionStepper& stepper,
               std::vector<Violation>& violations) {
  // Must come before the verifier's errors are read below, so that what these closing checks find
  // is included.
  system.check_teardown();
  // Inserted at the front because the stable sort keeps list order among equal times, which puts
  // the monitor's findings first.
  violations.insert(violations.begin(), monitor.violations.begin(), monitor.violations.end());
  std::vector<sim::ServiceCall> faulted;
  for (auto& call : system.platform().faults().call_records()) {
    if (call.failed) faulted.push_back(std::move(call));
  }
  check_worker_schedule(monitor, violations);
  check_sample_values(monitor, stepper, faulted, violations);
  if (stepper.hang) violations.push_back({"hang", system.platform().now(), *stepper.hang});
  for (const auto& finding : system.platform().verifier().errors()) {
    violations.push_back({"verifier", finding.time, finding.to_string()});
  }
  std::stable_sort(violations.begin(), violations.end(),
                   [](const Violation& a, const Violation& b) { return a.time < b.time; });
}

void check_liveness(const RunMonitor& monitor, const sim::StepResult& start, Ticks period,
                    std::vector<Violation>& violations) {
  std::size_t in_tail = 0;
  std::optional<Ticks> first;
  for (const auto& observed : monitor.samples) {
    if (observed.sample.time < start.end) continue;
    ++in_tail;
    // Takes the first match in list order, so the monitor's samples must be in time order.
    if (!first) first = observed.sample.time;
  }
  // Within one period, plus one data-ready pause: a start just after a reading finds the chip's next
  // measurement (100 Hz) not yet made, and the driver polls again 5 ms later.
  const Ticks bound = period + kDataReadyPause + sim::milliseconds(1);
  if (!first || *first > start.end + bound) {
    violations.push_back(
        {"liveness", start.end,
         first ? fmt::format("the first sample after faults stopped came {} after the start, later than one "
                             "period and a data-ready pause ({} ms)",
                             seconds_text(*first - start.end), bound / sim::milliseconds(1))
               : std::string("no sample after faults stopped")});
  } else if (in_tail < 3) {
    violations.push_back(
        {"liveness", start.end, fmt::format("{} samples in three periods after faults stopped", in_tail)});
  }
}

void check_recovery(const ClassExtensionStepper& stepper, std::size_t from, std::vector<Violation>& violations,
                    const std::optional<sim::Step>& refusal) {
  bool refused = false;
  for (std::size_t i = from; i < stepper.results.size(); ++i) {
    const auto& step = stepper.results[i];
    // Matched by the kind of call, not its position, and before the success test, which would
    // otherwise report the expected failure as a failed recovery.
    if (refusal && step.call == refusal->call) {
      if (step.status == refusal->expected) {
        refused = true;
        continue;
      }
      violations.push_back({"refusal", step.time,
                            fmt::format("{} returned {:#010x}; the scenario expects its bring-up refused with {:#010x}",
                                        step_label(stepper.script[i]), static_cast<std::uint32_t>(step.status),
                                        static_cast<std::uint32_t>(refusal->expected.value_or(0)))});
      // Set for a wrong status too: the flag means the call was reached, and this keeps the "never
      // reached" violation below from being added as well.
      refused = true;
      continue;
    }
    if (!NT_SUCCESS(step.status)) {
      violations.push_back({"recovery", step.time,
                            fmt::format("{} failed with {:#010x} after faults stopped", step_label(stepper.script[i]),
                                        static_cast<std::uint32_t>(step.status))});
    }
  }
  if (refusal && !refused) {
    // Dated at the last call made, or 0 when there were no calls.
    violations.push_back({"refusal", stepper.results.empty() ? 0 : stepper.results.back().time,
                          fmt::format("the bring-up after faults stopped never reached {}, which the scenario expects "
                                      "to refuse the device",
                                      step_label(*refusal))});
  }
}

void check_steps(const ClassExtensionStepper& stepper, std::vector<Violation>& violations) {
  for (std::size_t i = 0; i < stepper.results.size(); ++i) {
    const sim::StepResult& result = stepper.results[i];
    // The status is printed but not tested, so a step that returned a failure status passes as
    // long as its result is marked ok.
    if (!result.ok) {
      violations.push_back(
          {"step", result.time,
           fmt::format("{} returned {:#010x}{}", step_label(stepper.script[i]),
                       static_cast<std::uint32_t>(result.status), result.note.empty() ? "" : ": " + result.note)});
    }
  }
}

}  // namespace tools
