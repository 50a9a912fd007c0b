// Scenario runs: a scenario's script played on its board with its faults, judged against its expectations into a
// pass/fail report.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sim/clx/script.h"
#include "sim/clx/script_runner.h"
#include "sim/simulation.h"
#include "tools/files/scenario_file.h"

namespace tools {

// One judged expectation.
struct ScenarioCheck {
  std::string what;  // e.g. "samples = 10"
  bool passed = false;
  std::string observed;  // what the run gave
};

struct ScenarioReport {
  std::string name;
  std::string file;
  std::string error;  // the run could not be made, or the script was refused: a failure with its reason
  std::vector<sim::StepResult> steps;
  std::vector<std::string> step_labels;  // each step's call with its argument, e.g. "power_enable(on)"
  std::string run_problem;  // the run did not complete (a hang or the time limit), with the scheduler's report
  std::vector<ScenarioCheck> checks;

  int interrupted = 0;             // the signal that stopped the script before its end (then the device was torn down)
  std::size_t script_steps = 0;    // how many steps the script has
  std::size_t teardown_steps = 0;  // of `steps`, the last ones: the teardown after an interruption

  bool steps_ok() const;
  bool passed() const;  // no error, the run completed, every step ok and every check passed
};

// What a caller attaches to the run (outputs such as --bus-vcd): called with the loaded simulation right before
// the script runs, and right after it ends (and after the teardown that follows an interruption).
struct ScenarioRunHooks {
  std::function<void(sim::Simulation&)> before_run;
  std::function<void(sim::Simulation&)> after_run;
};

// Builds the board, applies the faults, loads the driver image at `image`, runs the script and judges it. With
// `stop_on_signal`, a SIGINT or SIGTERM ends the script before its next step (in real time also during a step's
// wait), and what the steps run had brought up is torn down as the class extension would, under a deadline.
ScenarioReport run_scenario(const Scenario& scenario, const std::filesystem::path& image, bool stop_on_signal = false,
                            const ScenarioRunHooks& hooks = {});

// What the class extension does to take down what a script's steps so far left up, device by device: stop,
// power off, uninitialize, remove; then unload the driver, unless the script did.
sim::Script teardown_of(const sim::Script& script, const std::vector<sim::StepResult>& done);

// The report as the tool prints it: the steps, the expectations, then "PASS" or "FAIL".
std::string render(const ScenarioReport& report);

}  // namespace tools
