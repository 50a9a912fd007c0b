/*
 * Formats times and violations for reports; seven decimals resolve one 100-ns tick, so 1050000
 * ticks give "0.1050000 s".
 */
#include "tools/runs/violation.h"

#include <fmt/format.h>

namespace tools {

std::string seconds_text(sim::Ticks time) {
  return fmt::format("{:.7f} s", static_cast<double>(time) / sim::kTicksPerSecond);
}

std::string render(const Violation& violation) {
  return fmt::format("{} at {}: {}", violation.invariant, seconds_text(violation.time), violation.detail);
}

}  // namespace tools
