/*
 * Builds a simulated system, runs scripts against it and gathers the results. Creation wires the
 * parts from the platform upwards and then connects their publishers to the lists in `events_`.
 * Loading, scripts and unloading then work on these shared parts, and reports copy out what they
 * have recorded.
 */
#include "sim/simulation.h"

namespace sim {

// Findings of a severity other than error do not count against the run, and a run without steps
// can still pass.
bool RunReport::clean() const {
  if (!error.empty() || run.outcome != RunOutcome::completed) return false;
  for (const auto& step : steps) {
    if (!step.ok) return false;
  }
  for (const auto& finding : findings) {
    if (finding.severity == Severity::error) return false;
  }
  return true;
}

// On refusal the partly built simulation is destroyed on return, with its later members still
// null, so the caller gets only the error.
SimulationBuild Simulation::create(SimulationOptions options) {
  SimulationBuild result;
  std::unique_ptr<Simulation> simulation(new Simulation());
  simulation->platform_ = std::make_unique<Platform>(options.platform);
  BoardBuild board = Board::build(*simulation->platform_, std::move(options.board));
  if (!board.board) {
    result.error = "the board was refused: " + board.error;
    return result;
  }
  simulation->board_ = std::move(board.board);
  if (options.class_extension.client_context_size == 0) {
    result.error = std::string(kNoClientContextSize);
    return result;
  }
  simulation->class_extension_ = std::make_unique<ClassExtension>(*simulation->platform_, options.class_extension);
  simulation->script_runner_ = std::make_unique<ScriptRunner>(*simulation->platform_, *simulation->class_extension_);
  simulation->loader_ = std::make_unique<DriverLoader>(*simulation->platform_);

  Board* board_ptr = simulation->board_.get();
  // With two devices, slots 0 and 1 yield a site and slot 2 yields nullopt.
  simulation->script_runner_->set_sites([board_ptr](std::size_t slot) -> std::optional<DeviceSite> {
    if (slot >= board_ptr->device_count()) return std::nullopt;
    return DeviceSite{board_ptr->raw_resources(slot), board_ptr->translated_resources(slot),
                      board_ptr->lower_device(slot)};
  });
  DriverLoader* loader = simulation->loader_.get();
  simulation->script_runner_->set_unloader([loader] { return loader->unload_here(); });

  SimulationEvents& events = simulation->events_;
  simulation->platform_->publish_transfers_to(&events.transfers);
  simulation->platform_->publish_debug_lines_to(&events.debug_lines);
  simulation->class_extension_->publish_samples_to(&events.samples);
  simulation->board_->publish_to(&events.bus_log, &events.wire);
  result.simulation = std::move(simulation);
  return result;
}

// Takes the parts down in reverse order of creation, while `events_` still exists because members
// are destroyed after this body.
Simulation::~Simulation() {
  loader_.reset();
  script_runner_.reset();
  class_extension_.reset();
  board_.reset();
  platform_.reset();
}

RunReport Simulation::run_script(const Script& script) {
  ScriptRun run = script_runner_->run_script(script);
  // Findings accumulate across scripts, so an error from an earlier script can make this report
  // unclean too.
  RunReport result = report();
  result.error = std::move(run.error);
  result.run = std::move(run.run);
  result.steps = std::move(run.steps);
  return result;
}

NTSTATUS Simulation::unload() {
  // Shared with the thread's body, so the status outlives this call if a hung thread still holds
  // it.
  auto status = std::make_shared<NTSTATUS>(STATUS_UNSUCCESSFUL);
  ClassExtension* class_extension = class_extension_.get();
  DriverLoader* loader = loader_.get();
  RunResult run = platform_->scheduler().run("driver unloader", [status, class_extension, loader] {
    *status = loader->unload_here();
    // The class extension is told only after a successful unload.
    if (NT_SUCCESS(*status)) class_extension->image_unloaded();
  });
  return run.outcome == RunOutcome::hang ? STATUS_UNSUCCESSFUL : *status;
}

void Simulation::check_teardown() {
  if (!loader_->teardown_checked()) platform_->check_teardown();
}

RunReport Simulation::report() const {
  RunReport result;
  result.samples = class_extension_->samples();
  result.bus_log = board_->bus_log()->entries();
  result.debug = platform_->debug_records();
  result.findings = platform_->verifier().findings();
  return result;
}

}  // namespace sim
