#include "tools/commands/run_command.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/clx/class_extension.h"
#include "sim/clx/device_lifecycle.h"
#include "sim/clx/script.h"
#include "sim/loader/pe_image.h"
#include "sim/simulation.h"
#include "tools/board/board_build.h"
#include "tools/commands/command.h"
#include "tools/commands/command_files.h"
#include "tools/commands/exit_code.h"
#include "tools/files/board_description.h"
#include "tools/files/bus_vcd_output.h"
#include "tools/files/capture_file.h"
#include "tools/files/output_file.h"
#include "tools/files/plot.h"
#include "tools/files/run_file.h"
#include "tools/judging/run_summary.h"
#include "tools/runs/interruption.h"
#include "tools/runs/run_start.h"
#include "tools/runs/seeded_scheduler.h"

namespace tools {

namespace {

// How long the driver's teardown may take once a run was interrupted, in wall time.
constexpr auto kTeardownDeadline = std::chrono::seconds(5);
// The acquisition runs in slices, between which the run looks at signals, write errors, flushes and the progress
// bar: a second of virtual time, or a tenth of a second of real time.
constexpr sim::Ticks kVirtualSlice = sim::kTicksPerSecond;
constexpr sim::Ticks kRealSlice = sim::kTicksPerSecond / 10;

std::string size_text(std::uint64_t bytes) {
  if (bytes < 10 * 1024) return fmt::format("{} bytes", bytes);
  if (bytes < 10 * 1024 * 1024) return fmt::format("{} KiB", bytes / 1024);
  return fmt::format("{} MiB", bytes / (1024 * 1024));
}

// The run's outputs, opened before it starts.
struct Outputs {
  std::unique_ptr<OutputFile> samples, bus_log, debug_log, plot;
  std::unique_ptr<OutputFile> bus_vcd;

  std::vector<OutputFile*> all() const {
    std::vector<OutputFile*> files;
    for (OutputFile* file : {samples.get(), bus_log.get(), debug_log.get(), plot.get(), bus_vcd.get()}) {
      if (file != nullptr) files.push_back(file);
    }
    return files;
  }
  OutputFile* failed() const {
    for (OutputFile* file : all()) {
      if (file->failed()) return file;
    }
    return nullptr;
  }
};

// A run from its start to its end: the simulation, what watches it, and what it has done so far.
struct Run {
  const RunOptions& options;
  Outputs outputs;
  BoardDescription board;
  SampleFormat format = SampleFormat::table;
  LoadedSimulation loaded;
  std::unique_ptr<BusVcdOutput> bus_vcd;

  std::mutex stats_mutex;  // the samples may come on any thread in real time
  std::optional<SummaryBuilder> summary;
  std::optional<PlotPoints> plot;

  std::vector<sim::StepResult> steps;  // every step of the run, bring-up and teardown
  std::string run_error;
  bool hung = false;
  sim::Script bring_up;
  std::vector<sim::StepResult> brought_up;
  bool brought_up_fully = false;

  sim::Ticks acquisition = 0;  // asked for
  sim::Ticks ran = 0;          // of it, done
  sim::Ticks acquisition_started = 0;
  OutputFile* write_failure = nullptr;
  int signal = 0;

  // What watches the run; each ends when reset.
  sim::Subscription samples;
  sim::Subscription bus_log;
  sim::Subscription debug_lines;

