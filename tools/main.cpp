// vy3310sim: the VY3310 driver on a simulated board, from the command line.
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "sim/acpi/process.h"
#include "sim/clx/class_extension.h"
#include "sim/simulation.h"
#include "tools/board_build.h"
#include "tools/board_description.h"
#include "tools/mounting.h"
#include "tools/samples.h"
#include "tools/scenario.h"

namespace {

constexpr const char* kVersion = "vy3310sim 0.1.0";
constexpr int kExitFailure = 1;  // the run found a failure
constexpr int kExitUsage = 2;    // bad usage or input

std::filesystem::path driver_image() {
  if (const char* path = std::getenv("VY3310_IMAGE"); path != nullptr && *path != 0) return path;
  return VY3310_IMAGE_PATH;
}

struct RunOptions {
  std::string board;
  double seconds = 5.0;
  unsigned interval_ms = 100;
  bool virtual_time = false;
  std::uint64_t seed = 0;
  std::string format = "table";
  std::string out, bus_log, debug_log, plot;
};

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
  return static_cast<bool>(file);
}

// Plots X, Y, Z and |B| over time with gnuplot (run directly, no shell), as PNG or SVG by the file's extension.
std::string plot(const std::string& path, const std::vector<tools::SampleView>& samples) {
  std::string extension = std::filesystem::path(path).extension().string();
  if (extension != ".png" && extension != ".svg") return "the plot file must end in .png or .svg";
  auto dir = std::filesystem::temp_directory_path() / fmt::format("vy3310sim-plot-{}", ::getpid());
  std::filesystem::create_directories(dir);
  std::string data;
  for (const auto& s : samples) {
    data += fmt::format("{} {} {} {} {}\n", static_cast<double>(s.timestamp) / sim::kTicksPerSecond, s.x, s.y, s.z,
                        s.magnitude);
  }
  write_file((dir / "samples.dat").string(), data);
  std::string terminal = extension == ".png" ? "pngcairo size 1100,600" : "svg size 1100,600";
  std::string script = fmt::format(
      "set terminal {}\nset output '{}'\nset title 'VY3310 samples'\nset xlabel 'time (s)'\n"
      "set ylabel 'field (uT)'\nset grid\nset key outside right\n"
      "plot '{}' using 1:2 with lines title 'X', '' using 1:3 with lines title 'Y', "
      "'' using 1:4 with lines title 'Z', '' using 1:5 with lines title '|B|'\n",
      terminal, std::filesystem::absolute(path).string(), (dir / "samples.dat").string());
  write_file((dir / "plot.gp").string(), script);
  sim::acpi::ProcessOptions options;
  options.work_dir = dir;
  auto result = sim::acpi::run_process({"gnuplot", (dir / "plot.gp").string()}, options);
  std::filesystem::remove_all(dir);
  if (!result.ran()) return "gnuplot could not be run: " + result.failure;
  if (result.exit_code != 0) return "gnuplot failed: " + result.err;
  return "";
}

