// Exploration: many runs of the driver on a scenario's board, each chosen by a seed (the interleaving at every
// blocking point and platform call, a random but legal sequence of class-extension calls with random timing, and
// random platform and bus faults), or, in bounded mode, every schedule of the scenario's own script with at most
// a few forced thread switches. Each run is judged against the invariants (tools/judging/invariants.h). A failing run
// prints its seed or schedule and one command that replays it byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/files/scenario_file.h"
#include "tools/runs/violation.h"

namespace tools {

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
  bool stopped = false;  // the run passed one of its bounds: a runaway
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
  bool complete = true;        // false: stopped at the schedule limit before every schedule was run
  bool worker_failed = false;  // a worker process ended before reporting its schedule (said on standard error)
  std::vector<ExploreRun> failures;
  std::uint64_t baseline_choice_points = 0;
};

// Every schedule with at most `bound` forced switches, up to `limit` schedules, run by `jobs` worker processes
// (1: in this process). Level by level: the schedules with no switch, then those with one, ..., each level's in
// an order made from the previous level's runs alone, so the schedules run, the limit's cut and the failures (in
// that order) are the same for any number of workers.
BoundedSummary explore_bounded(const Scenario& scenario, const std::filesystem::path& image, unsigned bound,
                               std::size_t limit, unsigned jobs = 1);

// The violations of a run, each on its own indented line.
std::string render_violations(const ExploreRun& run);

}  // namespace tools
