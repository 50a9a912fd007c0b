// What board and scenario files share: words for TOML values, and the problems a reader finds, each one line
// "FILE:LINE: KEY: reason", of which the one on the earliest line is reported.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

std::string joined(std::span<const std::string_view> words);  // "a, b, c"
std::string_view kind_of(const toml::node& node);             // "an integer", "a table", ...

class TomlReader {
 protected:
  TomlReader(std::string file, std::filesystem::path folder) : file_(std::move(file)), folder_(std::move(folder)) {}

  static std::string dotted(std::string_view section, std::string_view key);
  void fail(std::uint32_t line, std::string_view key, std::string_view what);
  void fail(const toml::node& node, std::string_view key, std::string_view what);
  void wrong_type(const toml::node& node, std::string_view key, std::string_view wanted);
  // The problem on the earliest line (of those on one line, the first found), or none.
  std::optional<std::string> first_problem() const;

  std::string file_;
  std::filesystem::path folder_;

 private:
  struct Problem {
    std::uint32_t line;
    std::string text;
  };
  std::vector<Problem> problems_;
};

}  // namespace tools
