// Scenarios: a scripted run of the driver on a board, with bus and platform faults, and expectations on what it
// delivers (step statuses, sample counts, the driver's messages, the field's magnitude, the verifier's findings),
// judged into a pass/fail report. A scenario is a small TOML file; scenarios/scenario_reference.toml shows every
// key. Bad files are refused with the first thing wrong in them, as "FILE:LINE: KEY: what is wrong".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sim/clx/script_runner.h"
#include "sim/faults.h"
#include "sim/i2c/faulty_device.h"
#include "tools/board_description.h"

namespace tools {

struct MagnitudeExpectation {
  double value = 0.0;      // microtesla
  double tolerance = 0.0;  // microtesla, either side
};

struct Scenario {
  std::string file;  // as given, for the report
  std::string name;
  BoardDescription board;  // the built-in board unless the scenario names a board file
  std::string board_file;  // empty: the built-in board
  bool virtual_time = true;
  std::uint64_t seed = 0;
  sim::Script script;
  std::vector<sim::i2c::FaultRule> bus_faults;  // on the chip in slot 0
  std::vector<sim::FaultRule> platform_faults;

  // Expectations.
  std::optional<std::size_t> samples, samples_min, samples_max;
  std::vector<std::string> messages;     // each must appear in what the driver printed
  std::vector<std::string> no_messages;  // none may appear
  std::optional<MagnitudeExpectation> field_magnitude_ut;
  bool verifier_clean = true;
};

struct ScenarioLoad {
  std::optional<Scenario> scenario;
  std::string error;  // "FILE:LINE: KEY: what is wrong" when there is no scenario
};

ScenarioLoad load_scenario(const std::filesystem::path& path);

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

// A step's call with its argument, as reports show it, e.g. "power_enable(on)", "start_acquisition(100000 us)".
std::string step_label(const sim::Step& step);

// Builds the board, applies the faults, loads the driver image at `image`, runs the script and judges it.
ScenarioReport run_scenario(const Scenario& scenario, const std::filesystem::path& image);

// The report as the tool prints it: the steps, the expectations, then "PASS" or "FAIL".
std::string render(const ScenarioReport& report);

}  // namespace tools
