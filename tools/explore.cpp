#include "tools/explore.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>

#include "chip/registers.h"
#include "sim/framework/framework.h"
#include "sim/simulation.h"
#include "tools/board_build.h"

namespace tools {
namespace {

namespace fs = std::filesystem;
using sim::Call;
using sim::Ticks;

constexpr Ticks kFloor = sim::milliseconds(10);  // the worker never waits less between readings
constexpr std::size_t kMostPollsPerReading = 102;
constexpr Ticks kDataReadyPause = sim::milliseconds(5);  // between polls of a reading
constexpr double kNominal14 = 0.6;                       // microtesla per count
constexpr double kNominal16 = 0.15;

std::string seconds_text(Ticks t) {
  return fmt::format("{:.7f} s", static_cast<double>(t) / sim::kTicksPerSecond);
}

// One reading of the worker: its polls of the data block, from the first to the one with data ready (or the
// failure, or the last poll).
struct Reading {
  Ticks start = 0;
  Ticks end = 0;
  std::size_t polls = 0;
  bool ok = false;
  std::array<std::uint8_t, 8> block{};
  std::uint64_t faults_before = 0;  // failures injected (pauses aside) before the reading began
};

struct ObservedSample {
  sim::CollectedSample sample;
  std::optional<Reading> reading;  // the reading it came from: the worker's last completed one
};

// Watches the bus and the samples as they happen (with the platform lock held) and keeps what the judgement
// after the run needs.
class Monitor {
 public:
  Monitor(sim::Simulation& system, const BuiltBoard& built) : system_(system), mounting_(built.motion.mounting) {
    const auto& chip = built.options.board.devices.at(0).chip;
    adjustment_ = {static_cast<double>(chip.adjustment.x), static_cast<double>(chip.adjustment.y),
                   static_cast<double>(chip.adjustment.z)};
    address_ = built.options.board.devices.at(0).address;
    system.platform().set_transfer_observer([this](const sim::Platform::TransferObservation& seen) { on(seen); });
    system.class_extension().set_sample_observer([this](const sim::CollectedSample& sample) { on(sample); });
  }
  ~Monitor() {
    system_.platform().set_transfer_observer({});
    system_.class_extension().set_sample_observer({});
  }
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  std::vector<Violation> violations;
  std::vector<Reading> readings;
  std::vector<ObservedSample> samples;

  // The field a reading gives in device axes: the counts, clamped, times the adjusted sensitivity, turned by the
  // board's real mounting (or not turned).
  std::array<double, 3> expected_field(const Reading& reading, bool turned) const {
    const auto& b = reading.block;
    const bool wide = (b[VY3310_BLOCK_STATUS2] & VY3310_STATUS2_RESOLUTION16) != 0;
    const double nominal = wide ? kNominal16 : kNominal14;
    const long limit = wide ? 32760 : 8190;
    std::array<double, 3> chip{};
    for (int axis = 0; axis < 3; ++axis) {
      const std::size_t at = VY3310_BLOCK_X + 2 * static_cast<std::size_t>(axis);
      long counts = static_cast<std::int16_t>(static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)));
      counts = std::clamp(counts, -limit, limit);
      chip[axis] = nominal * (adjustment_[axis] + 128.0) / 256.0 * static_cast<double>(counts);
    }
    if (!turned) return chip;
    std::array<double, 3> device{};
    for (int row = 0; row < 3; ++row) {
      for (int col = 0; col < 3; ++col) device[row] += mounting_[3 * row + col] * chip[col];
    }
    return device;
  }

 private:
  bool is_worker(sim::SimThread* thread) const {
    return thread != nullptr && system_.platform().scheduler().thread_name(*thread).starts_with("system thread");
  }

  // A failure injected since the open reading began may have ended it without a transfer of its own (a request
  // that could not be made, say): the reading is then taken as ended, failed. Returns the count of such failures
  // so far.
  std::uint64_t expire_open() {
    auto& faults = system_.platform().faults();
    // Bus failures are seen as transfers; failed pauses do not end a reading.
    const std::uint64_t injected =
        faults.injected() - faults.injected(sim::Service::delay) - faults.injected(sim::Service::bus_transfer);
    if (open_ && injected != injected_at_open_) close(false);
    return injected;
  }

