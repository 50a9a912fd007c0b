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
#include "tools/runs/step_label.h"

namespace tools {
namespace {

namespace vy3310 = sim::chip::vy3310;

using sim::Call;
using sim::Ticks;

constexpr Ticks kFloor = sim::milliseconds(10);  // the worker never waits less between readings
constexpr double kNominal14 = 0.6;               // microtesla per count
constexpr double kNominal16 = 0.15;

// The calls judged: each made with its step and returned with its result.
std::size_t judged_calls(const ClassExtensionStepper& stepper) {
  return std::min(stepper.results.size(), stepper.script.size());
}

// The grid a reading was taken on: the anchor of its acquisition (the reading a start woke the worker for) and
// the period the worker read when it woke.
struct Grid {
  Ticks anchor = 0;
  Ticks period = 0;
};

// When the worker wakes next after a reading that ended at `end` on `grid`: the next grid point, never sooner
// than 10 ms; none without a period.
std::optional<Ticks> next_wake(const Grid& grid, Ticks end) {
  if (grid.period <= 0) return std::nullopt;
  const Ticks remaining = grid.period - (end - grid.anchor) % grid.period;
  return end + std::max(remaining, kFloor);
}

// The field a reading gives in device axes: the counts, clamped, times the adjusted sensitivity, turned by the
// board's real mounting (or not turned).
std::array<double, 3> expected_field(const RunMonitor& monitor, const Reading& reading, bool turned) {
  const auto& b = reading.block;
  const bool wide = (b[vy3310::block_offset(vy3310::kStatus2)] & vy3310::kResolution16) != 0;
  const double nominal = wide ? kNominal16 : kNominal14;
  const long limit = wide ? 32760 : 8190;
  const std::array<double, 3>& adjustment = monitor.adjustment();
  std::array<double, 3> chip{};
  for (int axis = 0; axis < 3; ++axis) {
    const std::size_t at = vy3310::block_offset(vy3310::kHxl) + 2 * static_cast<std::size_t>(axis);
    long counts = static_cast<std::int16_t>(static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)));
    counts = std::clamp(counts, -limit, limit);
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

// Readings stay on the grid of their start. A start on a powered sensor with an interval signals the worker; the
// reading after such a signal is a new anchor. Every other reading lies on its anchor's grid, or 10 ms after the
// reading before it; a reading with no start in effect is read while not started. Returns the grid of each
// reading (none: no start was in effect).
std::vector<std::optional<Grid>> check_grid(const RunMonitor& monitor, const ClassExtensionStepper& stepper,
                                            std::vector<Violation>& violations) {
  const std::vector<sim::StepResult>& steps = stepper.results;
  const std::vector<sim::Step>& script = stepper.script;
  const std::size_t count = judged_calls(stepper);
  std::vector<std::optional<Grid>> grids(monitor.readings.size());
  std::size_t next = 0;
  int pending = 0;
  bool powered = false;
  Ticks period = 0;
  std::optional<Grid> grid;
  Ticks teardown_end = -1;  // none
  const Reading* previous = nullptr;
  for (std::size_t i = 0; i < monitor.readings.size(); ++i) {
    const Reading& reading = monitor.readings[i];
    auto end_teardown = [&](Ticks at) {
      if (teardown_end >= 0 && teardown_end <= at) {
        grid.reset();
        pending = 0;
        teardown_end = -1;
      }
    };
    for (; next < count && steps[next].time <= reading.start; ++next) {
      end_teardown(steps[next].time);
      const std::uint32_t argument = script[next].argument;
      if (steps[next].call == Call::power_enable) powered = argument != 0;
      if (steps[next].call == Call::start_acquisition) {
        period = sim::milliseconds(argument / 1000);
        if (powered && argument != 0 && NT_SUCCESS(steps[next].status)) ++pending;
      }
      if (steps[next].call == Call::uninitialize_device) teardown_end = steps[next].end;
    }
    // Teardown ends acquisition once it has returned; a reading it waited for still belongs to the grid.
    end_teardown(reading.start);
    // The worker computes its next wake-up as a reading ends: the next grid point, never sooner than 10 ms. The
    // reading begins then, or as soon as a power or acquisition call that holds the lock at that moment
    // returns. A start at the very tick of a grid point may signal the worker before or after that wake-up: a
    // reading at the wake-up is taken as one, and the signal stays pending for the reading after it.
    // After a failure the bus did not see (a reading that could not make its request, say), the worker's
    // wake-ups are not all visible: a reading then only has to lie on a grid point or the floor after anything.
    const bool unseen = previous != nullptr && reading.faults_before != previous->faults_before;
    bool expected = unseen && grid && grid->period > 0 &&
                    ((reading.start - grid->anchor) % grid->period == 0 || reading.start >= previous->end + kFloor);
    if (!expected && grid && previous != nullptr) {
      if (const std::optional<Ticks> wake = next_wake(*grid, previous->end)) {
        expected = expected || reading.start == *wake;
        for (std::size_t k = 0; k < count && !expected; ++k) {
          const Call call = steps[k].call;
          const bool locks =
              call == Call::power_enable || call == Call::start_acquisition || call == Call::stop_acquisition;
          expected = locks && steps[k].time <= *wake && *wake <= steps[k].end && reading.start >= *wake &&
                     reading.start <= steps[k].end;
        }
      }
    }
    if (!expected) {
      if (pending > 0) {
        --pending;
        grid = Grid{reading.start, period};
      } else if (!grid) {
        violations.push_back({"reading while not started", reading.start, "the worker read with no start in effect"});
      } else {
        violations.push_back({"off the grid", reading.start,
                              fmt::format("a reading {} after its anchor at {}, period {} ms",
                                          seconds_text(reading.start - grid->anchor), seconds_text(grid->anchor),
                                          grid->period / sim::milliseconds(1))});
      }
    }
    grids[i] = grid;
    previous = &reading;
  }
  return grids;
}

// A window of acquisition, in which readings and samples may come.
struct Window {
  Ticks from;
  std::optional<Ticks> until;  // none: still open when the run ended
};

// Whether the worker saw a power-down of the window opened at `from` before `power_on` brought the power back:
// it woke up (after its last reading before power came back) no later than the power's return. A reading the bus
// did not see since then (its request could not be made) leaves the wake-up unknown: not seen.
bool power_down_seen(const RunMonitor& monitor, const std::vector<std::optional<Grid>>& grids,
                     const std::vector<sim::ServiceCall>& faulted_calls, Ticks from, const sim::StepResult& power_on) {
  std::optional<Ticks> wake;
  bool any = false;
  Ticks last = from;
  for (std::size_t r = 0; r < monitor.readings.size(); ++r) {
    const Reading& reading = monitor.readings[r];
    // A reading that took the lock on power's return tick had passed its power test before the power-down.
    if (reading.start > power_on.time) break;
    if (reading.start < from || !grids[r]) continue;
    any = true;
    last = reading.start;
    wake = next_wake(*grids[r], reading.end);
  }
  const bool unseen = std::any_of(faulted_calls.begin(), faulted_calls.end(), [&](const sim::ServiceCall& c) {
    return c.phase.starts_with("system thread") && c.service != sim::Service::delay &&
           c.service != sim::Service::bus_transfer && c.time > last && c.time < power_on.time;
  });
  return any && !unseen && (!wake || *wake <= power_on.time);
}

// Windows in which samples may come: from a start on a powered sensor (with an interval) to the end of the
// next stop or teardown, or of a power-down that the worker saw. A power-down it did not see (power came back
// before its next wake-up) leaves acquisition going, as it does in the driver.
std::vector<Window> acquisition_windows(const RunMonitor& monitor, const ClassExtensionStepper& stepper,
                                        const std::vector<std::optional<Grid>>& grids,
                                        const std::vector<sim::ServiceCall>& faulted_calls) {
  const std::vector<sim::StepResult>& steps = stepper.results;
  const std::vector<sim::Step>& script = stepper.script;
  const std::size_t count = judged_calls(stepper);
  std::vector<Window> windows;
  bool powered = false;
  std::optional<Ticks> off_end;  // the end of a power-down while a window is open
  std::optional<Ticks> off_begin;
  // The worker tests the power before it takes the lock: a power-down that lands between its wake-up and its
  // reading lets that one reading run, and deliver, after the power-down. The end of such a reading, if any.
  auto race_reading_end = [&](Ticks begin, Ticks end) -> std::optional<Ticks> {
    for (std::size_t r = 1; r < monitor.readings.size(); ++r) {
      const Reading& reading = monitor.readings[r];
      if (reading.start < begin) continue;
      const Reading& before = monitor.readings[r - 1];
      const std::optional<Ticks> wake = grids[r - 1] ? next_wake(*grids[r - 1], before.end) : std::nullopt;
      if (wake && *wake <= end) return reading.end;
      return std::nullopt;
    }
    return std::nullopt;
  };
  auto close = [&](Ticks at) {
    if (!windows.empty() && !windows.back().until) {
      if (off_end && off_begin && at == *off_end) {
        if (const std::optional<Ticks> race = race_reading_end(*off_begin, *off_end)) at = std::max(at, *race);
      }
      windows.back().until = at;
    }
    off_end.reset();
    off_begin.reset();
  };
  for (std::size_t i = 0; i < count; ++i) {
    const sim::StepResult& step = steps[i];
    const std::uint32_t argument = script[i].argument;
    const bool open = !windows.empty() && !windows.back().until;
    switch (step.call) {
      case Call::power_enable:
        // The driver stores the power state before it touches the chip, so a failed call still changes it.
        powered = argument != 0;
        if (!powered && open && !off_end) {
          off_end = step.end;
          off_begin = step.time;
        }
        if (powered && off_end) {
          if (power_down_seen(monitor, grids, faulted_calls, windows.back().from, step)) {
            close(*off_end);
          } else {
            off_end.reset();
            off_begin.reset();
          }
        }
        break;
      case Call::start_acquisition:
        if (off_end) close(*off_end);
        if (powered && argument != 0 && NT_SUCCESS(step.status)) {
          close(step.end);
          windows.push_back({step.time, std::nullopt});
        }
        break;
      case Call::stop_acquisition:
      case Call::uninitialize_device:
      case Call::remove_device:
      case Call::unload:
        close(off_end ? *off_end : step.end);
        if (step.call != Call::stop_acquisition) powered = false;
        break;
      default:
        break;
    }
  }
  if (off_end) close(*off_end);
  return windows;
}

// Readings and samples come only while acquisition is started: inside a window.
void check_started(const RunMonitor& monitor, const std::vector<std::optional<Grid>>& grids,
                   const std::vector<Window>& windows, std::vector<Violation>& violations) {
  auto in_window = [&](Ticks t) {
    return std::any_of(windows.begin(), windows.end(),
                       [&](const Window& w) { return t >= w.from && (!w.until || t <= *w.until); });
  };
  for (std::size_t r = 0; r < monitor.readings.size(); ++r) {
    // A reading with no grid is the grid check's: read with no start in effect.
    if (grids[r] && !in_window(monitor.readings[r].start)) {
      violations.push_back({"reading while not started", monitor.readings[r].start,
                            "the worker read the chip after acquisition had stopped or the sensor was powered down"});
    }
  }
  for (const ObservedSample& observed : monitor.samples) {
    const Ticks t = observed.sample.time;
    if (!in_window(t)) {
      violations.push_back(
          {"sample while not started", t, "a sample came with no start in effect on a powered sensor"});
    }
  }
}

// Every sample's values are the chip's counts of the reading it came from, converted with the fuse adjustment and
// turned with the board's real mounting; a device whose initialization met a fault may deliver them unturned until
// its uninitialization.
void check_sample_values(const RunMonitor& monitor, const ClassExtensionStepper& stepper,
                         const std::vector<sim::ServiceCall>& faulted_calls, std::vector<Violation>& violations) {
  const std::vector<sim::StepResult>& steps = stepper.results;
  const std::size_t count = judged_calls(stepper);
  std::vector<std::pair<Ticks, Ticks>> unturned;
  for (std::size_t i = 0; i < count; ++i) {
    if (steps[i].call != Call::initialize_device) continue;
    const bool faulted = std::any_of(faulted_calls.begin(), faulted_calls.end(), [&](const sim::ServiceCall& call) {
      return call.phase == "initialize_device" && call.time >= steps[i].time && call.time <= steps[i].end;
    });
    if (!faulted) continue;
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
      continue;
    }
    // A device whose initialization failed to read the mounting matrix delivers its samples unturned.
    const bool unturned_allowed = std::any_of(unturned.begin(), unturned.end(),
                                              [&](const auto& span) { return t >= span.first && t <= span.second; });
    const auto& field = observed.sample.record.Field;
    auto mismatch = [&](const std::array<double, 3>& expected) {
      std::string text;
      for (int axis = 0; axis < 3; ++axis) {
        const double tolerance = 1e-5 * std::max(1.0, std::fabs(expected[axis]));
        if (std::fabs(static_cast<double>(field[axis]) - expected[axis]) > tolerance) {
          text += fmt::format("{}axis {} is {} uT, the chip's counts give {} uT", text.empty() ? "" : "; ", "XYZ"[axis],
                              field[axis], expected[axis]);
        }
      }
      return text;
    };
    const std::string turned = mismatch(expected_field(monitor, *observed.reading, true));
    if (!turned.empty() && !(unturned_allowed && mismatch(expected_field(monitor, *observed.reading, false)).empty())) {
      violations.push_back({"sample value", t, turned});
    }
  }
}

}  // namespace

