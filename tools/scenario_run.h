// Scenario runs: a scenario's script played on its board with its faults, judged against its expectations into a
// pass/fail report.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "sim/clx/script_runner.h"
#include "tools/scenario_file.h"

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

  bool steps_ok() const;
  bool passed() const;  // no error, the run completed, every step ok and every check passed
};

// Builds the board, applies the faults, loads the driver image at `image`, runs the script and judges it.
ScenarioReport run_scenario(const Scenario& scenario, const std::filesystem::path& image);

// The report as the tool prints it: the steps, the expectations, then "PASS" or "FAIL".
std::string render(const ScenarioReport& report);

}  // namespace tools
