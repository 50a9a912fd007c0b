/*
 * Turns the text that acpiexec prints into values the simulation can use, and brings device paths
 * into the form acpiexec prints. parse_evaluation looks for the outcome line of one path and, when
 * an object was returned, hands the lines after it to ObjectReader. The reader walks those lines
 * with a single cursor, and packages call back into read() for their elements, so nested objects
 * share the cursor and the error text. Failures travel as an empty optional plus a message, and
 * ParsedObject ends up with either a value or an error.
 */
#include "sim/acpi/acpiexec_output.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <optional>

#include "sim/acpi/text_lines.h"

namespace sim::acpi {

namespace {

// Succeeds only when the whole text is one number: "12G" in base 16 stops at the G and gives none,
// as do empty text and a number too large for Number.
template <typename Number>
std::optional<Number> parse_number(std::string_view text, int base) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

bool is_hex_byte(std::string_view token) {
  return token.size() == 2 && std::isxdigit(static_cast<unsigned char>(token[0])) &&
         std::isxdigit(static_cast<unsigned char>(token[1]));
}

// One line of a buffer dump, "0010: 11 12 13 14   // ....": the bytes it shows. None when it is not a dump line.
std::optional<AcpiBuffer> dump_bytes(std::string_view line) {
  line = trim(line);
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0 || !parse_number<unsigned>(line.substr(0, colon), 16)) {
    return std::nullopt;
  }
  AcpiBuffer bytes;
  std::string_view rest = line.substr(colon + 1);
  for (;;) {
    rest = trim(rest);
    const auto token = first_token(rest);
    // The "//" before the character column is two characters long but not hex digits, so it ends
    // the bytes here.
    if (!is_hex_byte(token)) break;
    // The dereference relies on is_hex_byte: two hex digits are at most FF, which fits a
    // std::uint8_t.
    bytes.push_back(*parse_number<std::uint8_t>(token, 16));
    rest.remove_prefix(token.size());
  }
  return bytes;
}

// Reads the object acpiexec printed starting at lines[next], leaving next after its last line.
class ObjectReader {
 public:
  // The lines and the path are views, so the text behind them must outlive the reader.
  ObjectReader(std::vector<std::string_view> lines, std::size_t next, std::string_view path)
      : lines_(std::move(lines)), next_(next), path_(path) {}

  // Consumes the object's first line and picks the reader by its prefix. The readers for buffers
  // and packages move next_ further, so after a success it stands behind the whole object.
  std::optional<AcpiValue> read() {
    // The debugger's prompt runs on a thread of its own: now and then it moves a line break to the next line.
    while (next_ < lines_.size() && trim(lines_[next_]).empty()) ++next_;
    if (next_ >= lines_.size()) {
      if (error_.empty()) error_ = fmt::format("acpiexec's output for {} ends inside the object", path_);
      return std::nullopt;
    }
    const std::string_view line = trim(lines_[next_++]);
    if (line.starts_with("[Integer] = ")) return read_integer(line);
    if (line.starts_with("[String] Length ")) return read_string(line);
    if (line.starts_with("[Buffer] Length ")) return read_buffer(line);
    if (line.starts_with("[Package] Contains ")) return read_package(line);
    return fail(fmt::format("an object the simulation cannot answer with: {}", line));
  }

  const std::string& error() const { return error_; }

 private:
  // Returns the empty optional so that callers can write "return fail(...)". The first message is
  // kept.
  std::optional<AcpiValue> fail(std::string message) {
    if (error_.empty()) error_ = fmt::format("{} returned {}", path_, message);
    return std::nullopt;
  }

  // "[Integer] = 0000000000000012"
  std::optional<AcpiValue> read_integer(std::string_view line) {
    // The digits are hex without a prefix: 0000000000000012 gives 18. More than 64 bits of value
    // is refused.
    const auto digits = first_token(trim(line.substr(line.find('=') + 1)));
    const auto number = parse_number<std::uint64_t>(digits, 16);
    if (!number) return fail(fmt::format("an integer that cannot be read: {}", line));
    return AcpiValue::integer(*number);
  }