  void on(const sim::Platform::TransferObservation& seen) {
    if (seen.address != address_) return;
    expire_open();
    const bool ok = NT_SUCCESS(seen.status);
    if (seen.written.size() >= 2 && seen.written[0] == VY3310_REG_CNTL1) {
      if (ok && open_) {
        violations.push_back({"mode change during a reading", seen.start,
                              fmt::format("CNTL1 written with {:#04x} while a reading that began at {} was open",
                                          seen.written[1], seconds_text(open_->start))});
      }
      if (ok) mode_ = seen.written[1] & VY3310_CNTL1_MODE_MASK;
      return;
    }
    const bool block_read = seen.written.size() == 1 && seen.written[0] == VY3310_REG_STATUS1 &&
                            seen.read.size() == VY3310_DATA_BLOCK_LENGTH;
    if (!block_read) return;
    const bool worker = is_worker(seen.thread);
    if ((worker || mode_ == VY3310_CNTL1_MEASURE) &&
        system_.platform().framework().wait_locks_held_by(seen.thread).empty()) {
      violations.push_back(
          {"reading outside the lock", seen.start,
           fmt::format("the data block was read by {} holding no wait lock",
                       seen.thread != nullptr ? system_.platform().scheduler().thread_name(*seen.thread)
                                              : std::string("the platform"))});
    }
    if (!worker) return;
    const std::uint64_t injected = expire_open();
    if (!open_) {
      open_ = Reading{seen.start, seen.start, 0, false, {}, injected};
      injected_at_open_ = injected;
    }
    ++open_->polls;
    open_->end = seen.start + seen.duration;
    if (!ok) {
      close(false);
    } else if ((seen.read[VY3310_BLOCK_STATUS1] & VY3310_STATUS1_DRDY) != 0) {
      std::copy(seen.read.begin(), seen.read.end(), open_->block.begin());
      close(true);
    } else if (open_->polls >= kMostPollsPerReading) {
      close(false);
    }
  }

  void close(bool ok) {
    open_->ok = ok;
    readings.push_back(*open_);
    if (ok) last_ok_ = *open_;
    open_.reset();
  }

  void on(const sim::CollectedSample& sample) {
    samples.push_back({sample, last_ok_});
    last_ok_.reset();
  }

  sim::Simulation& system_;
  sim::field::Matrix3 mounting_;
  std::array<double, 3> adjustment_{};
  std::uint16_t address_ = 0;
  std::uint8_t mode_ = VY3310_CNTL1_POWER_DOWN;
  std::optional<Reading> open_;
  std::uint64_t injected_at_open_ = 0;
  std::optional<Reading> last_ok_;
};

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

