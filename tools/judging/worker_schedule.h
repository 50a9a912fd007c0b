// The polling worker judged against its own waits. The platform records what the worker asked each wait for (its
// time-out), what it got (time-out, interval event, exit) and when, and every call the class extension made into
// the driver (start and end); the driver's shared state follows from those calls exactly, except while a call is
// in flight, when the worker's unlocked reads may see it before or after. Replaying the worker's loop over those
// facts gives, with no inference from readings:
//   - the grid: an interval wake-up anchors it at its own time with the interval then in effect, and every timed
//     wait must ask for exactly the time to the next grid point, never less than 10 ms;
//   - the windows: the worker times its waits and reads only while its unlocked power test can pass, and reads
//     only when no stop came (under the lock) since the start that woke it;
//   - the permitted race: a power-down in flight at a wake-up may let that one reading run;
//   - one reading per wake-up at most, none before the worker's first wait or after its exit.
#pragma once

#include <vector>

#include "tools/runs/run_monitor.h"
#include "tools/runs/violation.h"

namespace tools {

// What the judgement reads: the run monitor's record of the run.
struct WorkerFacts {
  const std::vector<sim::WaitFact>& waits;  // the waits of the driver's system threads, in order
  const std::vector<sim::ClientCallFact>& calls;
  const std::vector<Reading>& readings;
  const std::vector<ObservedSample>& samples;
};

void check_worker_schedule(const WorkerFacts& facts, std::vector<Violation>& violations);
inline void check_worker_schedule(const RunMonitor& monitor, std::vector<Violation>& violations) {
  check_worker_schedule({monitor.worker_waits, monitor.client_calls, monitor.readings, monitor.samples}, violations);
}

}  // namespace tools
