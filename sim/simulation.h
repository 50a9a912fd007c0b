// One simulated system in one object, for a test or a tool: the platform (virtual or real time, its seed), a
// board, the class extension, the script runner and the loader, wired together. Load the driver, run a script,
// read what happened, or subscribe to what happens as it happens.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/clx/class_extension.h"
#include "sim/clx/script_runner.h"
#include "sim/events.h"
#include "sim/i2c/bus_log.h"
#include "sim/i2c/controller.h"
#include "sim/loader/driver_loader.h"
#include "sim/platform.h"
#include "sim/verifier/verifier.h"

namespace sim {

struct SimulationOptions {
  PlatformOptions platform{};
  BoardConfig board{};
  ClassExtensionOptions class_extension{};  // its client_context_size is required: the driver's record
};

// What a run produced: this run's steps, and everything the system recorded so far.
struct RunReport {
  std::string error;  // the script was refused and nothing ran
  RunResult run;
  std::vector<StepResult> steps;
  std::vector<CollectedSample> samples;
  std::vector<i2c::BusLogEntry> bus_log;
  std::vector<DebugRecord> debug;
  std::vector<Finding> findings;

  // The script ran to its end, every step was ok and the verifier has no error findings.
  bool clean() const;
};

// Everything the simulation publishes as it happens, a list of subscribers for each kind of event (sim/events.h
// says how they are called). Each is published with its publisher's lock held, so a subscriber must not call
// back into what published it.
struct SimulationEvents {
  Subscribers<CollectedSample> samples;                  // as the class extension receives them (platform lock)
  Subscribers<Platform::TransferObservation> transfers;  // each sequence a connection target ran (platform lock)
  Subscribers<DebugRecord> debug_lines;                  // as the driver prints them (the debug lock)
  Subscribers<i2c::BusLogEntry> bus_log;                 // each entry of the board's bus log, kept or not
  Subscribers<i2c::SequenceOnWire> wire;                 // each sequence on any controller's wire
};

class Simulation;

struct SimulationBuild {
  std::unique_ptr<Simulation> simulation;  // none when the options were refused
  std::string error;
};

class Simulation {
 public:
  static SimulationBuild create(SimulationOptions options = {});
  ~Simulation();
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;

  Platform& platform() { return *platform_; }
  Board& board() { return *board_; }
  ClassExtension& class_extension() { return *class_extension_; }
  DriverLoader& loader() { return *loader_; }
  ScriptRunner& script_runner() { return *script_runner_; }
  SimulationEvents& events() { return events_; }

  LoadResult load_shared(const std::filesystem::path& path) { return loader_->load_shared(path); }
  LoadResult load_static(DriverEntryFunction entry) { return loader_->load_static(entry); }
  RunReport run_script(const Script& script);
  // Unloads the driver outside a script, as its unload step does.
  NTSTATUS unload();
  // The platform's end-of-life checks, unless the last unload already ran them.
  void check_teardown();

 private:
  Simulation() = default;
  RunReport report() const;

  SimulationEvents events_;  // first: it outlives everything that publishes to it
  std::unique_ptr<Platform> platform_;
  std::unique_ptr<Board> board_;
  std::unique_ptr<ClassExtension> class_extension_;
  std::unique_ptr<ScriptRunner> script_runner_;
  std::unique_ptr<DriverLoader> loader_;
};

}  // namespace sim
