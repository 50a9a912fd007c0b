/*
 * Holds the helpers that commands share: loading a scenario with its error printed, and validators
 * that return an empty string for accepted text or else the message to show.
 */
#include "tools/commands/command.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace tools {

std::optional<Scenario> load_scenario_or_say(const std::string& path) {
  ScenarioLoad loaded = load_scenario(path);
  if (!loaded.scenario) std::fprintf(stderr, "vy3310sim: %s\n", loaded.error.c_str());
  return loaded.scenario;
}

CLI::Validator finite_range(double low, double high) {
  return CLI::Validator(
      [low, high](std::string& text) -> std::string {
        char* end = nullptr;
        // strtod sets errno on a range error but does not clear it on success, so an old value
        // would refuse a good number.
        errno = 0;
        const double value = std::strtod(text.c_str(), &end);
        // `end` must reach the terminator: "1.5x" stops at the x and is refused.
        if (text.empty() || end == text.c_str() || *end != 0) return "not a number: " + text;
        if (!std::isfinite(value) || errno == ERANGE) return "not a finite number: " + text;
        if (value < low || value > high) {
          return fmt::format("{} is not between {} and {}", text, low, high);
        }
        return {};
      },
      fmt::format("NUMBER in [{} - {}]", low, high));
}

CLI::Validator unsigned_64() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        std::uint64_t value = 0;
        const char* end = text.data() + text.size();
        auto [stop, error] = std::from_chars(text.data(), end, value);
        // Checked before the range, so "-1" is called no whole number, while 18446744073709551616
        // passes here and is reported as too large.
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
          return "not a whole number from 0 to 18446744073709551615: " + text;
        }
        if (error == std::errc::result_out_of_range) return "more than 64 bits: " + text;
        if (error != std::errc() || stop != end) return "not a whole number: " + text;
        return {};
      },
      "UINT64");
}

}  // namespace tools
