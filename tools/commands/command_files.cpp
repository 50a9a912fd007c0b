/*
 * Gathers the outputs and inputs of a command as labelled paths and leaves the comparison to
 * check_outputs_apart, whose message is returned unchanged. board_inputs supplies the part that
 * run, scenario and explore have in common; merge lists its shards instead.
 */
#include "tools/commands/command_files.h"

namespace tools {

std::vector<NamedFile> board_inputs(const std::string& board_file, const BoardDescription& board) {
  std::vector<NamedFile> inputs;
  // A board that came from no file has an empty name here and adds no input.
  if (!board_file.empty()) inputs.push_back({"the board file", board_file});
  if (board.capture) inputs.push_back({"the board's capture", board.capture->string()});
  if (board.firmware_asl) inputs.push_back({"the board's firmware source", board.firmware_asl->string()});
  return inputs;
}

std::string check_run_files(const RunOptions& options, const BoardDescription& board) {
  return check_outputs_apart({{"--out", options.out},
                              {"--bus-log", options.bus_log},
                              {"--debug-log", options.debug_log},
                              {"--plot", options.plot},
                              {"--bus-vcd", options.bus_vcd}},
                             board_inputs(options.board, board));
}

std::string check_scenario_files(const Scenario& scenario, const std::string& bus_vcd) {
  std::vector<NamedFile> inputs = board_inputs(scenario.board_file, scenario.board);
  // Put ahead of the board's files, so the scenario file is the first input in the list.
  inputs.insert(inputs.begin(), {"the scenario file", scenario.file});
  return check_outputs_apart({{"--bus-vcd", bus_vcd}}, inputs);
}

std::string check_explore_files(const Scenario& scenario, const std::optional<std::string>& json) {
  // Without --json there is no output that could overwrite an input, so the list is not built.
  if (!json) return {};
  std::vector<NamedFile> inputs = board_inputs(scenario.board_file, scenario.board);
  inputs.insert(inputs.begin(), {"the scenario file", scenario.file});
  return check_outputs_apart({{"--json", *json}}, inputs);
}

std::string check_merge_files(const std::vector<std::string>& shards, const std::optional<std::string>& json) {
  if (!json) return {};
  std::vector<NamedFile> inputs;
  // Each shard carries the same label; the path tells them apart.
  for (const std::string& shard : shards) inputs.push_back({"a shard's result", shard});
  return check_outputs_apart({{"--json", *json}}, inputs);
}

}  // namespace tools