// Judges what the run left, after it: the grid, the sample windows and the values.
void judge(const Monitor& monitor, const std::vector<sim::StepResult>& steps, const std::vector<sim::Step>& script,
           const std::vector<sim::ServiceCall>& faulted_calls, std::vector<Violation>& violations) {
  const std::size_t count = std::min(steps.size(), script.size());
  // The grid. A start on a powered sensor with an interval signals the worker; the reading after such a signal
  // is a new anchor. Every other reading lies on its anchor's grid, or 10 ms after the reading before it.
  std::vector<std::optional<Grid>> grids(monitor.readings.size());
  {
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
  }

  // Windows in which samples may come: from a start on a powered sensor (with an interval) to the end of the
  // next stop or teardown, or of a power-down that the worker saw. A power-down it did not see (power came back
  // before its next wake-up) leaves acquisition going, as it does in the driver.
  struct Window {
    Ticks from;
    std::optional<Ticks> until;
  };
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
          // The worker's last reading before power came back, and its next wake-up after it.
          std::optional<Ticks> wake;
          bool any = false;
          Ticks last = windows.back().from;
          for (std::size_t r = 0; r < monitor.readings.size(); ++r) {
            const Reading& reading = monitor.readings[r];
            // A reading that took the lock on power's return tick had passed its power test before the power-down.
            if (reading.start > step.time) break;
            if (reading.start < windows.back().from || !grids[r]) continue;
            any = true;
            last = reading.start;
            wake = next_wake(*grids[r], reading.end);
          }
          // A reading the bus did not see since then (its request could not be made) leaves the wake-up unknown.
          const bool unseen = std::any_of(faulted_calls.begin(), faulted_calls.end(), [&](const sim::ServiceCall& c) {
            return c.phase.starts_with("system thread") && c.service != sim::Service::delay &&
                   c.service != sim::Service::bus_transfer && c.time > last && c.time < step.time;
          });
          if (any && !unseen && (!wake || *wake <= step.time)) {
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
  auto in_window = [&](Ticks t) {
    return std::any_of(windows.begin(), windows.end(),
                       [&](const Window& w) { return t >= w.from && (!w.until || t <= *w.until); });
  };
  for (std::size_t r = 0; r < monitor.readings.size(); ++r) {
    // Readings with no grid were reported above.
    if (grids[r] && !in_window(monitor.readings[r].start)) {
      violations.push_back({"reading while not started", monitor.readings[r].start,
                            "the worker read the chip after acquisition had stopped or the sensor was powered down"});
    }
  }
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
    if (!in_window(t)) {
      violations.push_back(
          {"sample while not started", t, "a sample came with no start in effect on a powered sensor"});
    }
    if (!observed.reading) {
      violations.push_back({"sample without a reading", t, "no completed reading precedes this sample"});
      continue;
    }
    // A device whose initialisation failed to read the mounting matrix delivers its samples unturned.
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
    const std::string turned = mismatch(monitor.expected_field(*observed.reading, true));
    if (!turned.empty() && !(unturned_allowed && mismatch(monitor.expected_field(*observed.reading, false)).empty())) {
      violations.push_back({"sample value", t, turned});
    }
  }
}

constexpr std::array<std::uint32_t, 7> kIntervalsUs = {10'000, 20'000, 50'000, 100'000, 250'000, 1'000, 500};

// Runs steps one at a time, so that each choice can depend on what the steps before it returned.
class Driver {
 public:
  Driver(sim::Simulation& system, bool trace) : system_(system), trace_(trace) {}

  sim::StepResult step(sim::Step step) {
    script.push_back(step);
    sim::RunReport report = system_.run_script({step});
    sim::StepResult result;
    if (!report.steps.empty()) {
      result = report.steps.front();
    } else {
      result.call = step.call;
      result.status = STATUS_UNSUCCESSFUL;
      result.time = result.end = system_.platform().now();
    }
    if (report.run.outcome != sim::RunOutcome::completed) {
      hang = report.run.outcome == sim::RunOutcome::hang ? report.run.report : "the run reached its time limit";
    }
    results.push_back(result);
    if (trace_) {
      log += fmt::format("  {:>16}  {:<28} {:#010x}\n", seconds_text(result.time), step_label(step),
                         static_cast<std::uint32_t>(result.status));
    }
    return result;
  }

  std::vector<sim::Step> script;
  std::vector<sim::StepResult> results;
  std::optional<std::string> hang;
  std::string log;

 private:
  sim::Simulation& system_;
  bool trace_;
};

struct Board {
  BuiltBoard built;
  std::unique_ptr<sim::Simulation> system;
  std::string error;
  NTSTATUS load_status = STATUS_SUCCESS;
};

