// The `run` command: the driver loaded on a board (a board file or the built-in one) and the default call sequence
// run in real or virtual time. Samples go to stdout as they come (real time, no --out) or all at the end, with a
// progress bar on a terminal for virtual runs; the bus and debug logs and the plot are written on request; the
// run's summary and findings go to stderr.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tools {

struct RunOptions {
  std::string board;  // empty: the built-in board
  double seconds = 5.0;
  unsigned interval_ms = 100;
  bool virtual_time = false;
  std::uint64_t seed = 0;
  std::string format;  // table, csv or jsonl; empty: from --out's extension (tools/files/run_file.h)
  std::string out, bus_log, debug_log, plot;
  std::string bus_vcd;  // SCL and SDA as a Value Change Dump (tools/files/bus_vcd_output.h)
};

// Runs the driver image at `image`; returns the tool's exit code (tools/commands/exit_code.h).
int run_command(const RunOptions& options, const std::filesystem::path& image);

}  // namespace tools