  explicit Run(const RunOptions& run_options) : options(run_options) {}
  sim::Simulation& system() { return *loaded.system; }
  sim::RunReport play(const sim::Script& script);
};

sim::RunReport Run::play(const sim::Script& script) {
  sim::RunReport part = system().run_script(script);
  if (!part.error.empty() && run_error.empty()) run_error = part.error;
  if (part.run.outcome != sim::RunOutcome::completed) {
    hung = true;
    if (run_error.empty()) run_error = part.run.report;
  }
  steps.insert(steps.end(), part.steps.begin(), part.steps.end());
  return part;
}

// The board and every output, before any work, so a run that cannot write them says so at once. Returns an exit
// code when the run cannot begin.
std::optional<int> open_outputs(Run& run) {
  const RunOptions& options = run.options;
  if (!options.board.empty()) {
    BoardFileResult loaded = load_board_file(options.board);
    if (!loaded.board) {
      std::fprintf(stderr, "vy3310sim: %s\n", loaded.error.c_str());
      return kExitUsage;
    }
    run.board = *loaded.board;
  }
  run.format = sample_format_for(options.format, options.out);
  if (std::string error = check_run_files(options, run.board); !error.empty()) {
    std::fprintf(stderr, "vy3310sim: %s\n", error.c_str());
    return kExitUsage;
  }
  if (!options.plot.empty()) {
    if (std::string error = check_plot_name(options.plot); !error.empty()) {
      std::fprintf(stderr, "vy3310sim: plot: %s\n", error.c_str());
      return kExitUsage;
    }
  }
  std::string error;
  auto open = [&](const std::string& path, std::unique_ptr<OutputFile>& file) {
    if (path.empty() || !error.empty()) return;
    file = OutputFile::open(path, error);
  };
  open(options.out, run.outputs.samples);
  open(options.bus_log, run.outputs.bus_log);
  open(options.debug_log, run.outputs.debug_log);
  open(options.plot, run.outputs.plot);
  open(options.bus_vcd, run.outputs.bus_vcd);
  if (!error.empty()) {
    std::fprintf(stderr, "vy3310sim: %s\n", error.c_str());
    return kExitUsage;
  }
  if (options.out.empty()) run.outputs.samples = OutputFile::standard_output();
  return std::nullopt;
}

// Samples, transfers and debug lines go to their outputs as they come; nothing of the run is kept in memory.
void watch(Run& run) {
  sim::Simulation& system = run.system();
  const double declination = run.loaded.built.motion.earth.declination_deg();
  run.summary.emplace(static_cast<sim::Ticks>(run.options.interval_ms) * sim::kTicksPerMillisecond,
                      run.loaded.built.motion);
  run.plot.emplace();
  run.outputs.samples->write(header(run.format));
  run.samples = system.events().samples.subscribe([&run, declination](const sim::CollectedSample& sample) {
    const SampleView view = view_of(sample, declination);
    // A buffer kept from sample to sample; per OS thread, and used up before the observer returns.
    thread_local std::string line;
    line.clear();
    render_to(line, run.format, view);
    run.outputs.samples->write(line);
    std::lock_guard lock(run.stats_mutex);
    run.summary->add(view);
    if (run.outputs.plot) run.plot->add(view);
  });
  system.board().bus_log()->keep_entries(false);
  if (run.outputs.bus_log) {
    run.bus_log = system.events().bus_log.subscribe([&run](const sim::i2c::BusLogEntry& entry) {
      run.outputs.bus_log->write(sim::i2c::render_entry(entry) + "\n");
    });
  }
  system.platform().keep_debug(false);
  run.debug_lines = system.events().debug_lines.subscribe([&run](const sim::DebugRecord& record) {
    {
      std::lock_guard lock(run.stats_mutex);
      run.summary->add(record);
    }
    if (!run.outputs.debug_log) return;
    std::string line = fmt::format("{:>12.6f}  {}  {}", static_cast<double>(record.time) / sim::kTicksPerSecond,
                                   record.thread, record.text);
    if (!record.text.empty() && record.text.back() != '\n') line += "\n";
    run.outputs.debug_log->write(line);
  });
}

void stop_watching(Run& run) {
  run.samples.reset();
  run.bus_log.reset();
  run.debug_lines.reset();
}

// The simulation of the board with the driver loaded and watched. Returns an exit code when it cannot start.
std::optional<int> start(Run& run, const std::filesystem::path& image) {
  const RunOptions& options = run.options;
  RunSetup setup;
  setup.scheduler = scheduler_for_seed(options.seed);
  setup.scheduler.mode = options.virtual_time ? sim::TimeMode::virtual_time : sim::TimeMode::real_time;
  setup.keep_samples = false;
  run.loaded = load_simulation(run.board, image, setup);
  if (!run.loaded.built.error.empty()) {
    std::fprintf(stderr, "vy3310sim: board %s: %s\n", options.board.empty() ? "(built-in)" : options.board.c_str(),
                 run.loaded.built.error.c_str());
    return kExitUsage;
  }
  if (!run.loaded.system) {
    std::fprintf(stderr, "vy3310sim: %s\n", run.loaded.error.c_str());
    return kExitUsage;
  }
  if (!NT_SUCCESS(run.loaded.load_status)) {
    std::fprintf(stderr, "vy3310sim: %s\n", run.loaded.error.c_str());
    return kExitFailure;
  }
  if (run.outputs.bus_vcd) {
    std::string error;
    run.bus_vcd = BusVcdOutput::attach(run.system(), *run.outputs.bus_vcd, error);
    if (!run.bus_vcd) {
      std::fprintf(stderr, "vy3310sim: %s\n", error.c_str());
      return kExitUsage;
    }
  }
  const BuiltBoard& built = run.loaded.built;
  run.acquisition = static_cast<sim::Ticks>(options.seconds * sim::kTicksPerSecond);
  std::fprintf(stderr, "vy3310sim: %s at %s on %04d-%02d-%02d, firmware %s, %s time, driver %s%s\n",
               run.board.name.c_str(), built.place.c_str(), run.board.year, run.board.month, run.board.day,
               built.firmware_source.c_str(), options.virtual_time ? "virtual" : "real", image.c_str(),
               sim::is_pe_file(image) ? " (the shipping PE32 image)" : "");
  if (!built.capture_note.empty()) std::fprintf(stderr, "vy3310sim: %s\n", built.capture_note.c_str());
  watch(run);
  catch_interruptions();
  return std::nullopt;
}

// The device's bring-up with power and start, call by call, so a failed call ends it as the class extension would.
void bring_up(Run& run) {
  run.bring_up = sim::bring_up(run.options.interval_ms * 1000);
  for (const sim::Step& step : run.bring_up) {
    if (interruption() != 0 || run.hung) break;
    sim::RunReport part = run.play({step});
    run.brought_up.insert(run.brought_up.end(), part.steps.begin(), part.steps.end());
    if (part.steps.empty() || !part.steps.back().ok) {
      if (part.steps.empty() && run.run_error.empty()) run.run_error = "the bring-up did not run";
      if (part.steps.empty()) break;
      // The note, unless it only repeats the status.
      const sim::StepResult& failed = part.steps.back();
      const bool noted = !failed.note.empty() && !failed.note.starts_with("status ");
      std::fprintf(stderr, "vy3310sim: bring-up failed at %s (%#010x%s%s); tearing the device down\n",
                   sim::call_name(failed.call).data(), static_cast<unsigned>(failed.status), noted ? ": " : "",
                   noted ? failed.note.c_str() : "");
      break;
    }
  }
  run.brought_up_fully =
      run.brought_up.size() == run.bring_up.size() &&
      std::all_of(run.brought_up.begin(), run.brought_up.end(), [](const sim::StepResult& s) { return s.ok; });
}

// By time, whatever the rate the chip delivers at; the acquisition's last tick counts as its end.
class ProgressBar {
 public:
  ProgressBar(bool shown, sim::Ticks acquisition, double seconds)
      : shown_(shown && acquisition > 0), acquisition_(acquisition), seconds_(seconds) {}
  void draw(sim::Ticks ran) {
    if (!shown_) return;
    const sim::Ticks shown = ran + 1 >= acquisition_ ? acquisition_ : ran;
    const std::size_t filled = static_cast<std::size_t>(std::min<sim::Ticks>(40, shown * 40 / acquisition_));
    if (filled == last_filled_) return;
    last_filled_ = filled;
    std::fprintf(stderr, "\r[%s%s] %.0f/%.0f s", std::string(filled, '#').c_str(),
                 std::string(40 - filled, ' ').c_str(), static_cast<double>(shown) / sim::kTicksPerSecond, seconds_);
  }

