// What board and scenario files share: the loading of a TOML file, words for TOML values, the keys a reader
// knows (those it looks up: any other key of a table it reads is unknown), and the problems a reader finds, each
// one line "FILE:LINE: KEY: reason", of which the one on the earliest line is reported.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

// Times longer than an hour are refused: no board or scenario needs them, and they keep virtual time far from
// overflow.
constexpr double kLongestMilliseconds = 3'600'000.0;
// The largest integer a TOML file can hold: the bound of counts and seeds that have no other.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// Reads and parses the file at `path` and runs `read` over its table, which returns the first problem it found,
// if any. Whatever goes wrong on the way is the result, and nothing escapes as an exception: "FILE: cannot read:
// REASON" for the file, "FILE:LINE: what" for its syntax.
std::optional<std::string> load_toml_file(const std::filesystem::path& path,
                                          const std::function<std::optional<std::string>(const toml::table&)>& read);

std::string joined(std::span<const std::string_view> words);  // "a, b, c"
std::string_view kind_of(const toml::node& node);             // "an integer", "a table", ...

class TomlReader {
 protected:
  TomlReader(std::string file, std::filesystem::path folder) : file_(std::move(file)), folder_(std::move(folder)) {}
  virtual ~TomlReader() = default;

  // The keys a reader looked up in one table ("" for the top level), in the order it first looked them up; a
  // table of the file is a `table` key.
  struct KnownKeys {
    std::string section;
    std::vector<std::string_view> keys, tables;
  };
  enum class KeyKind { value, table };

  // The node at `key` in `table` (of `section`), or none: either way a key the reader knows there.
  const toml::node* get(const toml::table& table, std::string_view section, std::string_view key,
                        KeyKind kind = KeyKind::value);
  // Each key of the tables looked into that the reader never looked up is a problem, as `unknown` words it (called
  // with the key's dotted name), ranked as if found when the reader first looked into its table.
  void report_unknown_keys();
  virtual std::string unknown(const KnownKeys& known, std::string_view key, const toml::node& node) const = 0;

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
    std::uint64_t order;  // of those on one line, the lowest is the first found
    std::string text;
  };
  struct ReadTable {
    const toml::table* table;
    std::uint64_t order;  // when the reader first looked into it
    KnownKeys known;
  };
  void add_problem(std::uint32_t line, std::uint64_t order, std::string text);

  std::vector<Problem> problems_;
  std::vector<ReadTable> read_tables_;
  std::uint64_t found_ = 0;  // problems found and tables looked into so far
};

}  // namespace tools