// The scenario's board with the driver loaded, every fallible call recorded from the load on (the judgement
// reads the record); `before_load` may arm faults for the load itself.
Board make_board(const Scenario& scenario, const fs::path& image, const sim::SchedulerOptions& scheduler,
                 const std::function<void(sim::Simulation&)>& before_load = {}) {
  Board board;
  board.built = build_board(scenario.board);
  if (!board.built.error.empty()) {
    board.error = "the board: " + board.built.error;
    return board;
  }
  board.built.options.platform.scheduler = scheduler;
  sim::SimulationBuild build = sim::Simulation::create(board.built.options);
  if (!build.simulation) {
    board.error = build.error;
    return board;
  }
  board.system = std::move(build.simulation);
  for (const auto& rule : scenario.bus_faults) board.system->board().faults(0).add_rule(rule);
  for (const auto& rule : scenario.platform_faults) board.system->platform().faults().add(rule);
  board.system->platform().faults().record_calls(true);
  if (before_load) before_load(*board.system);
  const sim::LoadResult load = board.system->load_shared(image);
  board.load_status = load.status;
  if (!NT_SUCCESS(load.status)) board.error = fmt::format("loading {}: {}", image.string(), load.error);
  return board;
}

void finish(ExploreRun& run, sim::Simulation& system, const Monitor& monitor, const Driver& driver) {
  system.check_teardown();
  run.violations.insert(run.violations.begin(), monitor.violations.begin(), monitor.violations.end());
  std::vector<sim::ServiceCall> faulted;
  for (auto& call : system.platform().faults().call_records()) {
    if (call.failed) faulted.push_back(std::move(call));
  }
  judge(monitor, driver.results, driver.script, faulted, run.violations);
  if (driver.hang) run.violations.push_back({"hang", system.platform().now(), *driver.hang});
  for (const auto& finding : system.platform().verifier().errors()) {
    run.violations.push_back({"verifier", finding.time, finding.to_string()});
  }
  std::stable_sort(run.violations.begin(), run.violations.end(),
                   [](const Violation& a, const Violation& b) { return a.time < b.time; });
  run.steps = driver.results.size();
  run.samples = monitor.samples.size();
  run.readings = monitor.readings.size();
  run.platform_faults = system.platform().faults().injected();
}

std::string trace_tail(sim::Simulation& system, const Driver& driver, const ExploreRun& run) {
  std::string text = "steps:\n" + driver.log;
  auto& faults = system.platform().faults();
  text += "platform faults injected:\n";
  for (const auto& call : faults.call_records()) {
    if (!call.failed) continue;
    text += fmt::format("  {:>16}  {} call {} at {} during {}: {:#010x}\n", seconds_text(call.time),
                        sim::service_name(call.service), call.call, call.site.to_string(), call.phase,
                        static_cast<std::uint32_t>(*call.failed));
  }
  text += "driver messages:\n";
  for (const auto& record : system.platform().debug_records()) {
    text += fmt::format("  {:>16}  {}: {}", seconds_text(record.time), record.thread, record.text);
    if (!record.text.ends_with('\n')) text += '\n';
  }
  text += fmt::format("samples {}, readings {}\n", run.samples, run.readings);
  return text;
}

// The calls that bring a device up, in order; a failure ends the bring-up.
bool bring_up(Driver& driver, bool& added, bool& initialized) {
  added = initialized = false;
  if (!NT_SUCCESS(driver.step(sim::Step::after(0, Call::add_device)).status)) return false;
  added = true;
  if (!NT_SUCCESS(driver.step(sim::Step::after(0, Call::initialize_device)).status)) return false;
  initialized = true;
  if (!NT_SUCCESS(driver.step(sim::Step::after(0, Call::initialize_hardware)).status)) return false;
  if (!NT_SUCCESS(driver.step(sim::Step::after(0, Call::query_device_information)).status)) return false;
  return NT_SUCCESS(driver.step(sim::Step::after(0, Call::get_sensor_timing)).status);
}

void tear_down(Driver& driver, Ticks delay, bool& added, bool& initialized) {
  if (initialized) driver.step(sim::Step::after(delay, Call::uninitialize_device));
  if (added) driver.step(sim::Step::after(initialized ? 0 : delay, Call::remove_device));
  added = initialized = false;
}

