// What every command of the tool shares: its place on the command line (the subcommand it registers, with its own
// options) and its work, run once the arguments are parsed; the checks of numbers given as options; and a
// scenario file loaded or refused with the reason said.
#pragma once

#include <CLI/CLI.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tools/files/scenario_file.h"

namespace tools {

struct Command {
  CLI::App* parser = nullptr;  // the subcommand, owned by the tool's parser
  // The command's work with the driver image to load; returns the tool's exit code (tools/commands/exit_code.h).
  std::function<int(const std::filesystem::path& image)> run;
};

// Each command registers itself on the tool's parser, in the order the tool's help lists them.
Command add_run_command(CLI::App& app);
Command add_rotm_command(CLI::App& app);
Command add_firmware_command(CLI::App& app);
Command add_mounting_command(CLI::App& app);
Command add_scenario_command(CLI::App& app);
Command add_explore_command(CLI::App& app);
Command add_merge_command(CLI::App& app);
Command add_faults_command(CLI::App& app);

// The scenario at `path`, or none after its error was printed ("vy3310sim: FILE:LINE: ...").
std::optional<Scenario> load_scenario_or_say(const std::string& path);

// A number within [low, high]: NaN and the infinities are refused, as is anything that is not wholly a number.
CLI::Validator finite_range(double low, double high);

// A whole number from 0 to 2^64 - 1, written in decimal digits only: no sign, nothing past 64 bits.
CLI::Validator unsigned_64();

}  // namespace tools
