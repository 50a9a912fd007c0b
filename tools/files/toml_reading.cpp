/*
 * Parses a TOML file and gathers the problems found in it, so that the one reported is the
 * earliest in the file and not the first one noticed. Looking a key up through the reader also
 * records it as known. Once the lookups are done, keys of those tables that were never asked for
 * become problems too, and the lowest line wins.
 */
#include "tools/files/toml_reading.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <tuple>

#include "tools/files/text_file.h"

namespace tools {

std::optional<std::string> load_toml_file(const std::filesystem::path& path,
                                          const std::function<std::optional<std::string>(const toml::table&)>& read) {
  const std::string file = path.string();
  try {
    std::string text, reason;
    if (!read_text_file(file, text, reason)) return fmt::format("{}: cannot read: {}", file, reason);
    // Lives outside the inner try because `read` works on its nodes after parsing.
    toml::table root;
    try {
      root = toml::parse(text, file);
    } catch (const toml::parse_error& error) {
      // Caught apart from other exceptions because only a parse error carries a line number.
      // Whatever else is thrown, by `read` too, becomes an error text below.
      return fmt::format("{}:{}: {}", file, error.source().begin.line, error.description());
    }
    return read(root);
  } catch (const std::exception& error) {
    return fmt::format("{}: cannot read: {}", file, error.what());
  } catch (...) {
    return fmt::format("{}: cannot read: unexpected failure", file);
  }
}

std::string joined(std::span<const std::string_view> words) {
  std::string text;
  for (std::string_view word : words) {
    if (!text.empty()) text += ", ";
    text += word;
  }
  return text;
}

// The words carry their article to fit wrong_type's sentence, as in "must be a string, not an
// integer".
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

const toml::node* TomlReader::get(const toml::table& table, std::string_view section, std::string_view key,
                                  KeyKind kind) {
  // Tables are told apart by address, so the parsed tree must stay in place while the reader is
  // used. The first lookup in a table fixes its section name and its order number.
  auto read = std::find_if(read_tables_.begin(), read_tables_.end(),
                           [&](const ReadTable& candidate) { return candidate.table == &table; });
  if (read == read_tables_.end()) {
    read_tables_.push_back({&table, found_++, {std::string(section), {}, {}}});
    read = read_tables_.end() - 1;
  }
  std::vector<std::string_view>& keys = read->known.keys;
  // Recorded before the lookup, so an optional key that is absent still counts as known. The view
  // is kept, so the key's characters must outlive the reader.
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
    keys.push_back(key);
    if (kind == KeyKind::table) read->known.tables.push_back(key);
  }
  return table.get(key);
}

// Call it after the last get: a key not yet asked for would be reported as unknown. Tables never
// passed to get are not searched.
void TomlReader::report_unknown_keys() {
  for (const ReadTable& read : read_tables_) {
    for (auto&& [key, node] : *read.table) {
      const std::vector<std::string_view>& keys = read.known.keys;
      if (std::find(keys.begin(), keys.end(), key.str()) != keys.end()) continue;
      const std::string name = dotted(read.known.section, key.str());
      const std::uint32_t line = key.source().begin.line;
      add_problem(line, read.order, fmt::format("{}:{}: {}: {}", file_, line, name, unknown(read.known, name, node)));
    }
  }
}

void TomlReader::add_problem(std::uint32_t line, std::uint64_t order, std::string text) {
  problems_.push_back({line, order, std::move(text)});
}

void TomlReader::fail(std::uint32_t line, std::string_view key, std::string_view what) {
  add_problem(line, found_++, fmt::format("{}:{}: {}: {}", file_, line, key, what));
}

void TomlReader::fail(const toml::node& node, std::string_view key, std::string_view what) {
  fail(node.source().begin.line, key, what);
}

void TomlReader::wrong_type(const toml::node& node, std::string_view key, std::string_view wanted) {
  fail(node, key, fmt::format("must be {}, not {}", wanted, kind_of(node)));
}

std::optional<std::string> TomlReader::first_problem() const {
  if (problems_.empty()) return std::nullopt;
  const auto first = std::min_element(problems_.begin(), problems_.end(), [](const Problem& a, const Problem& b) {
    // Line first, then order of discovery; on a full tie min_element keeps the problem added
    // first.
    return std::tie(a.line, a.order) < std::tie(b.line, b.order);
  });
  return first->text;
}

}  // namespace tools
