// The run file: samples as a user reads them, one line per sample, as a table, CSV or JSON lines (floats that
// round-trip), and the CSV and JSON lines read back. Writer and reader share the columns below.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sim/clx/class_extension.h"
#include "sim/field/device_motion.h"
#include "sim/platform.h"

namespace tools {

enum class SampleFormat { table, csv, jsonl };

// The columns of a run file's CSV header and the keys of its JSON lines, in the order they are written.
enum class RunColumn : std::size_t { timestamp, time, x, y, z, magnitude, heading };
inline constexpr std::array<std::string_view, 7> kRunColumns = {"timestamp_100ns", "time_s",     "x_ut", "y_ut", "z_ut",
                                                                "magnitude_ut",    "heading_deg"};
constexpr std::string_view column_name(RunColumn column) {
  return kRunColumns[static_cast<std::size_t>(column)];
}

struct SampleView {
  sim::Ticks timestamp = 0;      // the driver's, 100-ns units
  std::array<float, 3> field{};  // microtesla, as the driver delivered it
  double magnitude = 0;
  double heading_deg = 0;  // true heading of the device's +Y from this sample (magnetic + declination)
};

// The format asked for ("table", "csv", "jsonl"), or with none, the one the output's extension names (.csv; .jsonl,
// .ndjson or .json for JSON lines); a table otherwise.
SampleFormat sample_format_for(const std::string& format, const std::string& out);

SampleView view_of(const sim::CollectedSample& sample, double declination_deg);

std::string header(SampleFormat format);  // empty for JSON lines
std::string render(SampleFormat format, const SampleView& sample);
// The same line appended to `line`: a run writes one for every sample, and a buffer kept from line to line
// allocates nothing.
void render_to(std::string& line, SampleFormat format, const SampleView& sample);

// One sample of a run file read back: its timestamp and field, device axes.
struct RunSample {
  sim::Ticks timestamp = 0;
  std::array<double, 3> field{};
};

struct RunFile {
  std::vector<RunSample> samples;
  std::string error;  // "FILE:LINE: what is wrong", or "FILE: no samples"
};

// A run's CSV (with the header `run` writes) or JSON lines: the timestamp, x, y and z of each line.
RunFile read_run_file(const std::filesystem::path& path);

}  // namespace tools
