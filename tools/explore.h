// Exploration: many runs of the driver on a scenario's board, each chosen by a seed (the interleaving at every
// blocking point and platform call, a random but legal sequence of class-extension calls with random timing, and
// random platform and bus faults), or, in bounded mode, every schedule of the scenario's own script with at most
// a few forced thread switches. Each run is judged against invariants that hold whatever the timing:
//   - every reading of the data block during measurement is made holding a wait lock;
//   - no mode change lands inside a reading (between its first poll and its last);
//   - samples come only while acquisition is started (from a start on a powered sensor to the next stop,
//     power-down or teardown), never after teardown;
//   - every sample's values are the chip's counts of that reading, converted with the fuse adjustment and turned
//     with the board's real mounting;
//   - readings stay on the grid of their start (or come 10 ms after the previous reading, the driver's floor);
//   - the verifier stays clean, the run ends (no hang), and once faults stop a fresh bring-up, power-on and start
//     give a sample within one period (liveness).
// A failing run prints its seed and one command that replays it byte for byte.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sim/faults.h"
#include "sim/time.h"
#include "tools/scenario.h"

namespace tools {

struct Violation {
  std::string invariant;  // short name, e.g. "sample while not started"
  sim::Ticks time = 0;
  std::string detail;
};

// One judged run.
struct ExploreRun {
  std::uint64_t seed = 0;               // random mode
  std::vector<std::uint64_t> switches;  // bounded mode: the choice points where the run switched
  std::size_t steps = 0;
  std::size_t samples = 0;
  std::size_t readings = 0;
  std::uint64_t platform_faults = 0;  // platform calls failed on purpose
  std::size_t bus_bursts = 0;         // windows of bus faults
  std::uint64_t choice_points = 0;    // bounded mode: the choice points the run met
  bool liveness_checked = false;
  std::vector<Violation> violations;
  std::string trace;  // the run in full (steps, faults, the driver's messages), when asked for
};

// One seed: its own sequence of class-extension calls on the scenario's board (the scenario's script and
// expectations are not used).
ExploreRun explore_seed(const Scenario& scenario, const std::filesystem::path& image, std::uint64_t seed,
                        double fault_rate, bool trace);

// One schedule of the scenario's own script: FIFO, except a switch at each listed choice point.
ExploreRun explore_schedule(const Scenario& scenario, const std::filesystem::path& image,
                            const std::vector<std::uint64_t>& switches, bool trace);

struct BoundedSummary {
  std::size_t schedules = 0;
  bool complete = true;  // false: stopped at the schedule limit before every schedule was run
  std::vector<ExploreRun> failures;
  std::uint64_t baseline_choice_points = 0;
};

// Every schedule with at most `bound` forced switches, depth first, up to `limit` schedules.
BoundedSummary explore_bounded(const Scenario& scenario, const std::filesystem::path& image, unsigned bound,
                               std::size_t limit);

// Systematic faults: the scenario's own script runs once to list every fallible platform call it makes, by
// service, the driver's call site and the class-extension call in progress (or the thread); then once per such
// site with the first call there failed. Each of those runs must end without a hang, with a clean verifier
// (nothing leaked, no thread left running), within the invariants above, and with the failure visible: a call
// that returned a failure status or an error message from the driver. A failed pause (KeDelayExecutionThread) is
// the one the driver absorbs by design.
struct SweepCase {
  sim::Service service = sim::Service::pool_allocate;
  std::string site;   // the driver's call site
  std::string phase;  // what was going on
  std::uint64_t call = 0;
  NTSTATUS injected = 0;
  std::string outcome;    // the first failed call with its status, and the driver's first error message
  bool absorbed = false;  // no failure visible, and the service is one whose failure the driver absorbs
  std::vector<Violation> violations;
};

struct SweepReport {
  std::string file;                // the scenario's file
  std::string error;               // the scenario could not be run
  std::size_t fallible_calls = 0;  // in the run without faults
  std::array<std::size_t, sim::kServiceCount> calls_by_service{};
  std::array<std::size_t, sim::kServiceCount> sites_by_service{};
  std::vector<SweepCase> cases;
  std::size_t failed() const;
};

SweepReport sweep_faults(const Scenario& scenario, const std::filesystem::path& image);
std::string render(const SweepReport& report);

// The report line of a run: "seed 17: 2 violations" and each violation on its own line.
std::string render_violations(const ExploreRun& run);

}  // namespace tools