int run(const RunOptions& options) {
  tools::BoardDescription board;
  if (!options.board.empty()) {
    tools::BoardFileResult loaded = tools::load_board_file(options.board);
    if (!loaded.board) {
      std::fprintf(stderr, "vy3310sim: %s\n", loaded.error.c_str());
      return kExitUsage;
    }
    board = *loaded.board;
  }
  tools::SampleFormat format = options.format == "csv"     ? tools::SampleFormat::csv
                               : options.format == "jsonl" ? tools::SampleFormat::jsonl
                                                           : tools::SampleFormat::table;
  tools::BuiltBoard built = tools::build_board(board);
  if (!built.error.empty()) {
    std::fprintf(stderr, "vy3310sim: board %s: %s\n", options.board.empty() ? "(built-in)" : options.board.c_str(),
                 built.error.c_str());
    return kExitUsage;
  }
  built.options.platform.scheduler.mode = options.virtual_time ? sim::TimeMode::virtual_time : sim::TimeMode::real_time;
  built.options.platform.scheduler.seed = options.seed;
  built.options.platform.scheduler.explore = options.seed != 0;
  built.options.platform.scheduler.preempt_probability = options.seed != 0 ? 0.05 : 0.0;

  sim::SimulationBuild simulation = sim::Simulation::create(built.options);
  if (!simulation.simulation) {
    std::fprintf(stderr, "vy3310sim: %s\n", simulation.error.c_str());
    return kExitUsage;
  }
  sim::Simulation& system = *simulation.simulation;
  sim::LoadResult load = system.load_shared(driver_image());
  if (!NT_SUCCESS(load.status)) {
    std::fprintf(stderr, "vy3310sim: loading %s: %s\n", driver_image().c_str(), load.error.c_str());
    return kExitFailure;
  }

  const double declination = built.motion.earth.declination_deg();
  const bool live = !options.virtual_time && options.out.empty();
  const bool progress = options.virtual_time && ::isatty(STDERR_FILENO);
  const auto expected = static_cast<std::size_t>(options.seconds * 1000.0 / std::max(1u, options.interval_ms));
  std::fprintf(stderr, "vy3310sim: %s at %s on %04d-%02d-%02d, firmware %s, %s time\n", board.name.c_str(),
               built.place.c_str(), board.year, board.month, board.day, built.firmware_source.c_str(),
               options.virtual_time ? "virtual" : "real");
  if (live) std::fputs(tools::header(format).c_str(), stdout);
  std::size_t seen = 0;
  system.class_extension().set_sample_observer([&](const sim::CollectedSample& sample) {
    ++seen;
    if (live) {
      std::fputs(tools::render(format, tools::view_of(sample, declination)).c_str(), stdout);
      std::fflush(stdout);
    } else if (progress && expected > 0 && seen % std::max<std::size_t>(1, expected / 50) == 0) {
      std::size_t filled = std::min<std::size_t>(40, seen * 40 / expected);
      std::fprintf(stderr, "\r[%s%s] %zu/%zu", std::string(filled, '#').c_str(), std::string(40 - filled, ' ').c_str(),
                   seen, expected);
    }
  });

  sim::DefaultScriptOptions script_options;
  script_options.interval_us = options.interval_ms * 1000;
  script_options.acquisition = static_cast<sim::Ticks>(options.seconds * sim::kTicksPerSecond);
  sim::RunReport report = system.run_script(sim::default_script(script_options));
  system.class_extension().set_sample_observer(nullptr);
  if (progress) std::fputs("\n", stderr);

  std::vector<tools::SampleView> views;
  for (const auto& sample : report.samples) views.push_back(tools::view_of(sample, declination));
  if (!live) {
    std::string text = tools::header(format);
    for (const auto& view : views) text += tools::render(format, view);
    if (options.out.empty()) {
      std::fputs(text.c_str(), stdout);
    } else if (!write_file(options.out, text)) {
      std::fprintf(stderr, "vy3310sim: cannot write %s\n", options.out.c_str());
      return kExitUsage;
    }
  }
  if (!options.bus_log.empty()) {
    std::string text;
    for (const auto& entry : report.bus_log) text += sim::i2c::render_entry(entry) + "\n";
    write_file(options.bus_log, text);
  }
  std::size_t driver_errors = 0;
  std::string debug;
  for (const auto& record : report.debug) {
    debug += fmt::format("{:>12.6f}  {}  {}", static_cast<double>(record.time) / sim::kTicksPerSecond, record.thread,
                         record.text);
    if (!record.text.empty() && record.text.back() != '\n') debug += "\n";
    ++driver_errors;
  }
  if (!options.debug_log.empty()) write_file(options.debug_log, debug);
  std::size_t findings = 0;
  std::string finding_text;
  for (const auto& finding : report.findings) {
    if (finding.severity == sim::Severity::error) ++findings;
    finding_text += "  " + finding.to_string() + "\n";
  }
  if (!options.plot.empty()) {
    if (std::string error = plot(options.plot, views); !error.empty()) {
      std::fprintf(stderr, "vy3310sim: plot: %s\n", error.c_str());
      return kExitUsage;
    }
  }
  tools::Summary summary = tools::summarise(report.samples, static_cast<sim::Ticks>(options.interval_ms) * 10000,
                                            built.motion, driver_errors, findings);
  std::fprintf(stderr, "\n%s", tools::render(summary).c_str());
  if (!finding_text.empty()) std::fprintf(stderr, "findings:\n%s", finding_text.c_str());
  bool steps_ok = true;
  for (const auto& step : report.steps) {
    if (!step.ok) {
      steps_ok = false;
      std::fprintf(stderr, "step %s ended with %#010x\n", sim::call_name(step.call).data(),
                   static_cast<unsigned>(step.status));
    }
  }
  if (!report.error.empty()) std::fprintf(stderr, "vy3310sim: %s\n", report.error.c_str());
  return report.clean() && steps_ok ? 0 : kExitFailure;
}

int mounting(const tools::MountingReport& report, bool json) {
  std::fputs((json ? tools::render_json(report) : tools::render_text(report)).c_str(), stdout);
  if (!report.error.empty()) return kExitUsage;
  return report.acceptable() ? 0 : kExitFailure;
}

