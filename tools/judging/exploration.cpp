#include "tools/judging/exploration.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <random>
#include <utility>

#include "sim/clx/device_lifecycle.h"
#include "sim/faults.h"
#include "sim/i2c/faulty_device.h"
#include "sim/kernel/scheduler.h"
#include "sim/simulation.h"
#include "tools/judging/invariants.h"
#include "tools/judging/seed_campaign.h"
#include "tools/runs/class_extension_stepper.h"
#include "tools/runs/run_start.h"
#include "tools/runs/seeded_scheduler.h"

namespace tools {
namespace {

namespace fs = std::filesystem;
using sim::Call;
using sim::Ticks;

constexpr std::array<std::uint32_t, 7> kIntervalsUs = {10'000, 20'000, 50'000, 100'000, 250'000, 1'000, 500};

// The one way an explore run starts, seeded or bounded: the scenario's board loaded with the scheduler given,
// watched and stepped. A run that cannot start gets a "setup" violation and no watched run.
std::unique_ptr<WatchedRun> start(ExploreRun& run, const Scenario& scenario, const fs::path& image,
                                  const sim::SchedulerOptions& scheduler, bool trace) {
  WatchedRunStart started = start_watched_run(scenario, image, scheduler, trace);
  if (!started.run || !started.error.empty()) {
    run.violations.push_back({"setup", 0, started.error});
    return nullptr;
  }
  return std::move(started.run);
}

// Judges the run as it is left and counts what it did.
void finish(ExploreRun& run, WatchedRun& watched) {
  judge_run(watched.system, watched.monitor, watched.stepper, run.violations);
  run.steps = watched.stepper.results.size();
  run.samples = watched.monitor.samples.size();
  run.readings = watched.monitor.readings.size();
  run.platform_faults = watched.system.platform().faults().injected();
  run.stopped = !watched.system.platform().scheduler().stop_reason().empty();
}

// The run in full: each call, the platform faults injected, the driver's messages.
std::string trace_tail(WatchedRun& watched, const ExploreRun& run) {
  std::string text = "steps:\n" + watched.stepper.log;
  auto& faults = watched.system.platform().faults();
  text += "platform faults injected:\n";
  for (const auto& call : faults.call_records()) {
    if (!call.failed) continue;
    text += fmt::format("  {:>16}  {} call {} at {} during {}: {:#010x}\n", seconds_text(call.time),
                        sim::service_name(call.service), call.call, call.site.to_string(), call.phase,
                        static_cast<std::uint32_t>(*call.failed));
  }
  text += "driver messages:\n";
  for (const auto& record : watched.system.platform().debug_records()) {
    text += fmt::format("  {:>16}  {}: {}", seconds_text(record.time), record.thread, record.text);
    if (!record.text.ends_with('\n')) text += '\n';
  }
  text += fmt::format("samples {}, readings {}\n", run.samples, run.readings);
  return text;
}

// A seed's own sequence of class-extension calls: random but legal, with random timing and, at a fault rate,
// bursts of bus faults; then, with faults stopped, a fresh start whose samples judge liveness.
class SeededCalls {
 public:
  // The choices come from a stream of their own, so the scheduler's use of the seed does not change them.
  // `refusal`: the bring-up call the scenario's script expects to fail, if any.
  SeededCalls(WatchedRun& watched, ExploreRun& run, std::uint64_t seed, double fault_rate,
              std::optional<sim::Step> refusal)
      : watched_(watched),
        run_(run),
        fault_rate_(fault_rate),
        rng_(seed ^ 0x9E3779B97F4A7C15ull),
        refusal_(std::move(refusal)) {}

  // A few random calls, with faults armed.
  void with_faults() {
    ClassExtensionStepper& stepper = watched_.stepper;
    const std::uint64_t actions = 3 + pick(12);
    for (std::uint64_t action = 0; action < actions && !stepper.hang; ++action) {
      if (!ready_) {
        if (device_.added || device_.initialized) tear_down(stepper, 0, device_);
        ready_ = bring_up(stepper, device_);
        powered_ = started_ = false;
        continue;
      }
      const Ticks wait = delay();
      bus_burst(wait);
      const std::uint64_t choice = pick(12);
      if (choice < 4) {
        powered_ = !powered_;
        stepper.step(sim::Step::after(wait, Call::power_enable, powered_ ? 1 : 0));
        if (!powered_) started_ = false;
      } else if (choice < 8 && powered_) {
        interval_us_ = kIntervalsUs[pick(kIntervalsUs.size())];
        const sim::StepResult result = stepper.step(sim::Step::after(wait, Call::start_acquisition, interval_us_));
        started_ = true;
        started_at_ = result.end;
      } else if (choice < 11 && started_) {
        stepper.step(sim::Step::after(wait, Call::stop_acquisition));
        started_ = false;
      } else if (choice == 11) {
        // Teardown at any time, polling or not: no power or acquisition call follows until a new bring-up.
        tear_down(stepper, wait, device_);
        ready_ = powered_ = started_ = false;
      } else {
        stepper.step(sim::Step::after(wait, Call::query_device_information));
      }
    }
  }

