/*
 * Turns collected samples into lines of text. A format is chosen once from the request or the
 * output's extension, view_of() derives magnitude and heading from the raw field, and header() and
 * render() then write the same columns for that format. The field is held in double for the
 * arithmetic and narrowed to float only for printing.
 */
#include "tools/sample_format.h"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <filesystem>

namespace tools {

SampleFormat sample_format_for(const std::string& format, const std::string& out) {
  std::string name = format;
  if (name.empty()) {
    const std::string extension = std::filesystem::path(out).extension().string();
    std::string lower;
    // tolower() is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (char c : extension) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    name = lower == ".csv" ? "csv" : lower == ".jsonl" || lower == ".ndjson" || lower == ".json" ? "jsonl" : "table";
  }
  // A name that is none of the three also gives a table, without an error.
  return name == "csv" ? SampleFormat::csv : name == "jsonl" ? SampleFormat::jsonl : SampleFormat::table;
}

SampleView view_of(const sim::CollectedSample& sample, double declination_deg) {
  SampleView view;
  view.timestamp = static_cast<sim::Ticks>(sample.record.Timestamp);
  view.x = sample.record.Field[0];
  view.y = sample.record.Field[1];
  view.z = sample.record.Field[2];
  view.magnitude = std::sqrt(view.x * view.x + view.y * view.y + view.z * view.z);
  // Adding 360 before fmod() keeps the result in [0, 360) for a small negative sum: -5 becomes
  // 355, and 350 + 20 becomes 10.
  view.heading_deg = std::fmod(sim::field::magnetic_heading_deg(view.x, view.y) + declination_deg + 360.0, 360.0);
  return view;
}

std::string header(SampleFormat format) {
  switch (format) {
    case SampleFormat::table:
      return fmt::format("{:>10}  {:>9}  {:>9}  {:>9}  {:>8}  {:>8}\n", "time s", "X uT", "Y uT", "Z uT", "|B| uT",
                         "heading");
    case SampleFormat::csv:
      return "timestamp_100ns,time_s,x_ut,y_ut,z_ut,magnitude_ut,heading_deg\n";
    case SampleFormat::jsonl:
      return "";
  }
  return "";
}

std::string render(SampleFormat format, const SampleView& s) {
  const double seconds = static_cast<double>(s.timestamp) / sim::kTicksPerSecond;
  // As floats, the shortest form stays short: 0.1f prints as 0.1, where its double value would
  // print as 0.10000000149011612.
  const float x = static_cast<float>(s.x), y = static_cast<float>(s.y), z = static_cast<float>(s.z);
  switch (format) {
    case SampleFormat::table:
      return fmt::format("{:>10.4f}  {:>9.3f}  {:>9.3f}  {:>9.3f}  {:>8.3f}  {:>7.1f}°\n", seconds, x, y, z,
                         s.magnitude, s.heading_deg);
    case SampleFormat::csv:
      // Shortest forms that read back to the same values.
      return fmt::format("{},{},{},{},{},{},{}\n", s.timestamp, seconds, x, y, z, s.magnitude, s.heading_deg);
    case SampleFormat::jsonl:
      return fmt::format(
          "{{\"timestamp_100ns\":{},\"time_s\":{},\"x_ut\":{},\"y_ut\":{},\"z_ut\":{},\"magnitude_ut\":{},"
          "\"heading_deg\":{}}}\n",
          s.timestamp, seconds, x, y, z, s.magnitude, s.heading_deg);
  }
  return "";
}

}  // namespace tools
