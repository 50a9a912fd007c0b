// The invariants a judged run must keep, whatever the timing:
//   - every reading of the data block during measurement is made holding a wait lock, and no mode change lands
//     inside a reading (between its first poll and its last): both seen as they happen, by the run monitor;
//   - the worker keeps its schedule, judged from its own waits and the class extension's calls: each timed wait
//     aims at the next point of the grid its start anchored (never less than 10 ms), and it reads only while
//     acquisition is started, with the one reading a power-down in flight permits (tools/judging/worker_schedule.h);
//   - every sample's values are the chip's counts of that reading, converted with the fuse adjustment and turned
//     with the board's real mounting;
//   - the verifier stays clean and the run ends (no hang);
//   - once faults stop, every call succeeds (recovery), and a fresh bring-up, power-on and start give a sample
//     within one period (liveness);
//   - a scenario's own script gets from each call what the script expects.
// Each check adds what it finds to a list of violations.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "sim/clx/script_runner.h"
#include "sim/simulation.h"
#include "sim/time.h"
#include "tools/runs/class_extension_stepper.h"
#include "tools/runs/run_monitor.h"
#include "tools/runs/violation.h"

namespace tools {

// The worker's pause between two polls of one reading.
inline constexpr sim::Ticks kDataReadyPause = sim::milliseconds(5);

// Judges the run as it is left: runs the platform's end-of-life checks, then adds the monitor's violations (before
// those already in `violations`), the grid, the acquisition windows, the sample values, a hang and the verifier's
// error findings, and orders all of `violations` by time (those of one time keep their order).
void judge_run(sim::Simulation& system, const RunMonitor& monitor, const ClassExtensionStepper& stepper,
               std::vector<Violation>& violations);

// Liveness: after `start` (a start of acquisition with `period` on a freshly brought-up, powered device, no
// faults armed) the first sample comes within one period and a data-ready pause, and three periods give at least
// three samples.
void check_liveness(const RunMonitor& monitor, const sim::StepResult& start, sim::Ticks period,
                    std::vector<Violation>& violations);

// Recovery: every call from the `from`th on (those made after faults stopped) succeeded, but for a bring-up call
// that `refusal` expects to fail (a scenario whose script expects its bring-up refused): that one must fail with
// the status it expects, and the bring-up must not get past it.
void check_recovery(const ClassExtensionStepper& stepper, std::size_t from, std::vector<Violation>& violations,
                    const std::optional<sim::Step>& refusal = std::nullopt);

// Every call returned what its step expects (a scenario's own script).
void check_steps(const ClassExtensionStepper& stepper, std::vector<Violation>& violations);

}  // namespace tools
