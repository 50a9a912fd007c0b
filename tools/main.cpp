// vy3310sim: the VY3310 driver on a simulated board, from the command line.
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "sim/acpi/process.h"
#include "sim/clx/class_extension.h"
#include "sim/clx/script.h"
#include "sim/simulation.h"
#include "tools/board_build.h"
#include "tools/board_description.h"
#include "tools/exploration.h"
#include "tools/fault_sweep.h"
#include "tools/mounting.h"
#include "tools/run_summary.h"
#include "tools/sample_format.h"
#include "tools/scenario_file.h"
#include "tools/scenario_run.h"
#include "tools/seeded_scheduler.h"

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
  built.options.platform.scheduler = tools::scheduler_for_seed(options.seed);
  built.options.platform.scheduler.mode = options.virtual_time ? sim::TimeMode::virtual_time : sim::TimeMode::real_time;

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

struct ExploreCommand {
  std::string scenario;
  std::string seeds = "1..100";
  double fault_rate = 0.06;
  std::optional<unsigned> preemptions;
  std::optional<std::string> switches;
  std::size_t limit = 100000;
  bool trace = false;
};

// "A..B" or "A": an inclusive range of seeds.
bool parse_seeds(const std::string& text, std::uint64_t& first, std::uint64_t& last) {
  auto number = [](std::string_view part, std::uint64_t& value) {
    if (part.empty()) return false;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    return error == std::errc{} && end == part.data() + part.size();
  };
  const std::size_t dots = text.find("..");
  if (dots == std::string::npos) {
    if (!number(text, first)) return false;
    last = first;
    return true;
  }
  return number(std::string_view(text).substr(0, dots), first) &&
         number(std::string_view(text).substr(dots + 2), last) && first <= last;
}

std::optional<tools::Scenario> load_scenario_or_say(const std::string& path) {
  tools::ScenarioLoad loaded = tools::load_scenario(path);
  if (!loaded.scenario) std::fprintf(stderr, "vy3310sim: %s\n", loaded.error.c_str());
  return loaded.scenario;
}

int explore(const ExploreCommand& options) {
  std::optional<tools::Scenario> scenario = load_scenario_or_say(options.scenario);
  if (!scenario) return kExitUsage;
  if (options.switches) {
    std::vector<std::uint64_t> points;
    std::string_view rest = *options.switches;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::uint64_t point = 0;
      const std::string_view part = rest.substr(0, comma);
      auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), point);
      if (error != std::errc{} || end != part.data() + part.size()) {
        std::fprintf(stderr, "vy3310sim: --switches takes choice points like 4,7, not \"%s\"\n",
                     options.switches->c_str());
        return kExitUsage;
      }
      points.push_back(point);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    std::sort(points.begin(), points.end());
    tools::ExploreRun run = tools::explore_schedule(*scenario, driver_image(), points, options.trace);
    std::fputs(fmt::format("{}schedule [{}]: {} violations\n{}", run.trace, *options.switches, run.violations.size(),
                           tools::render_violations(run))
                   .c_str(),
               stdout);
    return run.violations.empty() ? 0 : kExitFailure;
  }
  if (options.preemptions) {
    tools::BoundedSummary summary =
        tools::explore_bounded(*scenario, driver_image(), *options.preemptions, options.limit);
    for (const auto& run : summary.failures) {
      std::string switches;
      for (auto point : run.switches) switches += fmt::format("{}{}", switches.empty() ? "" : ",", point);
      std::fputs(
          fmt::format("schedule [{}]: {} violations\n{}    replay: vy3310sim explore --scenario {} --switches {} "
                      "--trace\n",
                      switches, run.violations.size(), tools::render_violations(run), options.scenario,
                      switches.empty() ? "\"\"" : switches)
              .c_str(),
          stdout);
    }
    std::fputs(
        fmt::format("{}: bounded preemption, at most {} forced switches: {} schedules{} ({} choice points "
                    "without a switch), {} with violations\n",
                    options.scenario, *options.preemptions, summary.schedules,
                    summary.complete ? ", all of them" : fmt::format(", stopped at the limit of {}", options.limit),
                    summary.baseline_choice_points, summary.failures.size())
            .c_str(),
        stdout);
    return summary.failures.empty() ? 0 : kExitFailure;
  }
  std::uint64_t first = 0, last = 0;
  if (!parse_seeds(options.seeds, first, last)) {
    std::fprintf(stderr, "vy3310sim: --seeds takes A..B or A (A <= B), not \"%s\"\n", options.seeds.c_str());
    return kExitUsage;
  }
  std::size_t runs = 0, failing = 0, violations = 0, steps = 0, samples = 0, bursts = 0, live = 0;
  std::uint64_t faults = 0;
  for (std::uint64_t seed = first;; ++seed) {
    tools::ExploreRun run = tools::explore_seed(*scenario, driver_image(), seed, options.fault_rate, options.trace);
    ++runs;
    steps += run.steps;
    samples += run.samples;
    faults += run.platform_faults;
    bursts += run.bus_bursts;
    live += run.liveness_checked ? 1 : 0;
    if (options.trace) std::fputs(fmt::format("seed {}\n{}", seed, run.trace).c_str(), stdout);
    if (!run.violations.empty()) {
      ++failing;
      violations += run.violations.size();
      std::fputs(fmt::format("seed {}: {} violations\n{}    replay: vy3310sim explore --scenario {} --seeds {}..{} "
                             "--fault-rate {} --trace\n",
                             seed, run.violations.size(), tools::render_violations(run), options.scenario, seed, seed,
                             options.fault_rate)
                     .c_str(),
                 stdout);
    }
    if (seed == last) break;
  }
  std::fputs(fmt::format("{}: seeds {}..{}, fault rate {}: {} runs, {} class-extension calls, {} samples, {} platform "
                         "faults and {} bus fault bursts injected, liveness checked on {} seeds; {} violations in {} "
                         "runs\n",
                         options.scenario, first, last, options.fault_rate, runs, steps, samples, faults, bursts, live,
                         violations, failing)
                 .c_str(),
             stdout);
  return failing == 0 ? 0 : kExitFailure;
}

