/*
 * Carries out one simulated run of a driver image, from the options to the exit code. The board
 * and the outputs are checked and opened first, then the simulation is built and the driver
 * loaded, and observers pass samples, bus transfers and debug lines to the outputs while the run
 * goes on. The calls to the driver come in three parts, the bring-up, the acquisition in slices
 * and the teardown, with signals, hangs and write errors looked at in between. The observers are
 * detached before the outputs are finished, committed or abandoned, and the summary and the exit
 * code come last.
 */
#include "tools/run_command.h"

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
#include "sim/clx/script.h"
#include "sim/simulation.h"
#include "tools/board_build.h"
#include "tools/board_description.h"
#include "tools/bus_vcd_output.h"
#include "tools/capture_file.h"
#include "tools/command_files.h"
#include "tools/exit_code.h"
#include "tools/interruption.h"
#include "tools/output_file.h"
#include "tools/plot.h"
#include "tools/run_summary.h"
#include "tools/sample_format.h"
#include "tools/scenario_run.h"
#include "tools/seeded_scheduler.h"

namespace tools {

namespace {

// How long the driver's teardown may take once a run was interrupted, in wall time.
constexpr auto kTeardownDeadline = std::chrono::seconds(5);
// The acquisition runs in slices, between which the run looks at signals, write errors, flushes and the progress
// bar: a second of virtual time, or a tenth of a second of real time.
constexpr sim::Ticks kVirtualSlice = sim::kTicksPerSecond;
constexpr sim::Ticks kRealSlice = sim::kTicksPerSecond / 10;

// The bring-up of the default sequence, each step right after the one before.
const sim::Call kBringUp[] = {sim::Call::add_device,          sim::Call::initialize_device,
                              sim::Call::initialize_hardware, sim::Call::query_device_information,
                              sim::Call::get_sensor_timing,   sim::Call::power_enable,
                              sim::Call::start_acquisition};

// The unit changes only at ten of the next one, so the truncating division still leaves two
// digits: 10239 stays "10239 bytes", 10240 becomes "10 KiB".
std::string size_text(std::uint64_t bytes) {
  if (bytes < 10 * 1024) return fmt::format("{} bytes", bytes);
  if (bytes < 10 * 1024 * 1024) return fmt::format("{} KiB", bytes / 1024);
  return fmt::format("{} MiB", bytes / (1024 * 1024));
}

// The run's outputs, opened before it starts.
struct Outputs {
  // Null when the option was not given, except samples, which falls back to standard output and so
  // is set by the time the run starts.
  std::unique_ptr<OutputFile> samples, bus_log, debug_log, plot;
  std::unique_ptr<OutputFile> bus_vcd;

