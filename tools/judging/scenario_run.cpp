// Scenario runs: the script played on the scenario's board with its faults, and the run judged against the
// expectations.
#include "tools/judging/scenario_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "sim/clx/device_lifecycle.h"
#include "sim/simulation.h"
#include "sim/time.h"
#include "tools/runs/interruption.h"
#include "tools/runs/run_start.h"
#include "tools/runs/seeded_scheduler.h"
#include "tools/runs/step_label.h"

namespace tools {
namespace {

std::string status_text(NTSTATUS status) {
  return fmt::format("0x{:08X}", static_cast<std::uint32_t>(status));
}

}  // namespace

// True for an empty list too, so a run that never started passes or fails by its error, not by its
// steps.
bool ScenarioReport::steps_ok() const {
  return std::all_of(steps.begin(), steps.end(), [](const sim::StepResult& step) { return step.ok; });
}

// An interrupted run does not pass even if its checks do, since part of its script was not played.
// A scenario without expectations passes on its steps alone.
bool ScenarioReport::passed() const {
  return interrupted == 0 && error.empty() && run_problem.empty() && steps_ok() &&
         std::all_of(checks.begin(), checks.end(), [](const ScenarioCheck& check) { return check.passed; });
}

// Replays the finished steps, each with the status it returned, through the lifecycle model, which
// then gives the script that takes down what is still up. Results are matched to calls by
// position, so done must begin at the script's first step; calls beyond the results count as not
// made.
sim::Script teardown_of(const sim::Script& script, const std::vector<sim::StepResult>& done) {
  sim::DeviceLifecycles devices;
  for (std::size_t i = 0; i < done.size() && i < script.size(); ++i) devices.advance(script[i], done[i].status);
  return devices.teardown();
}

namespace {

// What the steps run so far brought up, torn down as the class extension would, under a deadline; what the run
// gave then includes the teardown's share.
void tear_down_after_interruption(sim::Simulation& system, const Scenario& scenario, sim::RunReport& run,
                                  ScenarioReport& report) {
  report.interrupted = interruption();
  const sim::Script teardown = teardown_of(scenario.script, run.steps);
  // The signal stays recorded, so the stop request would still answer yes and end the teardown
  // script as well.
  system.script_runner().set_stop_request(nullptr);
  // The deadline lasts as long as this object, that is until the function returns, and so covers
  // the whole teardown. If the driver hangs there, the process still ends, with the exit code of
  // the interruption.
  Deadline deadline(std::chrono::seconds(5), "the driver's teardown", interrupted_exit_code(report.interrupted));
  sim::RunReport after = system.run_script(teardown);
  report.teardown_steps = after.steps.size();
  // Step and label are added together to keep the two lists parallel, as render pairs them by
  // index.
  for (std::size_t i = 0; i < after.steps.size() && i < teardown.size(); ++i) {
    report.steps.push_back(after.steps[i]);
    report.step_labels.push_back("teardown: " + step_label(teardown[i]));
  }
  // What the run gave, with the teardown's share.
  run.samples = std::move(after.samples);
  run.debug = std::move(after.debug);
  run.findings = std::move(after.findings);
  // From here on the outcome is the teardown's, so a hang during teardown is reported as the run's
  // problem.
  run.run = after.run;
}

// The scenario's expectations held against what the run gave.
void judge_expectations(const Scenario& scenario, const sim::RunReport& run, ScenarioReport& report) {
  // Each expectation the scenario sets adds one check with its wording, result and observed value;
  // one left unset adds nothing. All are evaluated, so a failure does not hide later ones.
  const std::size_t samples = run.samples.size();
  if (scenario.samples) {
    report.checks.push_back(
        {fmt::format("samples = {}", *scenario.samples), samples == *scenario.samples, fmt::format("{}", samples)});
  }
  if (scenario.samples_min) {
    report.checks.push_back({fmt::format("samples >= {}", *scenario.samples_min), samples >= *scenario.samples_min,
                             fmt::format("{}", samples)});
  }
  if (scenario.samples_max) {
    report.checks.push_back({fmt::format("samples <= {}", *scenario.samples_max), samples <= *scenario.samples_max,
                             fmt::format("{}", samples)});
  }
  // The text may stand anywhere within a record, but has to lie in a single one: a message split
  // over two debug prints is not found.
  auto printed = [&](const std::string& text) {
    return std::any_of(run.debug.begin(), run.debug.end(),
                       [&](const sim::DebugRecord& record) { return record.text.find(text) != std::string::npos; });
  };
  for (const auto& message : scenario.messages) {
    const bool found = printed(message);
    report.checks.push_back({fmt::format("message \"{}\"", message), found, found ? "printed" : "not printed"});
  }
  for (const auto& message : scenario.no_messages) {
    const bool found = printed(message);
    report.checks.push_back({fmt::format("no message \"{}\"", message), !found, found ? "printed" : "not printed"});
  }
  // This averages the magnitudes, not the vectors. On a turning device, readings of (30, 0, 0) and
  // (-30, 0, 0) average to 30 uT, while the magnitude of their mean vector would be 0. Without
  // samples there is no mean, and the check fails instead of dividing by zero.
  if (scenario.field_magnitude_ut) {
    const auto& want = *scenario.field_magnitude_ut;
    const std::string what = fmt::format("mean |B| = {} +- {} uT", want.value, want.tolerance);
    if (run.samples.empty()) {
      report.checks.push_back({what, false, "no samples"});
    } else {
      double sum = 0.0;
      for (const auto& sample : run.samples) {
        const auto& field = sample.record.Field;
        // Widening one factor makes each product and the sum double precision, so float rounding
        // does not build up over a long run.
        sum += std::sqrt(static_cast<double>(field[0]) * field[0] + static_cast<double>(field[1]) * field[1] +
                         static_cast<double>(field[2]) * field[2]);
      }
      const double mean = sum / static_cast<double>(run.samples.size());
      // The limits belong to the range: with 48 +- 2, a mean of exactly 50 passes.
      report.checks.push_back({what, std::fabs(mean - want.value) <= want.tolerance, fmt::format("{:.3f} uT", mean)});
    }
  }
  // Only findings of error severity fail this check; those of other severities are left out of the
  // observed text too.
  if (scenario.verifier_clean) {
    std::vector<std::string> errors;
    for (const auto& finding : run.findings) {
      if (finding.severity == sim::Severity::error) errors.push_back(finding.to_string());
    }
    std::string observed = errors.empty() ? "no error findings" : fmt::format("{} error findings:", errors.size());
    for (const auto& error : errors) observed += "\n      " + error;
    report.checks.push_back({"verifier clean", errors.empty(), observed});
  }
}

}  // namespace

// Loads the board and driver, plays the script, tears down after an interruption, then judges.
// Failures before or at the start of the script return early with error set and no checks; later
// problems are recorded and the expectations still judged, so the report shows how far the run
// got.
ScenarioReport run_scenario(const Scenario& scenario, const std::filesystem::path& image, bool stop_on_signal,
                            const ScenarioRunHooks& hooks) {
  ScenarioReport report;
  report.name = scenario.name;
  report.file = scenario.file;
  sim::SchedulerOptions scheduler = scheduler_for_seed(scenario.seed);
  scheduler.mode = scenario.virtual_time ? sim::TimeMode::virtual_time : sim::TimeMode::real_time;
  LoadedSimulation loaded = load_simulation(scenario, image, scheduler, CallRecording::off);
  // The board's error is looked at before the general one so that the message can name the board
  // file.
  if (!loaded.built.error.empty()) {
    report.error = fmt::format("board {}: {}", scenario.board_file.empty() ? "(built-in)" : scenario.board_file,
                               loaded.built.error);
    return report;
  }
  if (!loaded.system || !loaded.error.empty()) {
    report.error = loaded.error;
    return report;
  }
  sim::Simulation& system = *loaded.system;
  report.script_steps = scenario.script.size();
  if (stop_on_signal) {
    // Signals are caught before the script starts, so one that arrives early is seen by the stop
    // request and not lost.
    catch_interruptions();
    system.script_runner().set_stop_request([] { return interruption() != 0; });
  }
  if (hooks.before_run) hooks.before_run(system);
  sim::RunReport run = system.run_script(scenario.script);
  // A refused script has played no steps, so neither the after_run hook nor the expectations are
  // reached.
  if (!run.error.empty()) {
    report.error = fmt::format("the script was refused: {}", run.error);
    return report;
  }
  report.steps = run.steps;
  for (std::size_t i = 0; i < run.steps.size() && i < scenario.script.size(); ++i) {
    report.step_labels.push_back(step_label(scenario.script[i]));
  }
  // Teardown is added only when the signal really cut the script short. A signal after the last
  // step leaves a complete run, which is judged as usual with interrupted still 0. After a hang or
  // a time limit no further script is run on the system.
  if (stop_on_signal && interruption() != 0 && run.run.outcome == sim::RunOutcome::completed &&
      run.steps.size() < scenario.script.size()) {
    tear_down_after_interruption(system, scenario, run, report);
  }
  // The hook sees the system after any teardown, and also after a run that did not complete.
  if (hooks.after_run) hooks.after_run(system);
  if (run.run.outcome != sim::RunOutcome::completed) {
    report.run_problem = fmt::format("the run did not complete ({}): {}",
                                     run.run.outcome == sim::RunOutcome::hang ? "hang" : "time limit", run.run.report);
  }
  // This has to follow the teardown, which may add samples, messages and findings that the
  // expectations cover.
  judge_expectations(scenario, run, report);
  return report;
}

std::string render(const ScenarioReport& report) {
  std::string text = fmt::format("scenario: {} ({})\n", report.name, report.file);
  if (!report.steps.empty()) text += "steps:\n";
  for (std::size_t i = 0; i < report.steps.size(); ++i) {
    const sim::StepResult& step = report.steps[i];
    // A step without a label falls back to the name of its call, so the lists may differ in length
    // without reading past the end.
    const std::string label =
        i < report.step_labels.size() ? report.step_labels[i] : std::string(sim::call_name(step.call));
    const std::string expected =
        step.expected ? fmt::format(" (expected {})", status_text(*step.expected)) : std::string();
    text += fmt::format("  {:>10.3f} ms  {:<32} {}  {}{}{}\n",
                        static_cast<double>(step.time) / static_cast<double>(sim::kTicksPerMillisecond), label,
                        status_text(step.status), step.ok ? "ok" : "FAILED", expected,
                        step.note.empty() ? "" : ": " + step.note);
  }
  if (report.interrupted != 0) {
    // The step list includes the teardown's share, which is taken off again: 12 steps of which 4
    // are teardown read as 8 of the script's steps.
    text +=
        fmt::format("interrupted: by {} after {} of {} steps; the device was torn down\n",
                    signal_name(report.interrupted), report.steps.size() - report.teardown_steps, report.script_steps);
  }
  if (!report.run_problem.empty()) text += fmt::format("run: {}\n", report.run_problem);
  if (!report.checks.empty()) text += "expectations:\n";
  for (const auto& check : report.checks) {
    text += fmt::format("  {}  {}: {}\n", check.passed ? "PASS" : "FAIL", check.what, check.observed);
  }
  if (!report.error.empty()) text += fmt::format("error: {}\n", report.error);
  // The last line is the overall result, which can be FAIL with each check passed, for instance
  // after a failed step or an interruption.
  text += report.passed() ? "PASS\n" : "FAIL\n";
  return text;
}

}  // namespace tools