// Runs a script as a class extension would when calls fail: a device whose add or initialisation failed gets no
// further calls but its teardown (uninitialise if its initialisation succeeded, then removal), and the driver is
// unloaded.
void run_legally(Driver& driver, const std::vector<sim::Step>& script) {
  bool added = false, initialized = false;
  for (const sim::Step& step : script) {
    const sim::StepResult result = driver.step(step);
    if (driver.hang) return;
    const bool ok = NT_SUCCESS(result.status);
    switch (step.call) {
      case Call::add_device:
        added = ok;
        break;
      case Call::initialize_device:
        initialized = ok;
        break;
      case Call::uninitialize_device:
        initialized = false;
        break;
      case Call::remove_device:
        added = false;
        break;
      default:
        break;
    }
    const bool bring_up =
        step.call == Call::add_device || step.call == Call::initialize_device || step.call == Call::initialize_hardware;
    if (bring_up && !ok) {
      tear_down(driver, 0, added, initialized);
      if (!driver.hang) driver.step(sim::Step::after(0, Call::unload));
      return;
    }
  }
}

}  // namespace

ExploreRun explore_seed(const Scenario& scenario, const fs::path& image, std::uint64_t seed, double fault_rate,
                        bool trace) {
  ExploreRun run;
  run.seed = seed;
  sim::SchedulerOptions scheduler;
  scheduler.explore = true;
  scheduler.seed = seed;
  scheduler.preempt_probability = 0.05;
  Board board = make_board(scenario, image, scheduler);
  if (!board.system || !board.error.empty()) {
    run.violations.push_back({"setup", 0, board.error});
    return run;
  }
  sim::Simulation& system = *board.system;
  Monitor monitor(system, board.built);
  Driver driver(system, trace);
  auto& faults = system.platform().faults();
  if (fault_rate > 0) {
    faults.set_random({fault_rate, seed, std::nullopt, {}});
    faults.arm_random(true);
  }

  // The choices of the sequence come from a stream of their own, so the scheduler's use of the seed does not
  // change them.
  std::mt19937_64 rng(seed ^ 0x9E3779B97F4A7C15ull);
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < p; };
  auto pick = [&](std::uint64_t n) { return static_cast<std::uint64_t>(rng() % n); };

  bool added = false, initialized = false, ready = false, powered = false, started = false;
  std::uint32_t interval_us = 100'000;
  Ticks started_at = 0;
  auto delay = [&]() -> Ticks {
    const std::uint64_t kind = pick(100);
    if (kind < 20) return 0;
    if (kind < 35) return sim::microseconds(1 + static_cast<Ticks>(pick(999)));
    if (kind < 60 && started && interval_us >= 1000) {
      // Onto a grid point of the running acquisition, or just after it, inside the reading.
      const Ticks period = sim::milliseconds(interval_us / 1000);
      const Ticks now = system.platform().now();
      const Ticks next = started_at + ((now - started_at) / period + 1 + static_cast<Ticks>(pick(3))) * period;
      const Ticks offsets[] = {0, 0, sim::microseconds(100), sim::microseconds(300), sim::milliseconds(5)};
      return next - now + offsets[pick(5)];
    }
    return sim::milliseconds(1 + static_cast<Ticks>(pick(300)));
  };
  auto bus_burst = [&](Ticks window) {
    if (fault_rate <= 0 || !chance(std::min(1.0, fault_rate * 5))) return;
    sim::i2c::FaultRule rule;
    const Ticks now = system.platform().now();
    rule.from = now + (window > 0 ? static_cast<Ticks>(pick(static_cast<std::uint64_t>(window) + 1)) : 0);
    rule.until = *rule.from + sim::milliseconds(1 + static_cast<Ticks>(pick(40)));
    const sim::i2c::FaultAction actions[] = {sim::i2c::FaultAction::address_nak, sim::i2c::FaultAction::data_nak,
                                             sim::i2c::FaultAction::stall};
    rule.action = actions[pick(3)];
    if (rule.action == sim::i2c::FaultAction::stall) rule.hold = sim::milliseconds(1 + static_cast<Ticks>(pick(300)));
    system.board().faults(0).add_rule(rule);
    ++run.bus_bursts;
  };

  // The random part, with faults.
  const std::uint64_t actions = 3 + pick(12);
  for (std::uint64_t action = 0; action < actions && !driver.hang; ++action) {
    if (!ready) {
      if (added || initialized) tear_down(driver, 0, added, initialized);
      ready = bring_up(driver, added, initialized);
      powered = started = false;
      continue;
    }
    const Ticks wait = delay();
    bus_burst(wait);
    const std::uint64_t choice = pick(12);
    if (choice < 4) {
      powered = !powered;
      driver.step(sim::Step::after(wait, Call::power_enable, powered ? 1 : 0));
      if (!powered) started = false;
    } else if (choice < 8 && powered) {
      interval_us = kIntervalsUs[pick(kIntervalsUs.size())];
      const sim::StepResult result = driver.step(sim::Step::after(wait, Call::start_acquisition, interval_us));
      started = true;
      started_at = result.end;
    } else if (choice < 11 && started) {
      driver.step(sim::Step::after(wait, Call::stop_acquisition));
      started = false;
    } else if (choice == 11) {
      // Teardown at any time, polling or not: no power or acquisition call follows until a new bring-up.
      tear_down(driver, wait, added, initialized);
      ready = powered = started = false;
    } else {
      driver.step(sim::Step::after(wait, Call::query_device_information));
    }
  }

  // Faults stop. A device that a fault left half up is taken down and brought up again; then it must deliver a
  // sample within one period of a start, and keep its grid.
  faults.arm_random(false);
  system.board().faults(0).clear_rules();
  const std::size_t before_tail = driver.results.size();
  if (!driver.hang) {
    if (!ready) {
      tear_down(driver, 0, added, initialized);
      ready = bring_up(driver, added, initialized);
    }
    if (ready) {
      driver.step(sim::Step::after(sim::milliseconds(1), Call::power_enable, 1));
      interval_us = kIntervalsUs[pick(4)];
      const Ticks period = sim::milliseconds(interval_us / 1000);
      const sim::StepResult start =
          driver.step(sim::Step::after(sim::milliseconds(50), Call::start_acquisition, interval_us));
      driver.step(sim::Step::after(3 * period + kDataReadyPause + sim::milliseconds(2), Call::stop_acquisition));
      run.liveness_checked = true;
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
        run.violations.push_back(
            {"liveness", start.end,
             first ? fmt::format("the first sample after faults stopped came {} after the start, later than one "
                                 "period and a data-ready pause ({} ms)",
                                 seconds_text(*first - start.end), bound / sim::milliseconds(1))
                   : std::string("no sample after faults stopped")});
      } else if (in_tail < 3) {
        run.violations.push_back(
            {"liveness", start.end, fmt::format("{} samples in three periods after faults stopped", in_tail)});
      }
      driver.step(sim::Step::after(0, Call::power_enable, 0));
    }
    tear_down(driver, 0, added, initialized);
    driver.step(sim::Step::after(0, Call::unload));
  }
  for (std::size_t i = before_tail; i < driver.results.size(); ++i) {
    const auto& step = driver.results[i];
    if (!NT_SUCCESS(step.status)) {
      run.violations.push_back({"recovery", step.time,
                                fmt::format("{} failed with {:#010x} after faults stopped",
                                            step_label(driver.script[i]), static_cast<std::uint32_t>(step.status))});
    }
  }
  finish(run, system, monitor, driver);
  if (trace) run.trace = trace_tail(system, driver, run);
  return run;
}