int fault_sweep(const std::string& path) {
  std::optional<tools::Scenario> scenario = load_scenario_or_say(path);
  if (!scenario) return kExitUsage;
  tools::SweepReport report = tools::sweep_faults(*scenario, driver_image());
  std::fputs(tools::render(report).c_str(), stdout);
  if (!report.error.empty()) return kExitFailure;
  return report.failed() == 0 ? 0 : kExitFailure;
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

  ExploreCommand explore_options;
  CLI::App* explore_command = app.add_subcommand(
      "explore",
      "Run many seeded variations of a scenario's board (or every schedule of its script) and check invariants");
  explore_command->add_option("--scenario", explore_options.scenario, "Scenario file (TOML): its board and faults")
      ->required()
      ->check(CLI::ExistingFile);
  explore_command->add_option("--seeds", explore_options.seeds, "Seeds to run, A..B or A")->capture_default_str();
  explore_command
      ->add_option("--fault-rate", explore_options.fault_rate,
                   "Chance that each fallible platform call fails, with bursts of bus faults (0: no faults)")
      ->check(CLI::Range(0.0, 1.0))
      ->capture_default_str();
  explore_command
      ->add_option("--preemptions", explore_options.preemptions,
                   "Bounded mode: every schedule of the scenario's own script with at most N forced switches")
      ->check(CLI::Range(0u, 4u));
  explore_command->add_option("--switches", explore_options.switches,
                              "Bounded mode: replay one schedule, the choice points where it switches (e.g. 4,7)");
  explore_command->add_option("--limit", explore_options.limit, "Bounded mode: stop after this many schedules")
      ->capture_default_str();
  explore_command->add_flag("--trace", explore_options.trace, "Print each run in full (steps, faults, messages)");
  explore_command->footer(
      "Examples:\n"
      "  vy3310sim explore --scenario scenarios/default_run.toml --seeds 1..500 --fault-rate 0.06\n"
      "  vy3310sim explore --scenario scenarios/races/power_down_at_grid.toml --preemptions 2");

  std::string faults_file;
  CLI::App* faults_command = app.add_subcommand(
      "faults", "Fail each fallible platform call site of a scenario's script once, and check every run");
  faults_command->add_option("file", faults_file, "Scenario file (TOML)")->required()->check(CLI::ExistingFile);
  faults_command->footer("Example: vy3310sim faults scenarios/default_run.toml");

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
  if (*explore_command) return explore(explore_options);
  if (*faults_command) return fault_sweep(faults_file);
  return kExitUsage;
}
