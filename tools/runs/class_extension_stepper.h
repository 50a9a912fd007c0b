// Stepping the class extension: its calls made one at a time, so that each next call can depend on what the
// calls before it returned, with the calls and their results kept for the judgement. Also a device's bring-up,
// teardown and a whole script played call by call as its lifecycle (sim/clx/device_lifecycle.h) has them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/clx/device_lifecycle.h"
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

// The bring-up without power or start (sim/clx/device_lifecycle.h), call by call; a failure ends it. True when
// every call succeeded; `device` follows the calls.
bool bring_up(ClassExtensionStepper& stepper, sim::DeviceState& device);

// A surprise removal of the device from where it stands (uninitialize, remove), the first call `delay` after the
// last.
void tear_down(ClassExtensionStepper& stepper, sim::Ticks delay, sim::DeviceState& device);

// Runs a script as a class extension would when calls fail: a device whose bring-up failed gets no further calls
// but its teardown (a surprise removal), and the driver is unloaded.
void run_legally(ClassExtensionStepper& stepper, const std::vector<sim::Step>& script);

}  // namespace tools