  // "[String] Length 06 = "0 -1 0"": the length in hex; the text in quotes, with C-like escapes. A text too long
  // for acpiexec to print whole ends in "..." and is refused rather than cut short.
  std::optional<AcpiValue> read_string(std::string_view line) {
    const auto length_text = line.substr(std::string_view("[String] Length ").size());
    const auto length = parse_number<std::size_t>(first_token(length_text), 16);
    const auto open = line.find("= \"");
    if (!length || open == std::string_view::npos) return fail(fmt::format("a string that cannot be read: {}", line));
    std::string text;
    // Skips the three characters of the opening (equals sign, space, quote), so i stands on the
    // first character of the text.
    std::size_t i = open + 3;
    for (;; ++i) {
      if (i >= line.size()) return fail(fmt::format("a string without its closing quote: {}", line));
      const char c = line[i];
      if (c == '"') break;
      if (c != '\\') {
        text.push_back(c);
        continue;
      }
      // Steps onto the character after the backslash, so an escaped quote is never taken for the
      // closing one.
      if (++i >= line.size()) return fail(fmt::format("a string that cannot be read: {}", line));
      switch (line[i]) {
        case 'a':
          text.push_back('\a');
          break;
        case 'b':
          text.push_back('\b');
          break;
        case 'f':
          text.push_back('\f');
          break;
        case 'n':
          text.push_back('\n');
          break;
        case 'r':
          text.push_back('\r');
          break;
        case 't':
          text.push_back('\t');
          break;
        case 'v':
          text.push_back('\v');
          break;
        case '\\':
        case '"':
        case '\'':
          text.push_back(line[i]);
          break;
        case 'x': {
          std::size_t digits = 0;
          // Takes one or two hex digits: \x41 gives the character 65, "A". A third digit would be
          // ordinary text.
          while (digits < 2 && i + 1 + digits < line.size() &&
                 std::isxdigit(static_cast<unsigned char>(line[i + 1 + digits]))) {
            ++digits;
          }
          if (digits == 0) return fail(fmt::format("a string with an unknown escape: {}", line));
          text.push_back(static_cast<char>(*parse_number<unsigned>(line.substr(i + 1, digits), 16)));
          // Leaves i on the last digit, because the loop's own ++i then moves past it.
          i += digits;
          break;
        }
        default:
          return fail(fmt::format("a string with an unknown escape: {}", line));
      }
    }
    // Comes before the length check, since a shortened text would otherwise be reported as a plain
    // length mismatch.
    if (line.substr(i + 1).starts_with("...")) {
      return fail(fmt::format("a string of {} characters, longer than acpiexec prints", *length));
    }
    // The length counts decoded characters: \n takes two characters in the line but adds one to
    // text.
    if (text.size() != *length) {
      return fail(fmt::format("a string of {} characters that reads as {}: {}", *length, text.size(), line));
    }
    return AcpiValue::string(std::move(text));
  }

  // "[Buffer] Length 03 =     0000: 01 02 03   // ..." or the dump on the lines that follow; the length in hex.
  std::optional<AcpiValue> read_buffer(std::string_view line) {
    const auto length_text = line.substr(std::string_view("[Buffer] Length ").size());
    const auto length = parse_number<std::size_t>(first_token(length_text), 16);
    const auto equals = line.find('=');
    if (!length || equals == std::string_view::npos) return fail(fmt::format("a buffer that cannot be read: {}", line));
    AcpiBuffer bytes;
    // Without a dump on this line bytes stays empty, and the loop below collects it from the
    // following lines.
    if (auto first = dump_bytes(line.substr(equals + 1))) bytes = std::move(*first);
    // Stops as soon as the length is reached, so the next element's line is left unread. With
    // length 14 (20 bytes) and 16 bytes on the first line, one more line of 4 ends it; length 00
    // reads no further line.
    while (bytes.size() < *length && next_ < lines_.size()) {
      if (trim(lines_[next_]).empty()) {
        ++next_;
        continue;
      }
      auto more = dump_bytes(lines_[next_]);
      if (!more) break;
      ++next_;
      bytes.insert(bytes.end(), more->begin(), more->end());
    }
    // Catches a dump that breaks off early as well as one that shows more bytes than announced.
    if (bytes.size() != *length) {
      return fail(fmt::format("a buffer of {} bytes whose dump shows {}", *length, bytes.size()));
    }
    return AcpiValue::buffer(std::move(bytes));
  }

