#include "tools/judging/fault_sweep.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "sim/simulation.h"
#include "tools/judging/invariants.h"
#include "tools/runs/class_extension_stepper.h"
#include "tools/runs/run_start.h"
#include "tools/runs/step_label.h"

namespace tools {

namespace fs = std::filesystem;
using sim::Ticks;

std::size_t SweepReport::failed() const {
  return static_cast<std::size_t>(
      std::count_if(cases.begin(), cases.end(), [](const SweepCase& c) { return !c.violations.empty(); }));
}

namespace {

// A fallible call of the run without faults: its service, the driver's call site, what was going on, and its
// number among the calls of its service.
struct FallibleCall {
  sim::Service service;
  std::string site, phase;
  std::uint64_t call;
};

// Runs the scenario's script once without faults, counts its fallible calls (and their sites) by service into
// `report`, and returns every one of them that did not fail; false when the scenario could not run.
bool list_fallible_calls(const Scenario& scenario, const fs::path& image, SweepReport& report,
                         std::vector<FallibleCall>& calls) {
  LoadedSimulation loaded = load_simulation(scenario, image, {}, CallRecording::from_load);
  if (!loaded.system || !loaded.error.empty()) {
    report.error = loaded.error;
    return false;
  }
  auto& faults = loaded.system->platform().faults();
  ClassExtensionStepper stepper(*loaded.system, false);
  run_legally(stepper, scenario.script);
  loaded.system->check_teardown();
  // A runaway makes fallible calls without end: there is nothing to sweep.
  if (const std::string reason = loaded.system->platform().scheduler().stop_reason(); !reason.empty()) {
    report.error = "the run without faults was stopped: " + reason;
    return false;
  }
  for (const auto& call : faults.call_records()) {
    ++report.fallible_calls;
    ++report.calls_by_service[static_cast<std::size_t>(call.service)];
    const std::string where = call.site.to_string();
    const bool known = std::any_of(calls.begin(), calls.end(), [&](const FallibleCall& s) {
      return s.service == call.service && s.site == where && s.phase == call.phase;
    });
    if (call.failed) continue;
    if (!known) ++report.sites_by_service[static_cast<std::size_t>(call.service)];
    calls.push_back({call.service, where, call.phase, call.call});
  }
  return true;
}

// What a run with one call failed showed of the failure: the first call that failed (or the driver's entry),
// and the driver's first message from the failure on.
struct Visible {
  std::optional<Ticks> injected_at;  // when the call was failed, if it was made
  std::string failed_step;
  std::string message;
  bool nothing() const { return failed_step.empty() && message.empty(); }
};

Visible what_showed(WatchedRun& watched) {
  Visible visible;
  for (const auto& call : watched.system.platform().faults().call_records()) {
    if (call.failed) visible.injected_at = call.time;
  }
  const NTSTATUS load_status = watched.loaded.load_status;
  if (!NT_SUCCESS(load_status)) {
    visible.failed_step = fmt::format("DriverEntry returned {:#010x}", static_cast<std::uint32_t>(load_status));
  }
  const ClassExtensionStepper& stepper = watched.stepper;
  for (std::size_t i = 0; i < stepper.results.size() && visible.failed_step.empty(); ++i) {
    if (!NT_SUCCESS(stepper.results[i].status)) {
      visible.failed_step = fmt::format("{} returned {:#010x}", step_label(stepper.script[i]),
                                        static_cast<std::uint32_t>(stepper.results[i].status));
      break;
    }
  }
  for (const auto& record : watched.system.platform().debug_records()) {
    // Only the driver's error messages are printed.
    if (!visible.injected_at || record.time >= *visible.injected_at) {
      visible.message = record.text;
      while (!visible.message.empty() && visible.message.back() == '\n') visible.message.pop_back();
      break;
    }
  }
  return visible;
}

// One run of the script with `failed`'s call failed, judged.
SweepCase run_with_failure(const Scenario& scenario, const fs::path& image, const FallibleCall& failed) {
  SweepCase c;
  c.service = failed.service;
  c.site = failed.site;
  c.phase = failed.phase;
  c.call = failed.call;
  c.injected = sim::default_failure(failed.service);
  WatchedRunStart started = start_watched_run(scenario, image, {}, false, [&](sim::Simulation& system) {
    system.platform().faults().fail_call(failed.service, failed.call);
  });
  if (!started.run) {
    c.violations.push_back({"setup", 0, started.error});
    return c;
  }
  WatchedRun& watched = *started.run;
  // A failure while the driver loads fails its entry; the platform is then checked as it is left.
  if (NT_SUCCESS(watched.loaded.load_status)) run_legally(watched.stepper, scenario.script);
  judge_run(watched.system, watched.monitor, watched.stepper, c.violations);
  const Visible visible = what_showed(watched);
  c.outcome = visible.nothing() ? "no failure visible"
                                : fmt::format("{}{}{}", visible.failed_step,
                                              !visible.failed_step.empty() && !visible.message.empty() ? "; " : "",
                                              visible.message.empty() ? "" : "\"" + visible.message + "\"");
  if (visible.nothing()) {
    if (failed.service == sim::Service::delay) {
      c.absorbed = true;
    } else {
      c.violations.push_back({"silent failure", visible.injected_at.value_or(0),
                              "the failure neither failed a call nor made the driver print an error"});
    }
  }
  return c;
}

}  // namespace

SweepReport sweep_faults(const Scenario& scenario, const fs::path& image) {
  SweepReport report;
  report.file = scenario.file;
  std::vector<FallibleCall> calls;
  if (!list_fallible_calls(scenario, image, report, calls)) return report;
  for (const FallibleCall& call : calls) report.cases.push_back(run_with_failure(scenario, image, call));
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
        text += "        " + render(violation) + "\n";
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

}  // namespace tools
