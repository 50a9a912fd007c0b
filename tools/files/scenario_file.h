// Scenario files: a scripted run of the driver on a board, with bus and platform faults, and expectations on what
// it delivers (step statuses, sample counts, the driver's messages, the field's magnitude, the verifier's
// findings). A scenario is a small TOML file; scenarios/scenario_reference.toml shows every key. Bad files are
// refused with the first thing wrong in them, as "FILE:LINE: KEY: what is wrong". tools/judging/scenario_run.h
// runs them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sim/clx/script.h"
#include "sim/faults.h"
#include "sim/i2c/faulty_device.h"
#include "tools/files/board_description.h"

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

}  // namespace tools
