#include "tools/files/toml_reading.h"

#include <fmt/format.h>

#include <algorithm>

namespace tools {

std::string joined(std::span<const std::string_view> words) {
  std::string text;
  for (std::string_view word : words) {
    if (!text.empty()) text += ", ";
    text += word;
  }
  return text;
}

std::string_view kind_of(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a floating-point number";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::table:
      return "a table";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

std::string TomlReader::dotted(std::string_view section, std::string_view key) {
  return section.empty() ? std::string(key) : fmt::format("{}.{}", section, key);
}

void TomlReader::fail(std::uint32_t line, std::string_view key, std::string_view what) {
  problems_.push_back({line, fmt::format("{}:{}: {}: {}", file_, line, key, what)});
}

void TomlReader::fail(const toml::node& node, std::string_view key, std::string_view what) {
  fail(node.source().begin.line, key, what);
}

void TomlReader::wrong_type(const toml::node& node, std::string_view key, std::string_view wanted) {
  fail(node, key, fmt::format("must be {}, not {}", wanted, kind_of(node)));
}

std::optional<std::string> TomlReader::first_problem() const {
  if (problems_.empty()) return std::nullopt;
  const auto first = std::min_element(problems_.begin(), problems_.end(),
                                      [](const Problem& a, const Problem& b) { return a.line < b.line; });
  return first->text;
}

}  // namespace tools
