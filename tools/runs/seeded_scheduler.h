// The scheduler a seed asks for. A seed chooses the interleaving at every blocking point, with a 5% chance of a
// thread switch at each platform call; `run` and scenarios take seed 0 as "no exploration" (FIFO).
#pragma once

#include <cstdint>

#include "sim/kernel/scheduler.h"

namespace tools {

// Exploring with `seed`, whatever its value.
sim::SchedulerOptions exploring_scheduler(std::uint64_t seed);

// Exploring with `seed` when it is not 0; FIFO for 0.
sim::SchedulerOptions scheduler_for_seed(std::uint64_t seed);

}  // namespace tools
