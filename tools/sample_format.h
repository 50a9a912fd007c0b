// Samples as a user reads them: one line per sample, as a table, CSV or JSON lines (floats that round-trip).
#pragma once

#include <string>

#include "sim/clx/class_extension.h"
#include "sim/field/device_motion.h"
#include "sim/platform.h"

namespace tools {

enum class SampleFormat { table, csv, jsonl };

struct SampleView {
  sim::Ticks timestamp = 0;  // the driver's, 100-ns units
  double x = 0, y = 0, z = 0;
  double magnitude = 0;
  double heading_deg = 0;  // true heading of the device's +Y from this sample (magnetic + declination)
};

// The format asked for ("table", "csv", "jsonl"), or with none, the one the output's extension names (.csv; .jsonl,
// .ndjson or .json for JSON lines); a table otherwise.
SampleFormat sample_format_for(const std::string& format, const std::string& out);

SampleView view_of(const sim::CollectedSample& sample, double declination_deg);

std::string header(SampleFormat format);  // empty for JSON lines
std::string render(SampleFormat format, const SampleView& sample);

}  // namespace tools