ExploreRun explore_schedule(const Scenario& scenario, const fs::path& image, const std::vector<std::uint64_t>& switches,
                            bool trace) {
  ExploreRun run;
  run.switches = switches;
  sim::SchedulerOptions scheduler;
  scheduler.seed = scenario.seed;
  scheduler.forced_switches = switches;
  scheduler.count_choices = true;
  Board board = make_board(scenario, image, scheduler);
  if (!board.system || !board.error.empty()) {
    run.violations.push_back({"setup", 0, board.error});
    return run;
  }
  sim::Simulation& system = *board.system;
  Monitor monitor(system, board.built);
  Driver driver(system, trace);
  for (const sim::Step& step : scenario.script) {
    driver.step(step);
    if (driver.hang) break;
  }
  run.choice_points = system.platform().scheduler().choice_points();
  finish(run, system, monitor, driver);
  for (std::size_t i = 0; i < driver.results.size(); ++i) {
    if (!driver.results[i].ok) {
      run.violations.push_back({"step", driver.results[i].time,
                                fmt::format("{} returned {:#010x}{}", step_label(driver.script[i]),
                                            static_cast<std::uint32_t>(driver.results[i].status),
                                            driver.results[i].note.empty() ? "" : ": " + driver.results[i].note)});
    }
  }
  if (trace) run.trace = trace_tail(system, driver, run);
  return run;
}