void judge_run(sim::Simulation& system, const RunMonitor& monitor, const ClassExtensionStepper& stepper,
               std::vector<Violation>& violations) {
  system.check_teardown();
  violations.insert(violations.begin(), monitor.violations.begin(), monitor.violations.end());
  std::vector<sim::ServiceCall> faulted;
  for (auto& call : system.platform().faults().call_records()) {
    if (call.failed) faulted.push_back(std::move(call));
  }
  const std::vector<std::optional<Grid>> grids = check_grid(monitor, stepper, violations);
  check_started(monitor, grids, acquisition_windows(monitor, stepper, grids, faulted), violations);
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

void check_recovery(const ClassExtensionStepper& stepper, std::size_t from, std::vector<Violation>& violations) {
  for (std::size_t i = from; i < stepper.results.size(); ++i) {
    const auto& step = stepper.results[i];
    if (!NT_SUCCESS(step.status)) {
      violations.push_back({"recovery", step.time,
                            fmt::format("{} failed with {:#010x} after faults stopped", step_label(stepper.script[i]),
                                        static_cast<std::uint32_t>(step.status))});
    }
  }
}

void check_steps(const ClassExtensionStepper& stepper, std::vector<Violation>& violations) {
  for (std::size_t i = 0; i < stepper.results.size(); ++i) {
    const sim::StepResult& result = stepper.results[i];
    if (!result.ok) {
      violations.push_back(
          {"step", result.time,
           fmt::format("{} returned {:#010x}{}", step_label(stepper.script[i]),
                       static_cast<std::uint32_t>(result.status), result.note.empty() ? "" : ": " + result.note)});
    }
  }
}

}  // namespace tools
