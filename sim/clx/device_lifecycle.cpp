/*
 * Tracks how far a device has come through its life and builds the scripts that take it up and
 * back down. The free advance folds one step and its status into a DeviceState, and teardown reads
 * that state to pick the calls still owed, so the steps must be fed in the order they ran.
 * DeviceLifecycles does this for a map of slots and adds the driver's unload.
 */
#include "sim/clx/device_lifecycle.h"

namespace sim {

void advance(DeviceState& device, const Step& step, NTSTATUS status) {
  switch (step.call) {
    case Call::uninitialize_device:
      // added stays set, so a teardown built after this still removes the device.
      device.initialized = device.powered = device.started = false;
      return;
    case Call::remove_device:
      device = DeviceState{};
      return;
    default:
      break;
  }
  if (!NT_SUCCESS(status)) return;
  switch (step.call) {
    case Call::add_device:
      device.added = true;
      break;
    case Call::initialize_device:
      device.initialized = true;
      break;
    case Call::power_enable:
      device.powered = step.argument != 0;
      break;
    case Call::start_acquisition:
      device.started = true;
      break;
    case Call::stop_acquisition:
      device.started = false;
      break;
    default:
      break;
  }
}

bool ends_bring_up(Call call) {
  return call == Call::add_device || call == Call::initialize_device || call == Call::initialize_hardware;
}

Script bring_up(std::optional<std::uint32_t> start_interval_us) {
  Script script = {Step::after(0, Call::add_device), Step::after(0, Call::initialize_device),
                   Step::after(0, Call::initialize_hardware), Step::after(0, Call::query_device_information),
                   Step::after(0, Call::get_sensor_timing)};
  if (start_interval_us) {
    script.push_back(Step::after(0, Call::power_enable, 1));
    script.push_back(Step::after(0, Call::start_acquisition, *start_interval_us));
  }
  return script;
}

Script teardown(const DeviceState& device, Teardown how, Ticks delay, std::size_t slot) {
  Script script;
  auto add = [&](Call call, std::uint32_t argument = 0) {
    // Only the first call added finds the script empty and takes the delay, whichever call that
    // is.
    script.push_back(Step::after(script.empty() ? delay : 0, call, argument).on_device(slot));
  };
  if (how == Teardown::orderly && device.started) add(Call::stop_acquisition);
  if (how == Teardown::orderly && device.powered) add(Call::power_enable, 0);
  if (device.initialized) add(Call::uninitialize_device);
  if (device.added) add(Call::remove_device);
  return script;
}

void DeviceLifecycles::advance(const Step& step, NTSTATUS status) {
  if (step.call == Call::unload) {
    if (NT_SUCCESS(status)) unloaded_ = true;
    return;
  }
  // A slot first seen here gets an all-false state, which adds no calls to a teardown.
  sim::advance(devices_[step.device], step, status);
}

Script DeviceLifecycles::teardown() const {
  Script script;
  for (const auto& [slot, device] : devices_) {
    const Script down = sim::teardown(device, Teardown::orderly, 0, slot);
    script.insert(script.end(), down.begin(), down.end());
  }
  // The unload belongs to no device, so its step keeps the default slot 0.
  if (!unloaded_) script.push_back(Step::after(0, Call::unload));
  return script;
}

}  // namespace sim