BoundedSummary explore_bounded(const Scenario& scenario, const fs::path& image, unsigned bound, std::size_t limit) {
  BoundedSummary summary;
  // Depth first over the choice points: each schedule extends its parent's switches with one later choice point,
  // among those the parent's own run met.
  std::vector<std::vector<std::uint64_t>> pending = {{}};
  while (!pending.empty()) {
    if (summary.schedules >= limit) {
      summary.complete = false;
      break;
    }
    std::vector<std::uint64_t> switches = std::move(pending.back());
    pending.pop_back();
    ExploreRun run = explore_schedule(scenario, image, switches, false);
    ++summary.schedules;
    if (switches.empty()) summary.baseline_choice_points = run.choice_points;
    if (switches.size() < bound) {
      const std::uint64_t from = switches.empty() ? 0 : switches.back() + 1;
      for (std::uint64_t point = run.choice_points; point-- > from;) {
        auto child = switches;
        child.push_back(point);
        pending.push_back(std::move(child));
      }
    }
    if (!run.violations.empty()) summary.failures.push_back(std::move(run));
  }
  return summary;
}

std::size_t SweepReport::failed() const {
  return static_cast<std::size_t>(
      std::count_if(cases.begin(), cases.end(), [](const SweepCase& c) { return !c.violations.empty(); }));
}

SweepReport sweep_faults(const Scenario& scenario, const fs::path& image) {
  SweepReport report;
  report.file = scenario.file;
  struct Site {
    sim::Service service;
    std::string site, phase;
    std::uint64_t call;
  };
  std::vector<Site> sites;
  {
    Board board = make_board(scenario, image, {});
    if (!board.system || !board.error.empty()) {
      report.error = board.error;
      return report;
    }
    auto& faults = board.system->platform().faults();
    Driver driver(*board.system, false);
    run_legally(driver, scenario.script);
    board.system->check_teardown();
    for (const auto& call : faults.call_records()) {
      ++report.fallible_calls;
      ++report.calls_by_service[static_cast<std::size_t>(call.service)];
      const std::string where = call.site.to_string();
      const bool known = std::any_of(sites.begin(), sites.end(), [&](const Site& s) {
        return s.service == call.service && s.site == where && s.phase == call.phase;
      });
      if (call.failed) continue;
      if (!known) ++report.sites_by_service[static_cast<std::size_t>(call.service)];
      sites.push_back({call.service, where, call.phase, call.call});
    }
  }
  for (const Site& site : sites) {
    SweepCase c;
    c.service = site.service;
    c.site = site.site;
    c.phase = site.phase;
    c.call = site.call;
    c.injected = sim::default_failure(site.service);
    Board board = make_board(scenario, image, {}, [&](sim::Simulation& system) {
      system.platform().faults().fail_call(site.service, site.call);
    });
    if (!board.system) {
      c.violations.push_back({"setup", 0, board.error});
      report.cases.push_back(std::move(c));
      continue;
    }
    sim::Simulation& system = *board.system;
    Monitor monitor(system, board.built);
    Driver driver(system, false);
    // A failure while the driver loads fails its entry; the platform is then checked as it is left.
    const bool loaded = NT_SUCCESS(board.load_status);
    if (loaded) run_legally(driver, scenario.script);
    ExploreRun run;
    finish(run, system, monitor, driver);
    c.violations = std::move(run.violations);
    std::optional<Ticks> injected_at;
    for (const auto& call : system.platform().faults().call_records()) {
      if (call.failed) injected_at = call.time;
    }
    std::string failed_step =
        loaded ? "" : fmt::format("DriverEntry returned {:#010x}", static_cast<std::uint32_t>(board.load_status));
    for (std::size_t i = 0; i < driver.results.size() && failed_step.empty(); ++i) {
      if (!NT_SUCCESS(driver.results[i].status)) {
        failed_step = fmt::format("{} returned {:#010x}", step_label(driver.script[i]),
                                  static_cast<std::uint32_t>(driver.results[i].status));
        break;
      }
    }
    std::string message;
    for (const auto& record : system.platform().debug_records()) {
      // Only the driver's error messages are printed.
      if (!injected_at || record.time >= *injected_at) {
        message = record.text;
        while (!message.empty() && message.back() == '\n') message.pop_back();
        break;
      }
    }
    c.outcome = failed_step.empty() && message.empty()
                    ? "no failure visible"
                    : fmt::format("{}{}{}", failed_step, !failed_step.empty() && !message.empty() ? "; " : "",
                                  message.empty() ? "" : "\"" + message + "\"");
    if (failed_step.empty() && message.empty()) {
      if (site.service == sim::Service::delay) {
        c.absorbed = true;
      } else {
        c.violations.push_back({"silent failure", injected_at.value_or(0),
                                "the failure neither failed a call nor made the driver print an error"});
      }
    }
    report.cases.push_back(std::move(c));
  }
  return report;
}