  // "[Package] Contains 3 Elements:" (the count in decimal), then each element.
  std::optional<AcpiValue> read_package(std::string_view line) {
    const auto count_text = line.substr(std::string_view("[Package] Contains ").size());
    const auto count = parse_number<std::size_t>(first_token(count_text), 10);
    if (!count) return fail(fmt::format("a package that cannot be read: {}", line));
    AcpiPackage elements;
    for (std::size_t i = 0; i < *count; ++i) {
      auto element = read();
      // The nested read() has already recorded the reason, so no new message is made; one
      // unreadable element refuses the whole package.
      if (!element) return std::nullopt;
      elements.push_back(std::move(*element));
    }
    return AcpiValue::package(std::move(elements));
  }

  std::vector<std::string_view> lines_;
  // Index of the next unread line, shared by all nested reads.
  std::size_t next_;
  std::string_view path_;
  std::string error_;
};

}  // namespace

// Gives the absolute, upper-case path: "_sb_.pci0" becomes "\_SB.PCI0". An empty path or a lone
// backslash means the root; a malformed segment gives an empty string.
std::string normalise_device_path(std::string_view path) {
  if (path.starts_with('\\')) path.remove_prefix(1);
  if (path.empty()) return "\\";
  std::vector<std::string> segments;
  while (true) {
    const auto dot = path.find('.');
    std::string segment(path.substr(0, dot));
    if (segment.empty() || segment.size() > 4 || std::isdigit(static_cast<unsigned char>(segment[0]))) return {};
    for (char& c : segment) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return {};
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // ACPI pads names to four characters with '_'; acpiexec prints them without the padding.
    while (segment.size() > 1 && segment.back() == '_') segment.pop_back();
    segments.push_back(std::move(segment));
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return fmt::format("\\{}", fmt::join(segments, "."));
}

std::vector<std::string> parse_found_paths(std::string_view output, std::string_view name) {
  std::vector<std::string> paths;
  const std::string at_root = fmt::format("\\{}", name);
  // The leading dot makes the name match a whole last segment: "HID" does not match "\_SB._HID".
  const std::string below = fmt::format(".{}", name);
  for (const auto line : split_lines(output)) {
    const auto token = first_token(trim(line));
    if (token.starts_with('\\') && (token == at_root || token.ends_with(below))) paths.emplace_back(token);
  }
  return paths;
}

ParsedObject parse_evaluation(std::string_view output, std::string_view path) {
  ParsedObject parsed;
  // The trailing space keeps a longer path that merely begins with this one from matching. The
  // path must be spelled as acpiexec prints it.
  const std::string result_line = fmt::format("Evaluation of {} ", path);
  const std::string no_object_line = fmt::format("No object was returned from evaluation of {}", path);
  auto lines = split_lines(output);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = trim(lines[i]);
    if (line == no_object_line) {
      parsed.error = fmt::format("{} returned no object", path);
      return parsed;
    }
    if (!line.starts_with(result_line)) continue;
    const auto outcome = line.substr(result_line.size());
    if (outcome.starts_with("failed with status ")) {
      parsed.error = fmt::format("evaluating {} failed with status {}", path,
                                 outcome.substr(std::string_view("failed with status ").size()));
      return parsed;
    }
    // An outcome of another kind ends the search and falls through to the general error below.
    if (!outcome.starts_with("returned object")) break;
    // Moving lines out is possible only because the loop is not resumed: the function returns
    // right after the read.
    ObjectReader reader(std::move(lines), i + 1, path);
    if (auto value = reader.read()) {
      parsed.value = std::move(*value);
    } else {
      parsed.error = reader.error();
    }
    return parsed;
  }
  // Quotes the end of the output, so the message shows what acpiexec said instead.
  parsed.error = fmt::format("acpiexec gave no result for {}:\n{}", path, last_lines(output, 4));
  return parsed;
}

}  // namespace sim::acpi
