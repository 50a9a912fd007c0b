// The `faults` command: each fallible platform call site of a scenario's script failed once, every run judged
// (tools/judging/fault_sweep.h).
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "tools/commands/command.h"
#include "tools/commands/exit_code.h"
#include "tools/judging/fault_sweep.h"

namespace tools {
namespace {

// Loads the scenario, sweeps it with the driver image and prints the rendered report; a file that
// does not load gives kExitUsage, while a sweep error or a nonzero failed() count gives
// kExitFailure.
int sweep_scenario_faults(const std::string& file, const std::filesystem::path& image) {
  std::optional<Scenario> scenario = load_scenario_or_say(file);
  if (!scenario) return kExitUsage;
  SweepReport report = sweep_faults(*scenario, image);
  std::fputs(render(report).c_str(), stdout);
  // Tested apart from failed(), so a report carrying an error is a failure even when its count is
  // 0.
  if (!report.error.empty()) return kExitFailure;
  return report.failed() == 0 ? 0 : kExitFailure;
}

}  // namespace

Command add_faults_command(CLI::App& app) {
  // Shared with the callback, because parsing fills the string only after this function has
  // returned.
  auto file = std::make_shared<std::string>();
  CLI::App* command = app.add_subcommand(
      "faults", "Fail each fallible platform call site of a scenario's script once, and check every run");
  command->add_option("file", *file, "Scenario file (TOML)")->required()->check(CLI::ExistingFile);
  command->footer("Example: vy3310sim faults scenarios/default_run.toml");
  return {command, [file](const std::filesystem::path& image) { return sweep_scenario_faults(*file, image); }};
}

}  // namespace tools
