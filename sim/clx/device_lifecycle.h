// The life of a device as a class extension takes it: added by the plug-and-play manager, initialized, its
// hardware brought up, powered, acquiring; then stopped, powered off, uninitialized and removed. Each step is
// legal only from where the steps before left the device, and a failed step of the bring-up (add, initialize,
// initialize hardware) ends it: the class extension makes no further call on that device but its teardown. Every
// caller that plays a device's life (runs, scenarios, explorations, fault sweeps) follows it from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "platform/ntdef.h"
#include "sim/clx/script.h"
#include "sim/time.h"

namespace sim {

// Where one device stands: what the steps that succeeded have set up and no later step undid.
struct DeviceState {
  bool added = false;        // the framework's device exists
  bool initialized = false;  // EvtInitializeDevice succeeded; EvtUnInitializeDevice has not run since
  bool powered = false;      // the last EvtPowerEnable that succeeded turned it on
  bool started = false;      // an EvtStartAcquisition succeeded with no stop since
};

// The state after `step` returned `status`. A step moves the device only when it succeeded, except the two that
// take it down (uninitialize, remove): they take it down whatever they return, as the class extension never makes
// them twice.
void advance(DeviceState& device, const Step& step, NTSTATUS status);

// Whether a failure of `call` ends the device's bring-up.
bool ends_bring_up(Call call);

// The bring-up, each call right after the one before: add, initialize device and hardware, query information and
// timing; with `start_interval_us`, power on and start acquisition at that interval too.
Script bring_up(std::optional<std::uint32_t> start_interval_us = std::nullopt);

enum class Teardown {
  orderly,   // as the sensor service ends a device: stop, power off, uninitialize, remove
  surprise,  // as a surprise removal: uninitialize, remove, whatever the device was doing
};

// The calls that take `device` down from where it stands, the first `delay` after the step before, the others
// right after; on the device in `slot`.
Script teardown(const DeviceState& device, Teardown how, Ticks delay = 0, std::size_t slot = 0);

// The devices of a whole script, slot by slot, and whether the driver was unloaded.
class DeviceLifecycles {
 public:
  void advance(const Step& step, NTSTATUS status);
  DeviceState device(std::size_t slot) const {
    const auto found = devices_.find(slot);
    return found == devices_.end() ? DeviceState{} : found->second;
  }

  // What the class extension does to end the run from here: an orderly teardown of every device, in slot order,
  // then the driver's unload (unless it was unloaded).
  Script teardown() const;

 private:
  std::map<std::size_t, DeviceState> devices_;
  bool unloaded_ = false;
};

}  // namespace sim
