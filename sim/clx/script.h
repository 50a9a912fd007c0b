// A run script: the calls the plug-and-play manager and the sensor service make of a driver through its class
// extension, in order, each at a time of its own. The script runner (script_runner.h) plays it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/ntdef.h"
#include "sim/time.h"

namespace sim {

// What a step of a run script asks of the driver.
enum class Call {
  add_device,                // EvtDriverDeviceAdd with a fresh device-init record
  initialize_device,         // EvtInitializeDevice with the board's raw and translated resource lists
  initialize_hardware,       // EvtInitializeHardware
  query_device_information,  // EvtQueryDeviceInformation; every byte of the record is checked
  get_sensor_timing,         // EvtGetSensorTiming; every byte of the record is checked
  power_enable,              // EvtPowerEnable(argument != 0); its out value must become 0
  start_acquisition,         // EvtStartAcquisition(argument: the interval in microseconds)
  stop_acquisition,          // EvtStopAcquisition
  interrupt_enable,          // EvtInterruptEnable(argument)
  uninitialize_device,       // EvtUnInitializeDevice; no system thread of the device may outlive it
  remove_device,             // the framework deletes the device and its children, its context with them
  unload,                    // the driver object disposed of, DriverUnload, the image closed
};
inline constexpr std::size_t kCallCount = static_cast<std::size_t>(Call::unload) + 1;

std::string_view call_name(Call call);  // "add_device", ...
std::optional<Call> call_from_name(std::string_view name);

struct Step {
  enum class Timing {
    after,  // `time` is a delay after the previous step returned (the first: after the run started)
    at,     // `time` is an absolute interrupt time
  };
  Timing timing = Timing::after;
  Ticks time = 0;
  Call call = Call::add_device;
  // power_enable: 0 or 1; start_acquisition: the interval in microseconds; interrupt_enable: the value.
  std::uint32_t argument = 0;
  std::size_t device = 0;            // the device's slot on the board
  std::optional<NTSTATUS> expected;  // none: any success status

  static Step after(Ticks delay, Call call, std::uint32_t argument = 0) {
    return Step{Timing::after, delay, call, argument, 0, std::nullopt};
  }
  static Step at(Ticks time, Call call, std::uint32_t argument = 0) {
    return Step{Timing::at, time, call, argument, 0, std::nullopt};
  }
  Step& expect(NTSTATUS status) {
    expected = status;
    return *this;
  }
  Step& on_device(std::size_t slot) {
    device = slot;
    return *this;
  }
};

using Script = std::vector<Step>;

struct DefaultScriptOptions {
  std::uint32_t interval_us = 100'000;  // 100 ms
  Ticks acquisition = seconds(1);       // from the start of acquisition to its stop
  std::size_t device = 0;
};

// Add, initialize device and hardware, query information and timing, power on, start, wait, stop, power off,
// uninitialize, remove, unload.
Script default_script(const DefaultScriptOptions& options = {});

}  // namespace sim
