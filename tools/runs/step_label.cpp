/*
 * Builds a label from the call's name and adds the argument in brackets for three calls; other
 * calls show the name alone.
 */
#include "tools/runs/step_label.h"

#include <fmt/format.h>

namespace tools {

std::string step_label(const sim::Step& step) {
  std::string label(sim::call_name(step.call));
  if (step.call == sim::Call::power_enable) label += step.argument != 0 ? "(on)" : "(off)";
  if (step.call == sim::Call::start_acquisition) label += fmt::format("({} us)", step.argument);
  if (step.call == sim::Call::interrupt_enable) label += fmt::format("({})", step.argument);
  return label;
}

}  // namespace tools
