/*
 * Plays calls to the class extension one at a time, each as a script of a single step, and records
 * the call beside its result. The functions below feed each returned status into a device state,
 * from which the teardown is derived when a bring-up fails.
 */
#include "tools/runs/class_extension_stepper.h"

#include <fmt/format.h>

#include <cstdint>

#include "tools/runs/step_label.h"
#include "tools/runs/violation.h"

namespace tools {

using sim::Call;

sim::StepResult ClassExtensionStepper::step(sim::Step step) {
  // Recorded before it runs; a result is added below in either case, so script and results stay in
  // step.
  script.push_back(step);
  sim::RunReport report = system_.run_script({step});
  sim::StepResult result;
  if (!report.steps.empty()) {
    result = report.steps.front();
  } else {
    // A call that left no result is given a failure at the present time, so callers can rely on
    // the status.
    result.call = step.call;
    result.status = STATUS_UNSUCCESSFUL;
    result.time = result.end = system_.platform().now();
  }
  if (report.run.outcome != sim::RunOutcome::completed) {
    // Not cleared by later calls.
    hang = report.run.outcome == sim::RunOutcome::hang ? report.run.report : "the run reached its time limit";
  }
  results.push_back(result);
  if (trace_) {
    log += fmt::format("  {:>16}  {:<28} {:#010x}\n", seconds_text(result.time), step_label(step),
                       static_cast<std::uint32_t>(result.status));
  }
  return result;
}

bool bring_up(ClassExtensionStepper& stepper, sim::DeviceState& device) {
  device = {};
  for (const sim::Step& step : sim::bring_up()) {
    const NTSTATUS status = stepper.step(step).status;
    // Comes before the check, so the state also reflects the call that failed.
    sim::advance(device, step, status);
    if (!NT_SUCCESS(status)) return false;
  }
  return true;
}

void tear_down(ClassExtensionStepper& stepper, sim::Ticks delay, sim::DeviceState& device) {
  for (const sim::Step& step : sim::teardown(device, sim::Teardown::surprise, delay)) stepper.step(step);
  device = {};
}

void run_legally(ClassExtensionStepper& stepper, const std::vector<sim::Step>& script) {
  sim::DeviceState device;
  for (const sim::Step& step : script) {
    const sim::StepResult result = stepper.step(step);
    if (stepper.hang) return;
    sim::advance(device, step, result.status);
    if (sim::ends_bring_up(step.call) && !NT_SUCCESS(result.status)) {
      tear_down(stepper, 0, device);
      if (!stepper.hang) stepper.step(sim::Step::after(0, Call::unload));
      return;
    }
  }
}

}  // namespace tools