  // Only the outputs in use, so callers need no null checks. The pointers are borrowed and last as
  // long as this struct holds the files.
  std::vector<OutputFile*> all() const {
    std::vector<OutputFile*> files;
    for (OutputFile* file : {samples.get(), bus_log.get(), debug_log.get(), plot.get(), bus_vcd.get()}) {
      if (file != nullptr) files.push_back(file);
    }
    return files;
  }
  // The first output with a write error, in the order of all(), or null when there is none.
  OutputFile* failed() const {
    for (OutputFile* file : all()) {
      if (file->failed()) return file;
    }
    return nullptr;
  }
};

}  // namespace

// Returns 0 for a run without errors whose files were all put in place, 128 plus the signal's
// number after an interruption, kExitFailure when the driver does not load or the run goes wrong,
// and kExitUsage when the setup is refused.
int run_command(const RunOptions& options, const std::filesystem::path& image) {
  BoardDescription board;
  if (!options.board.empty()) {
    BoardFileResult loaded = load_board_file(options.board);
    if (!loaded.board) {
      std::fprintf(stderr, "vy3310sim: %s\n", loaded.error.c_str());
      return kExitUsage;
    }
    board = *loaded.board;
  }
  const SampleFormat format = sample_format_for(options.format, options.out);
  if (std::string error = check_run_files(options, board); !error.empty()) {
    std::fprintf(stderr, "vy3310sim: %s\n", error.c_str());
    return kExitUsage;
  }
  // Every output is opened before any work, so a run that cannot write them says so at once.
  Outputs outputs;
  {
    // The plot's name is checked before the first open, so a refused name leaves no output opened.
    if (!options.plot.empty()) {
      if (std::string error = check_plot_name(options.plot); !error.empty()) {
        std::fprintf(stderr, "vy3310sim: plot: %s\n", error.c_str());
        return kExitUsage;
      }
    }
    std::string error;
    // After the first failure the remaining opens do nothing, so the message names the error that
    // came first and a later open cannot overwrite it.
    auto open = [&](const std::string& path, std::unique_ptr<OutputFile>& file) {
      if (path.empty() || !error.empty()) return;
      file = OutputFile::open(path, error);
    };
    open(options.out, outputs.samples);
    open(options.bus_log, outputs.bus_log);
    open(options.debug_log, outputs.debug_log);
    open(options.plot, outputs.plot);
    open(options.bus_vcd, outputs.bus_vcd);
    if (!error.empty()) {
      std::fprintf(stderr, "vy3310sim: %s\n", error.c_str());
      return kExitUsage;
    }
    if (options.out.empty()) outputs.samples = OutputFile::standard_output();
  }

  BuiltBoard built = build_board(board);
  if (!built.error.empty()) {
    std::fprintf(stderr, "vy3310sim: board %s: %s\n", options.board.empty() ? "(built-in)" : options.board.c_str(),
                 built.error.c_str());
    return kExitUsage;
  }
  // This replaces the scheduler's options as a whole, so the mode has to be set after it.
  built.options.platform.scheduler = scheduler_for_seed(options.seed);
  built.options.platform.scheduler.mode = options.virtual_time ? sim::TimeMode::virtual_time : sim::TimeMode::real_time;
  // Nothing of the run is kept in memory: samples, transfers and debug lines go to their outputs as they come.
  built.options.class_extension.keep_samples = false;

  sim::SimulationBuild simulation = sim::Simulation::create(built.options);
  if (!simulation.simulation) {
    std::fprintf(stderr, "vy3310sim: %s\n", simulation.error.c_str());
    return kExitUsage;
  }
  sim::Simulation& system = *simulation.simulation;
  sim::LoadResult load = system.load_shared(image);
  if (!NT_SUCCESS(load.status)) {
    std::fprintf(stderr, "vy3310sim: loading %s: %s\n", image.c_str(), load.error.c_str());
    return kExitFailure;
  }

  // Declared after the outputs and the simulation, so on each return it is destroyed before the
  // two objects it was attached to.
  std::unique_ptr<BusVcdOutput> bus_vcd;
  if (outputs.bus_vcd) {
    std::string error;
    bus_vcd = BusVcdOutput::attach(system, *outputs.bus_vcd, error);
    if (!bus_vcd) {
      std::fprintf(stderr, "vy3310sim: %s\n", error.c_str());
      return kExitUsage;
    }
  }

  const double declination = built.motion.earth.declination_deg();
  // The bar redraws its line with a carriage return, which suits only a terminal; in a redirected
  // stderr it would pile up.
  const bool progress = options.virtual_time && ::isatty(STDERR_FILENO);
  // The cast drops a fraction of a tick.
  const sim::Ticks acquisition = static_cast<sim::Ticks>(options.seconds * sim::kTicksPerSecond);
  std::fprintf(stderr, "vy3310sim: %s at %s on %04d-%02d-%02d, firmware %s, %s time, driver %s\n", board.name.c_str(),
               built.place.c_str(), board.year, board.month, board.day, built.firmware_source.c_str(),
               options.virtual_time ? "virtual" : "real", image.c_str());
  if (!built.capture_note.empty()) std::fprintf(stderr, "vy3310sim: %s\n", built.capture_note.c_str());

  const sim::Ticks period = static_cast<sim::Ticks>(options.interval_ms) * sim::kTicksPerMillisecond;
  std::mutex stats_mutex;  // the samples may come on any thread in real time
  SummaryBuilder summary(period, built.motion);
  PlotPoints plot;
  std::size_t driver_errors = 0;
  // Written before the observer is set, so the header comes ahead of the first sample.
  outputs.samples->write(header(format));
  // Captures locals of this function by reference, so it must be detached before they go away. The
  // sample is rendered and written outside the lock; stats_mutex covers only the summary and the
  // plot's points, which are read under the same lock after the run.
  system.class_extension().set_sample_observer([&](const sim::CollectedSample& sample) {
    const SampleView view = view_of(sample, declination);
    outputs.samples->write(render(format, view));
    std::lock_guard lock(stats_mutex);
    summary.add(sample);
    if (outputs.plot) plot.add(view);
  });
  system.board().bus_log()->keep_entries(false);
  if (outputs.bus_log) {
    system.board().bus_log()->set_observer(
        [&](const sim::i2c::BusLogEntry& entry) { outputs.bus_log->write(sim::i2c::render_entry(entry) + "\n"); });
  }
  system.platform().keep_debug(false);
  system.platform().set_debug_observer([&](const sim::DebugRecord& record) {
    {
      std::lock_guard lock(stats_mutex);
      ++driver_errors;
    }
    if (!outputs.debug_log) return;
    std::string line = fmt::format("{:>12.6f}  {}  {}", static_cast<double>(record.time) / sim::kTicksPerSecond,
                                   record.thread, record.text);
    // Text that already ends its line is left alone, so the log gets no blank line after it.
    if (!record.text.empty() && record.text.back() != '\n') line += "\n";
    outputs.debug_log->write(line);
  });
  // From here the first SIGINT or SIGTERM only changes what interruption() returns. The loops
  // below look at it between steps and slices, and the device still gets its teardown.
  catch_interruptions();

  // The default sequence in three parts: the bring-up, the acquisition in slices, and the teardown of whatever
  // the bring-up achieved (all of it after a good bring-up).
  std::vector<sim::StepResult> steps;
  std::string run_error;
  bool hung = false;
  // Runs one script and adds its results to steps, which the report at the end goes through.
  // run_error keeps the first problem, so a later failure in the teardown does not hide the cause.
  // An outcome other than completed sets hung, after which no further script is played.
  auto play = [&](const sim::Script& script) {
    sim::RunReport part = system.run_script(script);
    if (!part.error.empty() && run_error.empty()) run_error = part.error;
    if (part.run.outcome != sim::RunOutcome::completed) {
      hung = true;
      if (run_error.empty()) run_error = part.run.report;
    }
    steps.insert(steps.end(), part.steps.begin(), part.steps.end());
    return part;
  };
  sim::Script bring_up;
  for (sim::Call call : kBringUp) {
    // Power is enabled with 1, and the acquisition takes its interval in microseconds: 10 ms is
    // passed as 10000. The other calls get 0.
    std::uint32_t argument = call == sim::Call::power_enable        ? 1
                             : call == sim::Call::start_acquisition ? options.interval_ms * 1000
                                                                    : 0;
    bring_up.push_back(sim::Step::after(0, call, argument));
  }
  // Step by step, so a failed step ends the bring-up as the class extension would.
  std::vector<sim::StepResult> brought_up;
  std::optional<sim::StepResult> failed_step;
  for (const sim::Step& step : bring_up) {
    // An interruption here leaves brought_up shorter than the script without a failed step, and
    // the teardown then covers what was reached.
    if (interruption() != 0 || hung) break;
    sim::RunReport part = play({step});
    brought_up.insert(brought_up.end(), part.steps.begin(), part.steps.end());
    if (part.steps.empty() || !part.steps.back().ok) {
      // The failed step was already added to brought_up, so teardown_of() sees its result too.
      if (!part.steps.empty()) failed_step = part.steps.back();
      if (part.steps.empty() && run_error.empty()) run_error = "the bring-up did not run";
      break;
    }
  }
  // The sizes are compared as well because an interrupted bring-up may hold only steps that
  // succeeded.
  const bool brought_up_fully = brought_up.size() == bring_up.size() &&
                                std::all_of(brought_up.begin(), brought_up.end(), [](const auto& s) { return s.ok; });
  if (failed_step) {
    // The note, unless it only repeats the status.
    const bool noted = !failed_step->note.empty() && !failed_step->note.starts_with("status ");
    std::fprintf(stderr, "vy3310sim: bring-up failed at %s (%#010x%s%s); tearing the device down\n",
                 sim::call_name(failed_step->call).data(), static_cast<unsigned>(failed_step->status),
                 noted ? ": " : "", noted ? failed_step->note.c_str() : "");
  }

  // Taken after the bring-up, so the time the bring-up used does not count towards the
  // acquisition.
  const sim::Ticks started = system.platform().now();
  sim::Ticks ran = 0;
  OutputFile* write_failure = nullptr;
  // A value no bar can have, so the first call draws even an empty bar.
  std::size_t last_filled = static_cast<std::size_t>(-1);
  auto draw_progress = [&] {
    if (!progress || acquisition <= 0) return;
    // By time, whatever the rate the chip delivers at; the acquisition's last tick counts as its end.
    const sim::Ticks shown = ran + 1 >= acquisition ? acquisition : ran;
    // Forty cells stand for the whole acquisition: 2.5 s of 10 s fills 2.5 * 40 / 10 = 10 of them.
    // An unchanged count returns below without printing.
    const std::size_t filled = static_cast<std::size_t>(std::min<sim::Ticks>(40, shown * 40 / acquisition));
    if (filled == last_filled) return;
    last_filled = filled;
    std::fprintf(stderr, "\r[%s%s] %.0f/%.0f s", std::string(filled, '#').c_str(),
                 std::string(40 - filled, ' ').c_str(), static_cast<double>(shown) / sim::kTicksPerSecond,
                 options.seconds);
  };
  if (brought_up_fully && !hung) {
    const sim::Ticks slice = options.virtual_time ? kVirtualSlice : kRealSlice;
    // The acquisition is the span [start, start + acquisition): the stop comes one tick before a reading due at
    // its very end, so that reading is not begun (as when the stop's own wait ends first at that instant).
    const sim::Ticks until = acquisition > 0 ? acquisition - 1 : 0;
    // An acquisition of zero or one tick gives until = 0 and skips the loop, going straight to the
    // teardown.
    while (ran < until && interruption() == 0) {
      // The last slice is cut to what is left: in virtual time 2.5 s runs as 1 s, 1 s and 0.5 s
      // less one tick.
      const sim::Ticks step = std::min(slice, until - ran);
      sim::RunResult result = system.platform().scheduler().run_for(step);
      // Virtual time is read back from the platform's clock; in real time the length asked for is
      // added up instead.
      ran = options.virtual_time ? system.platform().now() - started : ran + step;
      // Reaching the end of the slice is the slice's time limit; only a hang is a problem.
      if (result.outcome == sim::RunOutcome::hang) {
        hung = true;
        run_error = result.report;
        break;
      }
      for (OutputFile* file : outputs.all()) file->flush_if_due();
      // The assignment is intended: the failed output is kept for the messages below, and the run
      // stops here rather than go on without it.
      if ((write_failure = outputs.failed()) != nullptr) break;
      draw_progress();
    }
    if (progress) std::fputs("\n", stderr);
  }

  // Read once, so the deadline, the summary and the exit code agree even if a first signal arrives
  // during the teardown. Such a signal is recorded but no longer changes the result.
  const int signal = interruption();
  // After a hang the driver gets no more calls, not even its teardown.
  if (!hung) {
    // The teardown: after an interruption, under a deadline of wall time.
    std::unique_ptr<Deadline> deadline;
    // The deadline lives to the end of this block, so it covers the teardown alone. If it runs
    // out, it ends the process with the exit code of the signal.
    if (signal != 0) {
      deadline = std::make_unique<Deadline>(std::chrono::duration_cast<std::chrono::milliseconds>(kTeardownDeadline),
                                            "the driver's teardown", interrupted_exit_code(signal));
    }
    // The teardown is worked out from the results of the bring-up, so a device that got only part
    // of the way is taken down from there.
    play(teardown_of(bring_up, brought_up));
  }
  // The observers write to the outputs and use locals of this function, so they are detached
  // before the files are completed.
  system.class_extension().set_sample_observer(nullptr);
  system.board().bus_log()->set_observer(nullptr);
  system.platform().set_debug_observer(nullptr);
  // Has to come before the commits below, since it finishes what goes into one of those files.
  std::string bus_vcd_error = bus_vcd ? bus_vcd->finish() : std::string();

  std::size_t findings = 0;
  std::string finding_text;
  for (const auto& finding : system.platform().verifier().findings()) {
    // Only findings of error severity count towards the exit code; the others are still listed.
    if (finding.severity == sim::Severity::error) ++findings;
    finding_text += "  " + finding.to_string() + "\n";
  }
  bool plot_failed = false;
  // A run stopped by a write error gets no plot. plot_failed keeps the commit loop away from the
  // abandoned file and makes the exit code a failure.
  if (outputs.plot && write_failure != nullptr) {
    outputs.plot->abandon();
    plot_failed = true;
  } else if (outputs.plot) {
    std::lock_guard lock(stats_mutex);
    if (std::string error = plot_samples(options.plot, plot, *outputs.plot); !error.empty()) {
      std::fprintf(stderr, "vy3310sim: plot: %s; %s not written\n", error.c_str(), options.plot.c_str());
      outputs.plot->abandon();
      plot_failed = true;
    }
  }

  // The files: completed and put in place, or, after a write error, removed with what was lost said.
  bool files_ok = true;
  for (OutputFile* file : outputs.all()) {
    if (file == outputs.plot.get() && plot_failed) continue;
    // A failed commit does not end the loop, so the remaining files are still put in place.
    if (!file->commit()) {
      files_ok = false;
      // With no temporary file there is nothing to remove, so the message gives the bytes lost
      // instead of those written.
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
  if (write_failure != nullptr) {
    std::fprintf(stderr, "vy3310sim: the run was stopped at %.3f s of %.3f s because %s could not be written\n",
                 static_cast<double>(ran) / sim::kTicksPerSecond, options.seconds, write_failure->name().c_str());
  }

  Summary result;
  {
    std::lock_guard lock(stats_mutex);
    result = summary.finish(driver_errors, findings);
  }
  std::string text = render(result);
  // The interruption goes above the summary, since the figures then cover only part of the time
  // asked for.
  if (signal != 0) {
    text = fmt::format("interrupted        by {} after {:.3f} s of {:.3f} s; the device was torn down\n",
                       signal_name(signal), static_cast<double>(ran) / sim::kTicksPerSecond, options.seconds) +
           text;
  }
  std::fprintf(stderr, "\n%s", text.c_str());
  // Only for a first device that replays a capture. started + ran is the moment the acquisition
  // ended, so the teardown's time is left out.
  if (const auto& replay = built.options.board.devices.front().chip.replay;
      replay && system.board().chip() != nullptr) {
    std::fputs(capture_summary(*replay, system.board().chip()->replayed_blocks(), started + ran).c_str(), stderr);
  }
  if (!finding_text.empty()) std::fprintf(stderr, "findings:\n%s", finding_text.c_str());
  // Covers the steps of the bring-up and the teardown alike, so a failed teardown call also makes
  // the run fail.
  bool steps_ok = true;
  for (const auto& step : steps) {
    if (!step.ok) {
      steps_ok = false;
      std::fprintf(stderr, "step %s ended with %#010x%s%s\n", sim::call_name(step.call).data(),
                   static_cast<unsigned>(step.status), step.note.empty() ? "" : ": ", step.note.c_str());
    }
  }
  if (!run_error.empty()) std::fprintf(stderr, "vy3310sim: %s\n", run_error.c_str());
  // An interruption decides the exit code ahead of any other failure: SIGINT, which is 2, gives
  // 130.
  if (signal != 0) return interrupted_exit_code(signal);
  const bool clean = run_error.empty() && !hung && steps_ok && findings == 0 && brought_up_fully;
  return clean && files_ok && !plot_failed ? 0 : kExitFailure;
}

}  // namespace tools