std::string render(const SweepReport& report) {
  if (!report.error.empty()) return "error: " + report.error + "\n";
  std::string text;
  // One line per site (in the order the run first met them): how many of its calls were failed and what the
  // first of them gave; every failing run in full.
  std::vector<std::vector<const SweepCase*>> by_site;
  for (const SweepCase& c : report.cases) {
    auto same = [&](const std::vector<const SweepCase*>& group) {
      return group.front()->service == c.service && group.front()->site == c.site && group.front()->phase == c.phase;
    };
    auto group = std::find_if(by_site.begin(), by_site.end(), same);
    if (group == by_site.end()) {
      by_site.push_back({&c});
    } else {
      group->push_back(&c);
    }
  }
  for (const auto& group : by_site) {
    const SweepCase& first = *group.front();
    const auto failing =
        std::count_if(group.begin(), group.end(), [](const SweepCase* c) { return !c->violations.empty(); });
    text += fmt::format("{}  {:<18} {} during {}, {} call{} failed: {}\n", failing == 0 ? "ok  " : "FAIL",
                        sim::service_name(first.service), first.site, first.phase, group.size(),
                        group.size() == 1 ? "" : "s",
                        first.absorbed ? "absorbed (the driver does not act on this failure)" : first.outcome);
    for (const SweepCase* c : group) {
      if (c->violations.empty()) continue;
      text += fmt::format("      call {} of {}: {}\n", c->call, sim::service_name(c->service), c->outcome);
      for (const auto& violation : c->violations) {
        text +=
            fmt::format("        {} at {}: {}\n", violation.invariant, seconds_text(violation.time), violation.detail);
      }
    }
  }
  text += "\nservice              calls  sites\n";
  std::size_t sites = 0;
  for (std::size_t i = 0; i < sim::kServiceCount; ++i) {
    if (report.calls_by_service[i] == 0) continue;
    sites += report.sites_by_service[i];
    text += fmt::format("{:<18} {:>7} {:>6}\n", sim::service_name(static_cast<sim::Service>(i)),
                        report.calls_by_service[i], report.sites_by_service[i]);
  }
  text += fmt::format(
      "\n{}: {} fallible calls at {} sites in the run without faults, each failed in its own run: {} runs, {} "
      "with violations\n",
      report.file, report.fallible_calls, sites, report.cases.size(), report.failed());
  return text;
}

std::string render_violations(const ExploreRun& run) {
  std::string text;
  for (const auto& violation : run.violations) {
    text += fmt::format("    {} at {}: {}\n", violation.invariant, seconds_text(violation.time), violation.detail);
  }
  return text;
}

}  // namespace tools
