// vy3310sim: the VY3310 driver on a simulated board, from the command line. This file defines the commands and
// their options; each command's work is in its own file (tools/run_command.h, tools/scenario_run.h,
// tools/explore_command.h, tools/fault_sweep.h, tools/mounting.h).
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/bus_vcd_output.h"
#include "tools/command_files.h"
#include "tools/driver_image.h"
#include "tools/exit_code.h"
#include "tools/explore_command.h"
#include "tools/fault_sweep.h"
#include "tools/interruption.h"
#include "tools/mounting.h"
#include "tools/mounting_fit.h"
#include "tools/output_file.h"
#include "tools/run_command.h"
#include "tools/scenario_file.h"
#include "tools/scenario_run.h"

namespace {

using tools::kExitFailure;
using tools::kExitUsage;

constexpr const char* kVersion = "vy3310sim 0.1.0";

// Hands back a usable path or ends the process with the usage code, so callers pass the result
// straight on without testing it. It is called only by the commands that load the driver; rotm,
// firmware, mounting and merge work without an image.
std::filesystem::path driver_image() {
  tools::DriverImage image = tools::find_driver_image();
  if (image.path.empty()) {
    std::fprintf(stderr, "vy3310sim: %s\n", image.error.c_str());
    std::exit(kExitUsage);
  }
  return image.path;
}

// On failure the message is already on standard error when the empty optional comes back, so a
// caller only has to return kExitUsage and must not report the error again.
std::optional<tools::Scenario> load_scenario_or_say(const std::string& path) {
  tools::ScenarioLoad loaded = tools::load_scenario(path);
  if (!loaded.scenario) std::fprintf(stderr, "vy3310sim: %s\n", loaded.error.c_str());
  return loaded.scenario;
}

// Shared end of the rotm and firmware commands, which both produce a MountingReport. The exit code
// separates input that could not be judged (kExitUsage) from a matrix that was judged and refused
// (kExitFailure).
int mounting(const tools::MountingReport& report, bool json) {
  // An error is a message for the user (standard error), except in JSON, where it is the document's "error".
  if (!report.error.empty() && !json) {
    std::fprintf(stderr, "vy3310sim: %s\n", report.error.c_str());
    return kExitUsage;
  }
  std::fputs((json ? tools::render_json(report) : tools::render_text(report)).c_str(), stdout);
  // Only the JSON form gets here with an error: the document has been printed with the error in
  // it, and the exit code must still say that the input was bad.
  if (!report.error.empty()) return kExitUsage;
  return report.acceptable() ? 0 : kExitFailure;
}

// Runs one scenario and settles its outcome in a fixed order: bad input or an output that cannot
// be opened stops it before the run; afterwards an interruption outranks a lost VCD file, which
// outranks the scenario's own pass or fail.
int scenario(const std::string& path, const std::string& bus_vcd_path) {
  std::optional<tools::Scenario> scenario = load_scenario_or_say(path);
  if (!scenario) return kExitUsage;
  // Done before the output is opened, so a refused combination of files returns with no output
  // started.
  if (std::string error = tools::check_scenario_files(*scenario, bus_vcd_path); !error.empty()) {
    std::fprintf(stderr, "vy3310sim: %s\n", error.c_str());
    return kExitUsage;
  }
  // --bus-vcd: opened before the run, like run's outputs; committed whole or not at all.
  std::unique_ptr<tools::OutputFile> vcd_file;
  // Declared after vcd_file, which it is attached to: locals are destroyed in reverse order, so
  // the writer goes before the file under it on every return path.
  std::unique_ptr<tools::BusVcdOutput> bus_vcd;
  std::string output_error;
  // Without --bus-vcd both hooks stay unset and the run goes ahead with nothing attached.
  tools::ScenarioRunHooks hooks;
  if (!bus_vcd_path.empty()) {
    vcd_file = tools::OutputFile::open(bus_vcd_path, output_error);
    if (!vcd_file) {
      std::fprintf(stderr, "vy3310sim: %s\n", output_error.c_str());
      return kExitUsage;
    }
    // Both hooks capture this function's locals by reference. That holds because run_scenario is
    // called, and returns, while those locals are alive; hooks kept for longer would dangle.
    hooks.before_run = [&](sim::Simulation& system) {
      bus_vcd = tools::BusVcdOutput::attach(system, *vcd_file, output_error);
    };
    hooks.after_run = [&](sim::Simulation&) {
      // The result of finish replaces output_error, an empty one meaning success. The test on
      // bus_vcd matters: if attach gave no writer, the message it left in output_error must not be
      // overwritten.
      if (bus_vcd) output_error = bus_vcd->finish();
      // Released here, while the simulation it was attached to still exists, and not left for the
      // end of the function.
      bus_vcd.reset();
    };
  }
  tools::ScenarioReport report = tools::run_scenario(*scenario, driver_image(), true, hooks);
  // Does nothing after a normal run, where the hook has already released the writer. It covers a
  // run that came back without calling after_run, so that no writer is attached when the file is
  // committed or abandoned.
  bus_vcd.reset();
  // Commit is tried only if no step before it failed. A failed commit puts its own message in
  // output_error, which leads the next statement to abandon the file, so these two statements must
  // stay in this order.
  if (vcd_file && output_error.empty() && !vcd_file->commit()) output_error = vcd_file->error();
  if (vcd_file && !output_error.empty()) vcd_file->abandon();
  // The report is printed even when the VCD file was lost: the scenario's result is still worth
  // having, and the exit code tells of the output error.
  std::fputs(tools::render(report).c_str(), stdout);
  if (report.interrupted != 0) return tools::interrupted_exit_code(report.interrupted);
  if (!output_error.empty()) {
    std::fprintf(stderr, "vy3310sim: %s\n", output_error.c_str());
    return kExitUsage;
  }
  return report.passed() ? 0 : kExitFailure;
}

// Fits the mounting from a recorded run and compares it with the firmware of the board. The board
// is loaded first, so a bad board file is reported before the run file is read.
int mounting_check(const std::string& run, const std::string& board_file, bool json) {
  tools::BoardDescription board;
  if (!board_file.empty()) {
    tools::BoardFileResult loaded = tools::load_board_file(board_file);
    if (!loaded.board) {
      std::fprintf(stderr, "vy3310sim: %s\n", loaded.error.c_str());
      return kExitUsage;
    }
    board = *loaded.board;
  }
  const tools::RunFile samples = tools::read_run_file(run);
  tools::MountingFit fit;
  if (samples.error.empty()) {
    fit = tools::fit_mounting(board, samples.samples);
  } else {
    // A run file that could not be read is passed on as a fit error, so both kinds of failure
    // share the rendering and the exit code below.
    fit.error = samples.error;
  }
  const std::string text =
      json ? tools::render_json(fit) : tools::render_text(fit, run, board_file.empty() ? board.name : board_file);
  // Errors go to standard error in both formats here, JSON included, unlike in mounting(), which
  // prints a JSON error document on standard output.
  std::fputs(text.c_str(), fit.error.empty() ? stdout : stderr);
  if (!fit.error.empty()) return kExitUsage;
  return fit.firmware_right ? 0 : kExitFailure;
}

int explore(const tools::ExploreCommandOptions& options) {
  std::optional<tools::Scenario> scenario = load_scenario_or_say(options.scenario);
  if (!scenario) return kExitUsage;
  // Takes the --json path along with the scenario, so that a bad output path is refused before the
  // driver image is looked up or a run begins.
  if (std::string error = tools::check_explore_files(*scenario, options.json); !error.empty()) {
    std::fprintf(stderr, "vy3310sim: %s\n", error.c_str());
    return kExitUsage;
  }
  return tools::explore_command(options, *scenario, driver_image());
}

// Prints the report whatever came of the sweep. An error inside the sweep gives kExitFailure, not
// kExitUsage, because the scenario itself had loaded; otherwise a single failed run is enough for
// a failure.
int fault_sweep(const std::string& path) {
  std::optional<tools::Scenario> scenario = load_scenario_or_say(path);
  if (!scenario) return kExitUsage;
  tools::SweepReport report = tools::sweep_faults(*scenario, driver_image());
  std::fputs(tools::render(report).c_str(), stdout);
  if (!report.error.empty()) return kExitFailure;
  return report.failed() == 0 ? 0 : kExitFailure;
}

// A number within [low, high]: NaN and the infinities are refused, as is anything that is not wholly a number.
CLI::Validator finite_range(double low, double high) {
  // CLI11 takes an empty string from a validator as acceptance and anything else as the message to
  // show. The text is passed by reference and could be rewritten, but this validator only reads
  // it.
  return CLI::Validator(
      [low, high](std::string& text) -> std::string {
        char* end = nullptr;
        // strtod sets errno on a range error but does not clear it on success, so an old ERANGE
        // would make a good number look out of range.
        errno = 0;
        const double value = std::strtod(text.c_str(), &end);
        // Requires the conversion to use the whole text: "5s" stops at the "s" and "abc" converts
        // nothing, so both are refused. "nan" and "inf" are numbers to strtod and pass this test,
        // to be caught by the next one.
        if (text.empty() || end == text.c_str() || *end != 0) return "not a number: " + text;
        if (!std::isfinite(value) || errno == ERANGE) return "not a finite number: " + text;
        // Both ends are allowed: with [0, 1], "1" passes and "1.01" does not. NaN must be gone by
        // now, since both comparisons are false for it and it would be accepted.
        if (value < low || value > high) {
          return fmt::format("{} is not between {} and {}", text, low, high);
        }
        return {};
      },
      fmt::format("NUMBER in [{} - {}]", low, high));
}

// A whole number from 0 to 2^64 - 1, written in decimal digits only: no sign, nothing past 64 bits.
CLI::Validator unsigned_64() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        std::uint64_t value = 0;
        const char* end = text.data() + text.size();
        // Only the error code and the stopping point are used; the parsed value is dropped, and
        // CLI11 converts the text again for the option's variable.
        auto [stop, error] = std::from_chars(text.data(), end, value);
        // Tested before the result of from_chars is looked at, so "-1", "1.5", " 7" and an empty
        // text all get this message, whatever from_chars made of them.
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
          return "not a whole number from 0 to 18446744073709551615: " + text;
        }
        // Digits alone can still be too many: 18446744073709551615 fits, while
        // 18446744073709551616 passes the digit test and is refused here.
        if (error == std::errc::result_out_of_range) return "more than 64 bits: " + text;
        if (error != std::errc() || stop != end) return "not a whole number: " + text;
        return {};
      },
      "UINT64");
}