  // Faults stopped: a device that a fault left half up is taken down and brought up again; then it must deliver
  // a sample within one period of a start, and keep its grid. Then teardown and unload.
  void after_faults() {
    ClassExtensionStepper& stepper = watched_.stepper;
    if (stepper.hang) return;
    if (!ready_ || refusal_) {
      // A device the scenario expects refused is brought up afresh: the refusal is judged on a clean bring-up.
      tear_down(stepper, 0, device_);
      ready_ = bring_up(stepper, device_);
    }
    if (refusal_) {
      tear_down(stepper, 0, device_);
      stepper.step(sim::Step::after(0, Call::unload));
      return;
    }
    if (ready_) {
      stepper.step(sim::Step::after(sim::milliseconds(1), Call::power_enable, 1));
      interval_us_ = kIntervalsUs[pick(4)];
      const Ticks period = sim::milliseconds(interval_us_ / 1000);
      const sim::StepResult start =
          stepper.step(sim::Step::after(sim::milliseconds(50), Call::start_acquisition, interval_us_));
      stepper.step(sim::Step::after(3 * period + kDataReadyPause + sim::milliseconds(2), Call::stop_acquisition));
      run_.liveness_checked = true;
      check_liveness(watched_.monitor, start, period, run_.violations);
      stepper.step(sim::Step::after(0, Call::power_enable, 0));
    }
    tear_down(stepper, 0, device_);
    stepper.step(sim::Step::after(0, Call::unload));
  }

 private:
  bool chance(double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < p; }
  std::uint64_t pick(std::uint64_t n) { return static_cast<std::uint64_t>(rng_() % n); }

  // The wait before the next call: none, microseconds, onto or just after a grid point, or milliseconds.
  Ticks delay() {
    const std::uint64_t kind = pick(100);
    if (kind < 20) return 0;
    if (kind < 35) return sim::microseconds(1 + static_cast<Ticks>(pick(999)));
    if (kind < 60 && started_ && interval_us_ >= 1000) {
      // Onto a grid point of the running acquisition, or just after it, inside the reading.
      const Ticks period = sim::milliseconds(interval_us_ / 1000);
      const Ticks now = watched_.system.platform().now();
      const Ticks next = started_at_ + ((now - started_at_) / period + 1 + static_cast<Ticks>(pick(3))) * period;
      const Ticks offsets[] = {0, 0, sim::microseconds(100), sim::microseconds(300), sim::milliseconds(5)};
      return next - now + offsets[pick(5)];
    }
    return sim::milliseconds(1 + static_cast<Ticks>(pick(300)));
  }

  // At the fault rate (five times it), a burst of bus faults on the chip somewhere in the next `window`.
  void bus_burst(Ticks window) {
    if (fault_rate_ <= 0 || !chance(std::min(1.0, fault_rate_ * 5))) return;
    sim::i2c::FaultRule rule;
    const Ticks now = watched_.system.platform().now();
    rule.from = now + (window > 0 ? static_cast<Ticks>(pick(static_cast<std::uint64_t>(window) + 1)) : 0);
    rule.until = *rule.from + sim::milliseconds(1 + static_cast<Ticks>(pick(40)));
    const sim::i2c::FaultAction actions[] = {sim::i2c::FaultAction::address_nak, sim::i2c::FaultAction::data_nak,
                                             sim::i2c::FaultAction::stall};
    rule.action = actions[pick(3)];
    if (rule.action == sim::i2c::FaultAction::stall) rule.hold = sim::milliseconds(1 + static_cast<Ticks>(pick(300)));
    watched_.system.board().faults(0).add_rule(rule);
    ++run_.bus_bursts;
  }

