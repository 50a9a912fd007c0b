// Stepping the class extension: its calls made one at a time, so that each next call can depend on what the
// calls before it returned, with the calls and their results kept for the judgement. Also the call sequences a
// class extension makes as a device comes and goes: bring-up, teardown, and a script played as the class extension
// would play it when calls fail.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/clx/script_runner.h"
#include "sim/simulation.h"
#include "sim/time.h"

namespace tools {

class ClassExtensionStepper {
 public:
  // With `trace`, each call is also written to `log` as it returns.
  ClassExtensionStepper(sim::Simulation& system, bool trace) : system_(system), trace_(trace) {}

  // Makes one call and waits until it returns (or the run hangs or reaches its time limit: then `hang` says so).
  sim::StepResult step(sim::Step step);

  std::vector<sim::Step> script;         // every call made, in order
  std::vector<sim::StepResult> results;  // what each returned
  std::optional<std::string> hang;       // the run did not complete, with the scheduler's report
  std::string log;                       // with `trace`: one line per call

 private:
  sim::Simulation& system_;
  bool trace_;
};

// How far up the device is: which of its bring-up calls succeeded, so teardown undoes exactly those.
struct DeviceProgress {
  bool added = false;
  bool initialized = false;
};

// The calls that bring a device up, in order; a failure ends the bring-up. True when every one succeeded.
bool bring_up(ClassExtensionStepper& stepper, DeviceProgress& device);

// Uninitialises (if initialised) and removes (if added) the device, the first call `delay` after the last.
void tear_down(ClassExtensionStepper& stepper, sim::Ticks delay, DeviceProgress& device);

// Runs a script as a class extension would when calls fail: a device whose add or initialisation failed gets no
// further calls but its teardown (uninitialise if its initialisation succeeded, then removal), and the driver is
// unloaded.
void run_legally(ClassExtensionStepper& stepper, const std::vector<sim::Step>& script);

}  // namespace tools
