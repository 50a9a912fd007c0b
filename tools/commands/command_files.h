// The files each command reads and writes, checked against each other before any work: an output never names the
// same file as another output or as one of the command's inputs (tools/files/output_file.h, check_outputs_apart).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/commands/run_command.h"
#include "tools/files/board_description.h"
#include "tools/files/output_file.h"
#include "tools/files/scenario_file.h"

namespace tools {

// The inputs a board brings: its board file, the capture and the firmware source it names.
std::vector<NamedFile> board_inputs(const std::string& board_file, const BoardDescription& board);

// `run`: --out, --bus-log, --debug-log, --plot and --bus-vcd against each other and the board's files.
std::string check_run_files(const RunOptions& options, const BoardDescription& board);
// `scenario --bus-vcd`: against the scenario file and its board's files.
std::string check_scenario_files(const Scenario& scenario, const std::string& bus_vcd);
// `explore --json` against the scenario's files; `merge --json` against the shards it reads.
std::string check_explore_files(const Scenario& scenario, const std::optional<std::string>& json);
std::string check_merge_files(const std::vector<std::string>& shards, const std::optional<std::string>& json);

}  // namespace tools
