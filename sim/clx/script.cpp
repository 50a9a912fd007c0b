/*
 * Translates calls to and from their text names and builds the standard script for one device's
 * whole life. Both name lookups share one table, so a name from call_name leads call_from_name
 * back to the same call.
 */
#include "sim/clx/script.h"

#include <array>

namespace sim {

namespace {

// Must follow the order of the Call enumerators, whose values index it: power_enable is 5, the
// sixth name.
constexpr std::array<std::string_view, kCallCount> kCallNames = {
    "add_device",        "initialize_device",   "initialize_hardware", "query_device_information",
    "get_sensor_timing", "power_enable",        "start_acquisition",   "stop_acquisition",
    "interrupt_enable",  "uninitialize_device", "remove_device",       "unload",
};

}  // namespace

std::string_view call_name(Call call) {
  // The index is not checked, so call must be below kCallCount.
  return kCallNames[static_cast<std::size_t>(call)];
}

std::optional<Call> call_from_name(std::string_view name) {
  for (std::size_t index = 0; index < kCallNames.size(); ++index) {
    if (kCallNames[index] == name) return static_cast<Call>(index);
  }
  return std::nullopt;
}

Script default_script(const DefaultScriptOptions& options) {
  Script script = {
      Step::after(0, Call::add_device),
      Step::after(0, Call::initialize_device),
      Step::after(0, Call::initialize_hardware),
      Step::after(0, Call::query_device_information),
      Step::after(0, Call::get_sensor_timing),
      Step::after(0, Call::power_enable, 1),
      Step::after(0, Call::start_acquisition, options.interval_us),
      Step::after(options.acquisition, Call::stop_acquisition),
      Step::after(0, Call::power_enable, 0),
      Step::after(0, Call::uninitialize_device),
      Step::after(0, Call::remove_device),
      Step::after(0, Call::unload),
  };
  // Step::after leaves the slot at 0, so it is set here, on the unload step as well.
  for (Step& step : script) step.device = options.device;
  return script;
}

}  // namespace sim
