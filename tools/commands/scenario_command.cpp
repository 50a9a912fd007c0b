// The `scenario` command: a scenario file run and judged (tools/judging/scenario_run.h), its report printed; with
// --bus-vcd, the run's bus drawn as a waveform, opened before the run like run's outputs and committed whole or
// not at all.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "tools/commands/command.h"
#include "tools/commands/command_files.h"
#include "tools/commands/exit_code.h"
#include "tools/files/bus_vcd_output.h"
#include "tools/files/output_file.h"
#include "tools/judging/scenario_run.h"
#include "tools/runs/interruption.h"

namespace tools {
namespace {

// The parsed options feed one function that loads and checks the scenario, runs it, prints the
// report and turns the result into an exit code. Registration hands the command line a callback
// that runs this function later with the driver image. During a run, one string, output_error,
// gathers trouble from the waveform steps and decides whether the file is committed or abandoned.
struct ScenarioOptions {
  std::string file;
  std::string bus_vcd;
};

int run_scenario_file(const ScenarioOptions& options, const std::filesystem::path& image) {
  std::optional<Scenario> scenario = load_scenario_or_say(options.file);
  if (!scenario) return kExitUsage;
  // An empty string means no objection. Checking before the output is opened means a refused
  // scenario never opens the waveform file.
  if (std::string error = check_scenario_files(*scenario, options.bus_vcd); !error.empty()) {
    std::fprintf(stderr, "vy3310sim: %s\n", error.c_str());
    return kExitUsage;
  }
  // Declared before bus_vcd, which is attached to this file, so destruction in reverse order
  // releases the writer first.
  std::unique_ptr<OutputFile> vcd_file;
  std::unique_ptr<BusVcdOutput> bus_vcd;
  std::string output_error;
  ScenarioRunHooks hooks;
  if (!options.bus_vcd.empty()) {
    vcd_file = OutputFile::open(options.bus_vcd, output_error);
    if (!vcd_file) {
      std::fprintf(stderr, "vy3310sim: %s\n", output_error.c_str());
      return kExitUsage;
    }
    // The simulation is reachable only through the hooks, so the writer has to attach here.
    hooks.before_run = [&](sim::Simulation& system) {
      bus_vcd = BusVcdOutput::attach(system, *vcd_file, output_error);
    };
    hooks.after_run = [&](sim::Simulation&) {
      // When attaching returned null, finish is skipped and the message attach left in
      // output_error survives.
      if (bus_vcd) output_error = bus_vcd->finish();
      bus_vcd.reset();
    };
  }
  ScenarioReport report = run_scenario(*scenario, image, true, hooks);
  bus_vcd.reset();
  // A failed commit fills output_error, so the next line abandons the file too.
  if (vcd_file && output_error.empty() && !vcd_file->commit()) output_error = vcd_file->error();
  if (vcd_file && !output_error.empty()) vcd_file->abandon();
  std::fputs(render(report).c_str(), stdout);
  // Interruption outranks an output error, which outranks the verdict: a passing scenario whose
  // waveform could not be written returns kExitUsage, not 0.
  if (report.interrupted != 0) return interrupted_exit_code(report.interrupted);
  if (!output_error.empty()) {
    std::fprintf(stderr, "vy3310sim: %s\n", output_error.c_str());
    return kExitUsage;
  }
  return report.passed() ? 0 : kExitFailure;
}

}  // namespace

Command add_scenario_command(CLI::App& app) {
  // Shared because parsing fills the options after this function has returned, and the callback
  // reads them later still.
  auto options = std::make_shared<ScenarioOptions>();
  CLI::App* command =
      app.add_subcommand("scenario", "Run a scenario file: a scripted run with faults and expectations, PASS or FAIL");
  command->add_option("file", options->file, "Scenario file (TOML); see scenarios/scenario_reference.toml")
      ->required()
      ->check(CLI::ExistingFile);
  command->add_option("--bus-vcd", options->bus_vcd,
                      "Write SCL and SDA as a Value Change Dump (GTKWave, PulseView, sigrok-cli)");
  command->footer("Example: vy3310sim scenario scenarios/power_cycling.toml --bus-vcd bus.vcd");
  return {command, [options](const std::filesystem::path& image) { return run_scenario_file(*options, image); }};
}

}  // namespace tools