 private:
  bool shown_;
  sim::Ticks acquisition_;
  double seconds_;
  std::size_t last_filled_ = static_cast<std::size_t>(-1);
};

// The acquisition in slices, between which the run looks at signals, write errors, flushes and the progress bar.
void acquire(Run& run) {
  run.acquisition_started = run.system().platform().now();
  if (!run.brought_up_fully || run.hung) return;
  const bool virtual_time = run.options.virtual_time;
  const bool progress = virtual_time && ::isatty(STDERR_FILENO);
  ProgressBar bar(progress, run.acquisition, run.options.seconds);
  const sim::Ticks started = run.acquisition_started;
  const sim::Ticks slice = virtual_time ? kVirtualSlice : kRealSlice;
  // The acquisition is the span [start, start + acquisition): the stop comes one tick before a reading due at its
  // very end, so that reading is not begun (as when the stop's own wait ends first at that instant).
  const sim::Ticks until = run.acquisition > 0 ? run.acquisition - 1 : 0;
  while (run.ran < until && interruption() == 0) {
    const sim::Ticks step = std::min(slice, until - run.ran);
    sim::RunResult result = run.system().platform().scheduler().run_for(step);
    run.ran = virtual_time ? run.system().platform().now() - started : run.ran + step;
    // Reaching the end of the slice is the slice's time limit; only a hang is a problem.
    if (result.outcome == sim::RunOutcome::hang) {
      run.hung = true;
      run.run_error = result.report;
      break;
    }
    for (OutputFile* file : run.outputs.all()) file->flush_if_due();
    if ((run.write_failure = run.outputs.failed()) != nullptr) break;
    bar.draw(run.ran);
  }
  if (progress) std::fputs("\n", stderr);
}

// The teardown of whatever the bring-up achieved (all of it after a good bring-up); after an interruption, under a
// deadline of wall time.
void tear_down(Run& run) {
  run.signal = interruption();
  if (!run.hung) {
    std::unique_ptr<Deadline> deadline;
    if (run.signal != 0) {
      deadline = std::make_unique<Deadline>(std::chrono::duration_cast<std::chrono::milliseconds>(kTeardownDeadline),
                                            "the driver's teardown", interrupted_exit_code(run.signal));
    }
    sim::DeviceLifecycles devices;
    for (std::size_t i = 0; i < run.brought_up.size() && i < run.bring_up.size(); ++i) {
      devices.advance(run.bring_up[i], run.brought_up[i].status);
    }
    run.play(devices.teardown());
  }
  stop_watching(run);
}

// The plot, drawn unless a write failed; false when it was not written.
bool draw_plot(Run& run) {
  if (!run.outputs.plot) return true;
  if (run.write_failure == nullptr) {
    std::lock_guard lock(run.stats_mutex);
    const std::string error = plot_samples(run.options.plot, *run.plot, *run.outputs.plot);
    if (error.empty()) return true;
    std::fprintf(stderr, "vy3310sim: plot: %s; %s not written\n", error.c_str(), run.options.plot.c_str());
  }
  run.outputs.plot->abandon();
  return false;
}

// The files: completed and put in place, or, after a write error, removed with what was lost said. False when one
// of them was not written whole.
bool commit_files(Run& run, bool plot_written) {
  const std::string bus_vcd_error = run.bus_vcd ? run.bus_vcd->finish() : std::string();
  bool files_ok = true;
  for (OutputFile* file : run.outputs.all()) {
    if (file == run.outputs.plot.get() && !plot_written) continue;
    if (!file->commit()) {
      files_ok = false;
      if (file->temporary_path().empty()) {
        std::fprintf(stderr, "vy3310sim: %s; %s of it lost\n", file->error().c_str(), size_text(file->lost()).c_str());
      } else {
        std::fprintf(stderr, "vy3310sim: %s; %s not written (the %s written so far removed)\n", file->error().c_str(),
                     file->name().c_str(), size_text(file->written()).c_str());
      }
    }
  }
  if (!bus_vcd_error.empty()) {
    files_ok = false;
    std::fprintf(stderr, "vy3310sim: %s\n", bus_vcd_error.c_str());
  }
  if (run.write_failure != nullptr) {
    std::fprintf(stderr, "vy3310sim: the run was stopped at %.3f s of %.3f s because %s could not be written\n",
                 static_cast<double>(run.ran) / sim::kTicksPerSecond, run.options.seconds,
                 run.write_failure->name().c_str());
  }
  return files_ok;
}

// The files, the summary, the findings and the failed steps; the exit code.
int finish(Run& run) {
  std::size_t findings = 0;
  std::string finding_text;
  for (const auto& finding : run.system().platform().verifier().findings()) {
    if (finding.severity == sim::Severity::error) ++findings;
    finding_text += "  " + finding.to_string() + "\n";
  }
  const bool plot_written = draw_plot(run);
  const bool files_ok = commit_files(run, plot_written);
  Summary result;
  {
    std::lock_guard lock(run.stats_mutex);
    result = run.summary->finish(findings);
  }
  std::string text = render(result);
  if (run.signal != 0) {
    text =
        fmt::format("interrupted        by {} after {:.3f} s of {:.3f} s; the device was torn down\n",
                    signal_name(run.signal), static_cast<double>(run.ran) / sim::kTicksPerSecond, run.options.seconds) +
        text;
  }
  std::fprintf(stderr, "\n%s", text.c_str());
  if (const auto& replay = run.loaded.built.options.board.devices.front().chip.replay;
      replay && run.system().board().chip() != nullptr) {
    std::fputs(
        capture_summary(*replay, run.system().board().chip()->replayed_blocks(), run.acquisition_started + run.ran)
            .c_str(),
        stderr);
  }
  if (!finding_text.empty()) std::fprintf(stderr, "findings:\n%s", finding_text.c_str());
  bool steps_ok = true;
  for (const auto& step : run.steps) {
    if (!step.ok) {
      steps_ok = false;
      std::fprintf(stderr, "step %s ended with %#010x%s%s\n", sim::call_name(step.call).data(),
                   static_cast<unsigned>(step.status), step.note.empty() ? "" : ": ", step.note.c_str());
    }
  }
  if (!run.run_error.empty()) std::fprintf(stderr, "vy3310sim: %s\n", run.run_error.c_str());
  if (run.signal != 0) return interrupted_exit_code(run.signal);
  const bool clean = run.run_error.empty() && !run.hung && steps_ok && findings == 0 && run.brought_up_fully;
  return clean && files_ok && plot_written ? 0 : kExitFailure;
}

}  // namespace

int run_command(const RunOptions& options, const std::filesystem::path& image) {
  Run run(options);
  if (std::optional<int> refused = open_outputs(run)) return *refused;
  if (std::optional<int> refused = start(run, image)) return *refused;
  bring_up(run);
  acquire(run);
  tear_down(run);
  return finish(run);
}

Command add_run_command(CLI::App& app) {
  auto options = std::make_shared<RunOptions>();
  CLI::App* command = app.add_subcommand("run", "Load the driver on a board and run the default call sequence");
  command->add_option("--board", options->board, "Board file (TOML); default: the built-in board")
      ->check(CLI::ExistingFile);
  command->add_option("--seconds", options->seconds, "Acquisition time")->check(finite_range(0.0, 1.0e6));
  command->add_option("--interval-ms", options->interval_ms, "Polling interval")->check(CLI::Range(1u, 60000u));
  command->add_flag("--virtual", options->virtual_time, "Virtual time: deterministic, as fast as it goes");
  command->add_option("--seed", options->seed, "With a seed, the scheduler explores interleavings")
      ->check(unsigned_64());
  command
      ->add_option("--format", options->format,
                   "Sample format; default: from --out's extension (.csv, .jsonl), else table")
      ->check(CLI::IsMember({"table", "csv", "jsonl"}));
  command->add_option("--out", options->out, "Write the samples to a file");
  command->add_option("--bus-log", options->bus_log, "Write every bus transfer to a file");
  command->add_option("--debug-log", options->debug_log, "Write what the driver printed to a file");
  command->add_option("--plot", options->plot, "Plot the samples (.png or .svg)");
  command->add_option("--bus-vcd", options->bus_vcd,
                      "Write SCL and SDA as a Value Change Dump (GTKWave, PulseView, sigrok-cli)");
  command->footer("Example: vy3310sim run --virtual --seconds 60 --plot run.svg");
  return {command, [options](const std::filesystem::path& image) { return run_command(*options, image); }};
}

}  // namespace tools
