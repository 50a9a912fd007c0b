/*
 * Turns collected samples into output lines and reads such lines back. view_of() works out the
 * magnitude and heading once, and header() and render_to() lay the view out as a table, CSV or
 * JSON lines. read_run_file() tells CSV from JSON lines by the first line that is not blank and
 * keeps just the timestamp and field. Both directions take the column names from kRunColumns, so
 * the order of the values in render_to() must follow that array.
 */
#include "tools/files/run_file.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

#include "tools/files/csv_fields.h"

namespace tools {

// The extension counts only when no format is given, and its case does not: "run.CSV" is written
// as CSV.
SampleFormat sample_format_for(const std::string& format, const std::string& out) {
  std::string name = format;
  if (name.empty()) {
    const std::string extension = std::filesystem::path(out).extension().string();
    std::string lower;
    // std::tolower is undefined for a negative char other than EOF, hence the cast to unsigned
    // char.
    for (char c : extension) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    name = lower == ".csv" ? "csv" : lower == ".jsonl" || lower == ".ndjson" || lower == ".json" ? "jsonl" : "table";
  }
  return name == "csv" ? SampleFormat::csv : name == "jsonl" ? SampleFormat::jsonl : SampleFormat::table;
}
namespace {

// What a run file is read for: the timestamp and the field.
constexpr std::array<RunColumn, 4> kReadColumns = {RunColumn::timestamp, RunColumn::x, RunColumn::y, RunColumn::z};

// "a,b,c": the columns with `separator` between them, each wrapped as `before` NAME `after`.
std::string joined_columns(std::string_view before, std::string_view after, std::string_view separator) {
  std::string text;
  for (std::string_view name : kRunColumns) {
    if (!text.empty()) text += separator;
    text += fmt::format("{}{}{}", before, name, after);
  }
  return text;
}

// The formats of a CSV line and a JSON line, one value per column in the columns' order.
const std::string kCsvHeader = joined_columns("", "", ",") + "\n";
static_assert(kRunColumns.size() == 7, "a CSV line (render) has a value for each column");
// This is itself a format string: the doubled braces print as single ones and each {} takes a
// value, so a line starts {"timestamp_100ns":5,"time_s": and so on.
const std::string kJsonLine = "{{" + joined_columns("\"", "\":{}", ",") + "}}\n";

// std::fmod(degrees, 360.0) of a heading plus a declination and a turn, [0, 720) but for a declination beyond a
// turn: there one subtraction gives the same value exactly (the difference of two values within a factor of two
// of each other is exact), without fmod's cost on every sample.
double wrap_turn(double degrees) {
  if (degrees >= 0.0 && degrees < 360.0) return degrees;
  if (degrees >= 360.0 && degrees < 720.0) return degrees - 360.0;
  return std::fmod(degrees, 360.0);
}

// The whole text must be one finite number: an empty text, "12abc", "inf" and "nan" give false.
// `out` is written even then, so it counts only after true.
bool number(const std::string& text, double& out) {
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return !text.empty() && end == text.c_str() + text.size() && std::isfinite(out);
}

}  // namespace

SampleView view_of(const sim::CollectedSample& sample, double declination_deg) {
  SampleView view;
  view.timestamp = static_cast<sim::Ticks>(sample.record.Timestamp);
  for (std::size_t axis = 0; axis < 3; ++axis) view.field[axis] = sample.record.Field[axis];
  // As doubles, since the square of a float is exact in a double.
  const double x = view.field[0], y = view.field[1], z = view.field[2];
  view.magnitude = std::sqrt(x * x + y * y + z * z);
  // The added turn keeps a negative declination from taking the sum below zero: a magnetic heading
  // of 5 with a declination of -12 gives 353, not -7.
  view.heading_deg = wrap_turn(sim::field::magnetic_heading_deg(x, y) + declination_deg + 360.0);
  return view;
}

std::string header(SampleFormat format) {
  switch (format) {
    case SampleFormat::table:
      // The widths are those of the row in render_to(), where the heading takes 7 places and the
      // degree sign the eighth.
      return fmt::format("{:>10}  {:>9}  {:>9}  {:>9}  {:>8}  {:>8}\n", "time s", "X uT", "Y uT", "Z uT", "|B| uT",
                         "heading");
    case SampleFormat::csv:
      return kCsvHeader;
    case SampleFormat::jsonl:
      return "";
  }
  return "";
}

std::string render(SampleFormat format, const SampleView& s) {
  std::string line;
  render_to(line, format, s);
  return line;
}

void render_to(std::string& line, SampleFormat format, const SampleView& s) {
  // Ticks are 100 ns, so a timestamp of 12345000 is 1.2345 s.
  const double seconds = static_cast<double>(s.timestamp) / sim::kTicksPerSecond;
  const auto& [x, y, z] = s.field;
  // Appends, so what `line` already holds stays; a caller that reuses the buffer clears it first.
  auto out = std::back_inserter(line);
  switch (format) {
    case SampleFormat::table:
      fmt::format_to(out, "{:>10.4f}  {:>9.3f}  {:>9.3f}  {:>9.3f}  {:>8.3f}  {:>7.1f}°\n", seconds, x, y, z,
                     s.magnitude, s.heading_deg);
      return;
    case SampleFormat::csv:
      // The values in the columns' order, each in its shortest form that reads back to the same value; the format
      // is compiled, as a line is written for every sample.
      fmt::format_to(out, FMT_COMPILE("{},{},{},{},{},{},{}\n"), s.timestamp, seconds, x, y, z, s.magnitude,
                     s.heading_deg);
      return;
    case SampleFormat::jsonl:
      // kJsonLine is built at start-up, so its format is parsed at run time and the compiler does
      // not check these arguments against it.
      fmt::format_to(out, fmt::runtime(kJsonLine), s.timestamp, seconds, x, y, z, s.magnitude, s.heading_deg);
      return;
  }
}

// Reads line by line and stops at the first bad one. The result has either samples or an error,
// not both.
RunFile read_run_file(const std::filesystem::path& path) {
  const std::string file = path.string();
  RunFile run;
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, fmt::format("{}: cannot read", file)};
  std::string line;
  std::size_t number_of_line = 0;
  // Empty until the CSV header was read; while `json` is false too, the next line that is not
  // blank decides the format.
  std::optional<std::array<std::size_t, 4>> columns;  // CSV: timestamp, x, y, z
  bool json = false;
  // Drops the samples read so far, so that a caller cannot take the start of a bad file for a run.
  auto fail = [&](const std::string& what) {
    run.samples.clear();
    run.error = fmt::format("{}:{}: {}", file, number_of_line, what);
    return run;
  };
  while (std::getline(in, line)) {
    // Counts blank lines too, so that an error names the line an editor shows.
    ++number_of_line;
    const std::string text = trimmed(line);
    if (text.empty()) continue;
    if (!columns && !json) {
      // One opening brace settles the format for the whole file. JSON lines have no header, so
      // this first line goes on to be read as a sample, while a CSV header ends its turn below.
      json = text.front() == '{';
      if (!json) {
        const std::vector<std::string> names = csv_fields(text);
        std::array<std::size_t, 4> found{};
        // Found by name, so the columns may stand in another order or among others. The header
        // this program writes gives 0, 2, 3 and 4.
        for (std::size_t i = 0; i < 4; ++i) {
          const auto at = std::find(names.begin(), names.end(), column_name(kReadColumns[i]));
          if (at == names.end()) {
            return fail(fmt::format(
                "a run file is CSV with a header naming {}, {}, {} and {} (as vy3310sim run --format csv writes it) "
                "or JSON lines; this header has no {}",
                column_name(kReadColumns[0]), column_name(kReadColumns[1]), column_name(kReadColumns[2]),
                column_name(kReadColumns[3]), column_name(kReadColumns[i])));
          }
          found[i] = static_cast<std::size_t>(at - names.begin());
        }
        columns = found;
        continue;
      }
    }
    RunSample sample;
    if (json) {
      // With exceptions turned off, text that is not JSON gives a discarded value, tested next.
      const nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
      if (object.is_discarded() || !object.is_object()) return fail("not a JSON object");
      // Pointers into `object`, valid until the end of this block.
      std::array<const nlohmann::json*, 4> values{};
      for (std::size_t i = 0; i < 4; ++i) {
        const std::string key(column_name(kReadColumns[i]));
        const auto at = object.find(key);
        if (at == object.end() || !at->is_number()) return fail(fmt::format("no number {}", key));
        values[i] = &*at;
      }
      // is_number() also lets 10.5 through, which get() would cut to 10 without a word.
      if (!values[0]->is_number_integer()) {
        return fail(fmt::format("{} must be an integer", column_name(RunColumn::timestamp)));
      }
      sample.timestamp = values[0]->get<sim::Ticks>();
      sample.field = {values[1]->get<double>(), values[2]->get<double>(), values[3]->get<double>()};
    } else {
      const std::vector<std::string> fields = csv_fields(text);
      // The highest position in use, plus one: with 0, 2, 3 and 4 a line needs 5 fields, so one
      // that ends after z is still read.
      const std::size_t needed = *std::max_element(columns->begin(), columns->end()) + 1;
      if (fields.size() < needed)
        return fail(fmt::format("{} fields, the header has at least {}", fields.size(), needed));
      double timestamp = 0;
      // A value with no fraction equals its floor: "10.0" is taken as 10, "10.5" is refused.
      if (!number(fields[(*columns)[0]], timestamp) || timestamp != std::floor(timestamp)) {
        return fail(
            fmt::format("{} must be an integer, not \"{}\"", column_name(RunColumn::timestamp), fields[(*columns)[0]]));
      }
      sample.timestamp = static_cast<sim::Ticks>(timestamp);
      for (std::size_t axis = 0; axis < 3; ++axis) {
        if (!number(fields[(*columns)[axis + 1]], sample.field[axis])) {
          return fail(fmt::format("{} must be a number, not \"{}\"", column_name(kReadColumns[axis + 1]),
                                  fields[(*columns)[axis + 1]]));
        }
      }
    }
    // Strictly increasing: a repeated timestamp is refused as well as an earlier one.
    if (!run.samples.empty() && sample.timestamp <= run.samples.back().timestamp) {
      return fail(
          fmt::format("timestamp_100ns {} does not come after the line before's ({}): a run's timestamps "
                      "increase",
                      sample.timestamp, run.samples.back().timestamp));
    }
    run.samples.push_back(sample);
  }
  // An empty file and a CSV file with only its header both end here; no line is to blame, so none
  // is named.
  if (run.samples.empty()) run.error = fmt::format("{}: no samples: the run delivered nothing to fit", file);
  return run;
}

}  // namespace tools
