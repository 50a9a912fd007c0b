/*
 * Turns a seed into scheduler options; seed 0 keeps the defaults unless exploration is asked for
 * directly.
 */
#include "tools/runs/seeded_scheduler.h"

namespace tools {

sim::SchedulerOptions exploring_scheduler(std::uint64_t seed) {
  sim::SchedulerOptions scheduler;
  scheduler.explore = true;
  scheduler.seed = seed;
  scheduler.preempt_probability = 0.05;
  return scheduler;
}

sim::SchedulerOptions scheduler_for_seed(std::uint64_t seed) {
  return seed != 0 ? exploring_scheduler(seed) : sim::SchedulerOptions{};
}

}  // namespace tools