// Standard output, checked once everything is written: output lost on the way (a full disk, /dev/full) is an
// error of the run, never a silent success.
int with_output_checked(int code) {
  // The flush brings out a failure still hidden in the buffer; ferror catches one from an earlier
  // write, which a later flush that succeeds would not show.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    // EIO stands in when errno is zero, so that the message does not name success as the cause.
    std::fprintf(stderr, "vy3310sim: writing standard output: %s; the output is incomplete\n",
                 std::strerror(errno != 0 ? errno : EIO));
    // Both 0 and kExitUsage become kExitFailure, so lost output is not taken for success or for
    // bad input. Other codes, such as that of an interruption, say more and are kept.
    return code == 0 || code == kExitUsage ? kExitFailure : code;
  }
  return code;
}

}  // namespace

// Declares the subcommands, parses, then dispatches to the one that was given. The options are
// bound by reference to locals of main, so these must live until parsing is done, and their values
// are final only after it.
int main(int argc, char** argv) {
  // A file-size limit (ulimit -f) makes a write fail with EFBIG, reported like any write error, instead of
  // ending the program with nothing said.
  std::signal(SIGXFSZ, SIG_IGN);
  // A reader that goes away (| head, a FIFO's reader quitting) makes a write fail with EPIPE, a write error like
  // any other: the run stops, tears the device down and says what was lost.
  std::signal(SIGPIPE, SIG_IGN);
  CLI::App app{"The VY3310 magnetometer driver on a simulated board: run it, script it, check a board's firmware."};
  app.set_version_flag("--version", kVersion);
  // Exactly one subcommand must be given, which is why the dispatch at the end can test them one
  // after another and return at the first match.
  app.require_subcommand(1);
  app.footer(
      "Examples:\n"
      "  vy3310sim run                                 live samples from the built-in board for 5 s\n"
      "  vy3310sim run --virtual --seconds 3600 --format csv --out hour.csv\n"
      "  vy3310sim rotm \"0 -1 0\" \"1 0 0\" \"0 0 1\"\n"
      "  vy3310sim firmware scenarios/firmware/rotated.asl --json\n"
      "  vy3310sim scenario scenarios/power_cycling.toml\n"
      "  vy3310sim run --virtual --seconds 0.5 --bus-vcd bus.vcd\n"
      "  vy3310sim mounting run.csv --board board.toml\n"
      "Exit codes: 0 success, 1 the run found a failure, 2 bad usage or input.\n"
      "Output files: written under a hidden temporary name and put in place when complete; no two outputs, and no\n"
      "output and input, may be one file. A symbolic link is written through (the file it names is replaced, the\n"
      "link stays); a replaced file keeps its permissions, but gets a new inode: its other hard links keep the old\n"
      "contents. Devices, pipes and /dev/stdout are written directly.\n"
      "Driver image: the vy3310.so beside the tool (or ../driver/vy3310.so in a build tree); VY3310_IMAGE=PATH\n"
      "overrides it.");

  // Fields keep the values they hold here when their option is not given, so the defaults of a run
  // are those of RunOptions.
  tools::RunOptions run_options;
  CLI::App* run_command = app.add_subcommand("run", "Load the driver on a board and run the default call sequence");
  // ExistingFile is tested while parsing, so a missing board file ends as a usage error before the
  // driver image is looked up.
  run_command->add_option("--board", run_options.board, "Board file (TOML); default: the built-in board")
      ->check(CLI::ExistingFile);
  run_command->add_option("--seconds", run_options.seconds, "Acquisition time")->check(finite_range(0.0, 1.0e6));
  run_command->add_option("--interval-ms", run_options.interval_ms, "Polling interval")->check(CLI::Range(1u, 60000u));
  run_command->add_flag("--virtual", run_options.virtual_time, "Virtual time: deterministic, as fast as it goes");
  run_command->add_option("--seed", run_options.seed, "With a seed, the scheduler explores interleavings")
      ->check(unsigned_64());
  run_command
      ->add_option("--format", run_options.format,
                   "Sample format; default: from --out's extension (.csv, .jsonl), else table")
      ->check(CLI::IsMember({"table", "csv", "jsonl"}));
  run_command->add_option("--out", run_options.out, "Write the samples to a file");
  run_command->add_option("--bus-log", run_options.bus_log, "Write every bus transfer to a file");
  run_command->add_option("--debug-log", run_options.debug_log, "Write what the driver printed to a file");
  run_command->add_option("--plot", run_options.plot, "Plot the samples (.png or .svg)");
  run_command->add_option("--bus-vcd", run_options.bus_vcd,
                          "Write SCL and SDA as a Value Change Dump (GTKWave, PulseView, sigrok-cli)");
  run_command->footer("Example: vy3310sim run --virtual --seconds 60 --plot run.svg");

  std::vector<std::string> rows;
  bool rotm_json = false;
  CLI::App* rotm_command =
      app.add_subcommand("rotm", "Read three mounting-matrix rows as the driver does and judge them");
  // Each row is one argument with its three numbers inside, hence the quotes in the example;
  // unquoted numbers would count as nine arguments and be refused.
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

  std::string mounting_run, mounting_board;
  bool mounting_json = false;
  CLI::App* mounting_command = app.add_subcommand(
      "mounting",
      "Fit the chip's mounting from a run on a turning device and say whether the firmware's ROTM is right");
  mounting_command
      ->add_option("run", mounting_run, "The run's samples: CSV or JSON lines as vy3310sim run --out writes them")
      ->required()
      ->check(CLI::ExistingFile);
  mounting_command
      ->add_option("--board", mounting_board,
                   "The board the run was made on (its place, date, heading, turn rate and firmware); default: the "
                   "built-in board")
      ->check(CLI::ExistingFile);
  mounting_command->add_flag("--json", mounting_json, "JSON output");
  mounting_command->footer(
      "Exit codes: 0 the firmware's matrix is right, 1 it is wrong, 2 bad input or a run that cannot tell.\n"
      "Example:\n"
      "  vy3310sim run --virtual --seconds 20 --board B.toml --format csv --out run.csv\n"
      "  vy3310sim mounting run.csv --board B.toml");

  std::string scenario_file;
  CLI::App* scenario_command =
      app.add_subcommand("scenario", "Run a scenario file: a scripted run with faults and expectations, PASS or FAIL");
  scenario_command->add_option("file", scenario_file, "Scenario file (TOML); see scenarios/scenario_reference.toml")
      ->required()
      ->check(CLI::ExistingFile);
  std::string scenario_bus_vcd;
  scenario_command->add_option("--bus-vcd", scenario_bus_vcd,
                               "Write SCL and SDA as a Value Change Dump (GTKWave, PulseView, sigrok-cli)");
  scenario_command->footer("Example: vy3310sim scenario scenarios/power_cycling.toml --bus-vcd bus.vcd");

  tools::ExploreCommandOptions explore_options;
  CLI::App* explore_command = app.add_subcommand(
      "explore",
      "Run many seeded variations of a scenario's board (or every schedule of its script) and check invariants");
  explore_command->add_option("--scenario", explore_options.scenario, "Scenario file (TOML): its board and faults")
      ->required()
      ->check(CLI::ExistingFile);
  // The seeds stay text at this point; only the explore command reads the range.
  // capture_default_str copies the field's present value into the help, so the field must already
  // hold its default when this runs.
  explore_command->add_option("--seeds", explore_options.seeds, "Seeds to run, A..B or A")->capture_default_str();
  explore_command
      ->add_option("--fault-rate", explore_options.fault_rate,
                   "Chance that each fallible platform call fails, with bursts of bus faults (0: no faults)")
      ->check(finite_range(0.0, 1.0))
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
  explore_command->add_option("--jobs", explore_options.jobs,
                              "Seeded mode: worker processes (default: one per processor; the output is the same)");
  explore_command->add_option("--shard", explore_options.shard,
                              "Seeded mode: run only the K-th of N even slices of the seeds, K/N (e.g. 2/8)");
  explore_command->add_option("--json", explore_options.json,
                              "Seeded mode: also write the result as JSON to FILE (for `merge`)");
  explore_command->footer(
      "Examples:\n"
      "  vy3310sim explore --scenario scenarios/default_run.toml --seeds 1..500 --fault-rate 0.06\n"
      "  vy3310sim explore --scenario scenarios/default_run.toml --seeds 1..100000 --jobs 8 --shard 3/4 --json c.json\n"
      "  vy3310sim explore --scenario scenarios/races/power_down_at_grid.toml --preemptions 2");

  std::vector<std::string> merge_files;
  // Optional, so that --json not given stays distinct from a given path; the file check and the
  // merge both receive it in this form.
  std::optional<std::string> merge_json;
  CLI::App* merge_command = app.add_subcommand(
      "merge", "Add up the JSON results of a seeded campaign's shards into the report of the whole range");
  merge_command->add_option("files", merge_files, "Results of explore --shard K/N --json FILE, one per shard")
      ->required()
      ->check(CLI::ExistingFile);
  merge_command->add_option("--json", merge_json, "Also write the merged result as JSON to FILE");
  merge_command->footer(
      "Example:\n"
      "  vy3310sim explore --scenario scenarios/default_run.toml --seeds 1..1000 --shard 1/2 --json a.json\n"
      "  vy3310sim explore --scenario scenarios/default_run.toml --seeds 1..1000 --shard 2/2 --json b.json\n"
      "  vy3310sim merge a.json b.json");

  std::string faults_file;
  CLI::App* faults_command = app.add_subcommand(
      "faults", "Fail each fallible platform call site of a scenario's script once, and check every run");
  faults_command->add_option("file", faults_file, "Scenario file (TOML)")->required()->check(CLI::ExistingFile);
  faults_command->footer("Example: vy3310sim faults scenarios/default_run.toml");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // CLI11 also reports --help and --version by throwing; exit prints the text and returns 0 for
    // them. Its codes for real parse errors start at 100, so they are folded into the one
    // documented usage code.
    int code = app.exit(error);
    return code == 0 ? 0 : kExitUsage;
  }
  // A subcommand tests true if it was given on the command line. driver_image() is evaluated as an
  // argument, so a missing image ends the process before the run starts.
  if (*run_command) return with_output_checked(tools::run_command(run_options, driver_image()));
  if (*rotm_command) return with_output_checked(mounting(tools::judge_rows(rows), rotm_json));
  if (*firmware_command) return with_output_checked(mounting(tools::judge_firmware(asl), firmware_json));
  if (*scenario_command) return with_output_checked(scenario(scenario_file, scenario_bus_vcd));
  if (*mounting_command) return with_output_checked(mounting_check(mounting_run, mounting_board, mounting_json));
  if (*explore_command) return with_output_checked(explore(explore_options));
  if (*faults_command) return with_output_checked(fault_sweep(faults_file));
  if (*merge_command) {
    if (std::string error = tools::check_merge_files(merge_files, merge_json); !error.empty()) {
      std::fprintf(stderr, "vy3310sim: %s\n", error.c_str());
      // Returns without the output test because nothing has been written to standard output on
      // this path.
      return kExitUsage;
    }
    return with_output_checked(tools::merge_command(merge_files, merge_json));
  }
  return kExitUsage;
}