  WatchedRun& watched_;
  ExploreRun& run_;
  double fault_rate_;
  std::mt19937_64 rng_;
  sim::DeviceState device_;
  bool ready_ = false, powered_ = false, started_ = false;
  std::uint32_t interval_us_ = 100'000;
  Ticks started_at_ = 0;
  std::optional<sim::Step> refusal_;
};

// The bring-up call a scenario's own script expects to fail (a board the driver must refuse), if any.
std::optional<sim::Step> expected_refusal(const Scenario& scenario) {
  for (const sim::Step& step : scenario.script) {
    if (sim::ends_bring_up(step.call) && step.expected && !NT_SUCCESS(*step.expected)) return step;
  }
  return std::nullopt;
}

}  // namespace

ExploreRun explore_seed(const Scenario& scenario, const fs::path& image, std::uint64_t seed, double fault_rate,
                        bool trace) {
  ExploreRun run;
  run.seed = seed;
  const std::unique_ptr<WatchedRun> watched = start(run, scenario, image, exploring_scheduler(seed), trace);
  if (!watched) return run;
  auto& faults = watched->system.platform().faults();
  if (fault_rate > 0) {
    faults.set_random({fault_rate, seed, std::nullopt, {}});
    faults.arm_random(true);
  }
  const std::optional<sim::Step> refusal = expected_refusal(scenario);
  SeededCalls calls(*watched, run, seed, fault_rate, refusal);
  calls.with_faults();
  faults.arm_random(false);
  watched->system.board().faults(0).clear_rules();
  const std::size_t before_tail = watched->stepper.results.size();
  calls.after_faults();
  check_recovery(watched->stepper, before_tail, run.violations, refusal);
  finish(run, *watched);
  if (trace) run.trace = trace_tail(*watched, run);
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
  const std::unique_ptr<WatchedRun> watched = start(run, scenario, image, scheduler, trace);
  if (!watched) return run;
  for (const sim::Step& step : scenario.script) {
    watched->stepper.step(step);
    if (watched->stepper.hang) break;
  }
  run.choice_points = watched->system.platform().scheduler().choice_points();
  finish(run, *watched);
  check_steps(watched->stepper, run.violations);
  if (trace) run.trace = trace_tail(*watched, run);
  return run;
}

BoundedSummary explore_bounded(const Scenario& scenario, const fs::path& image, unsigned bound, std::size_t limit,
                               unsigned jobs) {
  BoundedSummary summary;
  // Each schedule of a level extends one of the previous level's with one later choice point, among those that
  // schedule's own run met: parents in their level's order, and each parent's children by their new point.
  std::vector<std::vector<std::uint64_t>> level = {{}};
  bool runaway = false;
  for (unsigned depth = 0; depth <= bound && !level.empty() && !runaway; ++depth) {
    if (summary.schedules >= limit) {
      summary.complete = false;
      break;
    }
    if (level.size() > limit - summary.schedules) {
      level.resize(limit - summary.schedules);
      summary.complete = false;
    }
    std::vector<std::vector<std::uint64_t>> next;
    SeedRange range;
    range.first = 1;
    range.last = level.size();
    const CampaignRun ran = run_seed_campaign(
        range, jobs,
        [&](std::uint64_t index) {
          const ExploreRun run = explore_schedule(scenario, image, level[index - 1], false);
          SeedReport report;
          report.seed = index;
          report.violations = run.violations;
          report.choice_points = run.choice_points;
          report.stopped = run.stopped;
          return report;
        },
        [&](const SeedReport& report) {
          const std::vector<std::uint64_t>& switches = level[report.seed - 1];
          ++summary.schedules;
          if (switches.empty()) summary.baseline_choice_points = report.choice_points;
          if (!report.violations.empty()) {
            ExploreRun run;
            run.switches = switches;
            run.choice_points = report.choice_points;
            run.stopped = report.stopped;
            run.violations = report.violations;
            summary.failures.push_back(std::move(run));
          }
          // A runaway's choice points are its own loop's: exploring them repeats it.
          if (report.stopped) {
            runaway = true;
            return;
          }
          if (switches.size() < bound) {
            for (std::uint64_t point = switches.empty() ? 0 : switches.back() + 1; point < report.choice_points;
                 ++point) {
              auto child = switches;
              child.push_back(point);
              next.push_back(std::move(child));
            }
          }
        },
        [&] { return runaway; });
    if (!ran.complete) {
      // A worker ended with its schedule unreported (the run crashed the process), said on standard error.
      summary.complete = false;
      summary.worker_failed = true;
      break;
    }
    level = std::move(next);
  }
  return summary;
}

std::string render_violations(const ExploreRun& run) {
  std::string text;
  for (const auto& violation : run.violations) text += "    " + render(violation) + "\n";
  return text;
}

}  // namespace tools
