#include "tools/runs/class_extension_stepper.h"

#include <fmt/format.h>

#include <cstdint>

#include "tools/runs/step_label.h"
#include "tools/runs/violation.h"

namespace tools {

using sim::Call;

sim::StepResult ClassExtensionStepper::step(sim::Step step) {
  script.push_back(step);
  sim::RunReport report = system_.run_script({step});
  sim::StepResult result;
  if (!report.steps.empty()) {
    result = report.steps.front();
  } else {
    result.call = step.call;
    result.status = STATUS_UNSUCCESSFUL;
    result.time = result.end = system_.platform().now();
  }
  if (report.run.outcome != sim::RunOutcome::completed) {
    hang = report.run.outcome == sim::RunOutcome::hang ? report.run.report : "the run reached its time limit";
  }
  results.push_back(result);
  if (trace_) {
    log += fmt::format("  {:>16}  {:<28} {:#010x}\n", seconds_text(result.time), step_label(step),
                       static_cast<std::uint32_t>(result.status));
  }
  return result;
}

bool bring_up(ClassExtensionStepper& stepper, DeviceProgress& device) {
  device = {};
  if (!NT_SUCCESS(stepper.step(sim::Step::after(0, Call::add_device)).status)) return false;
  device.added = true;
  if (!NT_SUCCESS(stepper.step(sim::Step::after(0, Call::initialize_device)).status)) return false;
  device.initialized = true;
  if (!NT_SUCCESS(stepper.step(sim::Step::after(0, Call::initialize_hardware)).status)) return false;
  if (!NT_SUCCESS(stepper.step(sim::Step::after(0, Call::query_device_information)).status)) return false;
  return NT_SUCCESS(stepper.step(sim::Step::after(0, Call::get_sensor_timing)).status);
}

void tear_down(ClassExtensionStepper& stepper, sim::Ticks delay, DeviceProgress& device) {
  if (device.initialized) stepper.step(sim::Step::after(delay, Call::uninitialize_device));
  if (device.added) stepper.step(sim::Step::after(device.initialized ? 0 : delay, Call::remove_device));
  device = {};
}

void run_legally(ClassExtensionStepper& stepper, const std::vector<sim::Step>& script) {
  DeviceProgress device;
  for (const sim::Step& step : script) {
    const sim::StepResult result = stepper.step(step);
    if (stepper.hang) return;
    const bool ok = NT_SUCCESS(result.status);
    switch (step.call) {
      case Call::add_device:
        device.added = ok;
        break;
      case Call::initialize_device:
        device.initialized = ok;
        break;
      case Call::uninitialize_device:
        device.initialized = false;
        break;
      case Call::remove_device:
        device.added = false;
        break;
      default:
        break;
    }
    const bool bring_up =
        step.call == Call::add_device || step.call == Call::initialize_device || step.call == Call::initialize_hardware;
    if (bring_up && !ok) {
      tear_down(stepper, 0, device);
      if (!stepper.hang) stepper.step(sim::Step::after(0, Call::unload));
      return;
    }
  }
}

}  // namespace tools
