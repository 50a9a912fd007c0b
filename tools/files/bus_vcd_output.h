// --bus-vcd for `run` and `scenario`: the I2C controller of the board's chip drawn as SCL and SDA into a Value
// Change Dump, written as the run goes into an output file (tools/files/output_file.h: opened before the run, complete
// or not there at all). sim/i2c/wire_vcd.h says how the lines are drawn.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "sim/i2c/wire_vcd.h"
#include "sim/simulation.h"
#include "tools/files/output_file.h"

namespace tools {

class BusVcdOutput {
 public:
  // Watches the controller of the board's first device and writes into `file`, which the caller opened and
  // commits; none, with `error`, when the chip has a 10-bit address (the waveform draws 7-bit ones).
  static std::unique_ptr<BusVcdOutput> attach(sim::Simulation& system, OutputFile& file, std::string& error);
  // The same into a file of its own, opened here and committed by finish.
  static std::unique_ptr<BusVcdOutput> attach(sim::Simulation& system, const std::filesystem::path& path,
                                              std::string& error);
  ~BusVcdOutput() = default;  // stops watching
  BusVcdOutput(const BusVcdOutput&) = delete;
  BusVcdOutput& operator=(const BusVcdOutput&) = delete;

  // Stops watching and writes the dump's end (the platform's time now); commits the file when it is its own.
  // Empty, or what went wrong, with a note when sequences overlapped on the bus and were drawn late.
  std::string finish();

 private:
  BusVcdOutput(sim::Simulation& system, std::shared_ptr<sim::i2c::Controller> controller, OutputFile& file,
               std::unique_ptr<OutputFile> owned);

  sim::Simulation& system_;
  std::shared_ptr<sim::i2c::Controller> controller_;
  std::unique_ptr<OutputFile> owned_;
  OutputFile& file_;
  std::optional<sim::i2c::WireVcd> vcd_;
  bool finished_ = false;
  sim::Subscription wire_;  // last: it ends before the writer it feeds
};

}  // namespace tools
