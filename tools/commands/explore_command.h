// The `explore` command: a scenario's board explored by seeds (a range of seeded runs at a fault rate), in bounded
// mode (every schedule of its script with at most N forced switches) or by replaying one schedule. Each failing run
// is printed with its violations and the command that replays it; a summary line ends the seeded and bounded modes.
// Seeded runs go to worker processes (tools/judging/seed_campaign.h) and print the same for any number of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/files/scenario_file.h"

namespace tools {

struct ExploreCommandOptions {
  std::string scenario;                 // the scenario file, as given (replay lines repeat it)
  std::string seeds = "1..100";         // "A..B" or "A"
  double fault_rate = 0.06;             // seeded mode
  std::optional<unsigned> preemptions;  // bounded mode: at most this many forced switches
  std::optional<std::string> switches;  // replay one schedule: its choice points, e.g. "4,7"
  std::size_t limit = 100000;           // bounded mode: at most this many schedules
  bool trace = false;
  // Worker processes, seeded or bounded mode (none: one for each processor this process may use; 1: this process
  // alone); seeded mode: the slice of the seeds to run ("K/N"), and where to write the result as JSON.
  std::optional<unsigned> jobs;
  std::optional<std::string> shard;
  std::optional<std::string> json;
};

// "A..B" or "A": an inclusive range of seeds; false unless A <= B and both are whole numbers.
bool parse_seeds(const std::string& text, std::uint64_t& first, std::uint64_t& last);

// Explores `scenario` (loaded from options.scenario) with the driver image at `image`, printing to stdout; returns
// the tool's exit code (tools/commands/exit_code.h).
int explore_command(const ExploreCommandOptions& options, const Scenario& scenario, const std::filesystem::path& image);

// The `merge` command: the JSON results of a seeded campaign's shards (explore --shard K/N --json FILE) added up into
// the report the whole range prints, and into one JSON result if `json` is given.
int merge_command(const std::vector<std::string>& files, const std::optional<std::string>& json);

}  // namespace tools
