// Bounds on a simulated run, so that a runaway driver (a thread that never blocks, a wait that never waits, an
// allocation in a loop) ends the run with its reason within moments instead of filling the machine. Tests bound
// every run; the tool's runs are bounded only in the steps they take at one instant.
#pragma once

#include <cstdint>

#include "sim/time.h"

namespace sim {

struct RunBounds {
  Ticks max_time = 0;                // virtual interrupt time past which nothing runs; 0: none
  std::uint64_t max_steps = 0;       // scheduler steps (platform calls, waits, delays, signals); 0: none
  std::uint64_t max_pool_bytes = 0;  // non-paged pool held at once; 0: none
  // Scheduler steps while the clock stands still: a thread spinning on a wait that never waits. Every run has
  // this bound (a run takes at most a few thousand steps at one instant); 0: none.
  std::uint64_t max_steps_at_one_time = 1'000'000;
  // Scheduler steps one thread takes without ever blocking, in either time mode: a thread spinning while the clock
  // runs (real time). Every run has this bound too; 0: none.
  std::uint64_t max_steps_without_blocking = 1'000'000;

  // What a platform made without bounds of its own gets: none, unless a program (the test suite) sets it.
  static RunBounds& process_default() {
    static RunBounds bounds;
    return bounds;
  }
};

}  // namespace sim
