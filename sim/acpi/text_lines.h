// Reading a tool's text output line by line: splitting it into lines, trimming them, their first word, and the
// last few lines for a message.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sim::acpi {

inline std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

inline std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

inline std::string_view first_token(std::string_view text) {
  return text.substr(0, text.find(' '));
}

// The last few non-empty lines of a tool's output, for messages.
inline std::string last_lines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> kept;
  for (auto line : split_lines(text)) {
    line = trim(line);
    if (!line.empty()) kept.push_back(line);
  }
  if (kept.size() > count) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(count));
  return fmt::format("{}", fmt::join(kept, "\n"));
}

}  // namespace sim::acpi