int scenario(const std::string& path) {
  tools::ScenarioLoad loaded = tools::load_scenario(path);
  if (!loaded.scenario) {
    std::fprintf(stderr, "vy3310sim: %s\n", loaded.error.c_str());
    return kExitUsage;
  }
  tools::ScenarioReport report = tools::run_scenario(*loaded.scenario, driver_image());
  std::fputs(tools::render(report).c_str(), stdout);
  return report.passed() ? 0 : kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The VY3310 magnetometer driver on a simulated board: run it, script it, check a board's firmware."};
  app.set_version_flag("--version", kVersion);
  app.require_subcommand(1);
  app.footer(
      "Examples:\n"
      "  vy3310sim run                                 live samples from the built-in board for 5 s\n"
      "  vy3310sim run --virtual --seconds 3600 --format csv --out hour.csv\n"
      "  vy3310sim rotm \"0 -1 0\" \"1 0 0\" \"0 0 1\"\n"
      "  vy3310sim firmware scenarios/firmware/rotated.asl --json\n"
      "  vy3310sim scenario scenarios/power_cycling.toml\n"
      "Exit codes: 0 success, 1 the run found a failure, 2 bad usage or input.");

  RunOptions run_options;
  CLI::App* run_command = app.add_subcommand("run", "Load the driver on a board and run the default call sequence");
  run_command->add_option("--board", run_options.board, "Board file (TOML); default: the built-in board")
      ->check(CLI::ExistingFile);
  run_command->add_option("--seconds", run_options.seconds, "Acquisition time")->check(CLI::Range(0.0, 1.0e6));
  run_command->add_option("--interval-ms", run_options.interval_ms, "Polling interval")->check(CLI::Range(1u, 60000u));
  run_command->add_flag("--virtual", run_options.virtual_time, "Virtual time: deterministic, as fast as it goes");
  run_command->add_option("--seed", run_options.seed, "With a seed, the scheduler explores interleavings");
  run_command->add_option("--format", run_options.format, "Sample format")
      ->check(CLI::IsMember({"table", "csv", "jsonl"}));
  run_command->add_option("--out", run_options.out, "Write the samples to a file");
  run_command->add_option("--bus-log", run_options.bus_log, "Write every bus transfer to a file");
  run_command->add_option("--debug-log", run_options.debug_log, "Write what the driver printed to a file");
  run_command->add_option("--plot", run_options.plot, "Plot the samples (.png or .svg)");
  run_command->footer("Example: vy3310sim run --virtual --seconds 60 --plot run.svg");

  std::vector<std::string> rows;
  bool rotm_json = false;
  CLI::App* rotm_command =
      app.add_subcommand("rotm", "Read three mounting-matrix rows as the driver does and judge them");
  rotm_command->add_option("rows", rows, "Three row texts, e.g. \"0 -1 0\" \"1 0 0\" \"0 0 1\"")
      ->required()
      ->expected(3);
  rotm_command->add_flag("--json", rotm_json, "JSON output");
  rotm_command->footer("Example: vy3310sim rotm \"0 -1 0\" \"1 0 0\" \"0 0 1\" --json");

  std::string asl;
  bool firmware_json = false;
  CLI::App* firmware_command =
      app.add_subcommand("firmware", "Evaluate a firmware's ROTM (ASL source) and walk it as the driver does");
  firmware_command->add_option("file", asl, "ASL source file")->required()->check(CLI::ExistingFile);
  firmware_command->add_flag("--json", firmware_json, "JSON output");
  firmware_command->footer("Example: vy3310sim firmware scenarios/firmware/integers.asl");

  std::string scenario_file;
  CLI::App* scenario_command =
      app.add_subcommand("scenario", "Run a scenario file: a scripted run with faults and expectations, PASS or FAIL");
  scenario_command->add_option("file", scenario_file, "Scenario file (TOML); see scenarios/scenario_reference.toml")
      ->required()
      ->check(CLI::ExistingFile);
  scenario_command->footer("Example: vy3310sim scenario scenarios/power_cycling.toml");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    int code = app.exit(error);
    return code == 0 ? 0 : kExitUsage;
  }
  if (*run_command) return run(run_options);
  if (*rotm_command) return mounting(tools::judge_rows(rows), rotm_json);
  if (*firmware_command) return mounting(tools::judge_firmware(asl), firmware_json);
  if (*scenario_command) return scenario(scenario_file);
  return kExitUsage;
}
