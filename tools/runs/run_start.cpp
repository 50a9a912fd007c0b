/*
 * Brings a simulation up in a fixed order: the board is built, the run's options are set, the
 * simulation is created, faults and call recording are armed, and the driver image is loaded last.
 * Failures come back in the returned struct: a null system means there is nothing to run, while a
 * system together with an error means that only the load failed. A watched run takes the same
 * path, then puts a monitor and a stepper on the one simulation.
 */
#include "tools/runs/run_start.h"

#include <fmt/format.h>

#include <utility>

namespace tools {

LoadedSimulation load_simulation(const BoardDescription& board, const std::filesystem::path& image,
                                 const RunSetup& setup) {
  LoadedSimulation loaded;
  loaded.built = build_board(board);
  if (!loaded.built.error.empty()) {
    loaded.error = "the board: " + loaded.built.error;
    return loaded;
  }
  // Set before create(), which is handed these options.
  loaded.built.options.platform.scheduler = setup.scheduler;
  loaded.built.options.class_extension.keep_samples = setup.keep_samples;
  sim::SimulationBuild build = sim::Simulation::create(loaded.built.options);
  if (!build.simulation) {
    loaded.error = build.error;
    return loaded;
  }
  loaded.system = std::move(build.simulation);
  // Faults and recording go in before load_shared(), so that calls made during the load meet them
  // too.
  for (const auto& rule : setup.bus_faults) loaded.system->board().faults(0).add_rule(rule);
  for (const auto& rule : setup.platform_faults) loaded.system->platform().faults().add(rule);
  if (setup.recording == CallRecording::from_load) loaded.system->platform().faults().record_calls(true);
  if (setup.before_load) setup.before_load(*loaded.system);
  const sim::LoadResult load = loaded.system->load_shared(image);
  loaded.load_status = load.status;
  if (!NT_SUCCESS(load.status)) loaded.error = fmt::format("loading {}: {}", image.string(), load.error);
  return loaded;
}

LoadedSimulation load_simulation(const Scenario& scenario, const std::filesystem::path& image,
                                 const sim::SchedulerOptions& scheduler, CallRecording recording,
                                 const std::function<void(sim::Simulation&)>& before_load) {
  return load_simulation(scenario.board, image,
                         {scheduler, recording, true, scenario.bus_faults, scenario.platform_faults, before_load});
}

// Members initialise in declaration order, so `loaded` already owns the simulation when `system`
// binds to it; a null system must not get here.
WatchedRun::WatchedRun(LoadedSimulation loaded_simulation, bool trace)
    : loaded(std::move(loaded_simulation)),
      system(*loaded.system),
      monitor(system, loaded.built),
      stepper(system, trace) {}

WatchedRunStart start_watched_run(const Scenario& scenario, const std::filesystem::path& image,
                                  const sim::SchedulerOptions& scheduler, bool trace,
                                  const std::function<void(sim::Simulation&)>& before_load) {
  LoadedSimulation loaded = load_simulation(scenario, image, scheduler, CallRecording::from_load, before_load);
  WatchedRunStart start;
  // Copied first, because the next line may move `loaded` away.
  start.error = loaded.error;
  if (loaded.system) start.run = std::make_unique<WatchedRun>(std::move(loaded), trace);
  return start;
}

}  // namespace tools
