// Starting a run: the board built and simulated with the scheduler's options, the bus and platform faults armed,
// for a judged run every fallible platform call recorded from the load on (the judgement reads the record), and
// the driver image loaded; then, for a judged run, a run monitor watches it and a stepper makes its
// class-extension calls. The `run` command, scenario runs, the seeded and bounded explorations and the fault
// sweep all start their runs here.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/faults.h"
#include "sim/i2c/faulty_device.h"
#include "sim/kernel/scheduler.h"
#include "sim/simulation.h"
#include "tools/board/board_build.h"
#include "tools/files/board_description.h"
#include "tools/files/scenario_file.h"
#include "tools/runs/class_extension_stepper.h"
#include "tools/runs/run_monitor.h"

namespace tools {

// A simulation of the scenario's board with the driver image loaded (or its load failed: `load_status`).
struct LoadedSimulation {
  BuiltBoard built;
  std::unique_ptr<sim::Simulation> system;  // none when the board could not be built or simulated
  std::string error;                        // why there is no system, or why the load failed
  NTSTATUS load_status = STATUS_SUCCESS;
};

// Whether the platform keeps a record of every fallible call (a judgement reads it; a long run makes many).
enum class CallRecording { off, from_load };

// How a run is set up besides its board.
struct RunSetup {
  sim::SchedulerOptions scheduler;
  CallRecording recording = CallRecording::off;
  bool keep_samples = true;  // false: the samples go only to their observer, so a long run stays flat in memory
  std::vector<sim::i2c::FaultRule> bus_faults;  // on the chip in slot 0
  std::vector<sim::FaultRule> platform_faults;
  std::function<void(sim::Simulation&)> before_load;  // may arm faults for the load itself
};

LoadedSimulation load_simulation(const BoardDescription& board, const std::filesystem::path& image,
                                 const RunSetup& setup);

// The scenario's board with its faults.
LoadedSimulation load_simulation(const Scenario& scenario, const std::filesystem::path& image,
                                 const sim::SchedulerOptions& scheduler, CallRecording recording,
                                 const std::function<void(sim::Simulation&)>& before_load = {});

// A loaded simulation, watched and stepped from the load on.
struct WatchedRun {
  WatchedRun(LoadedSimulation loaded, bool trace);

  LoadedSimulation loaded;  // first: the monitor and the stepper hold on to its simulation
  sim::Simulation& system;
  RunMonitor monitor;
  ClassExtensionStepper stepper;  // with `trace`, it logs each call
};

struct WatchedRunStart {
  std::unique_ptr<WatchedRun> run;  // none when there is no simulation; present when only the load failed
  std::string error;                // as LoadedSimulation's
};

WatchedRunStart start_watched_run(const Scenario& scenario, const std::filesystem::path& image,
                                  const sim::SchedulerOptions& scheduler, bool trace,
                                  const std::function<void(sim::Simulation&)>& before_load = {});

}  // namespace tools
