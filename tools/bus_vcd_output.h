// --bus-vcd for `run` and `scenario`: the I2C controller of the board's chip drawn as SCL and SDA into a Value
// Change Dump, written as the run goes (sim/i2c/wire_vcd.h says how the lines are drawn).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "sim/i2c/wire_vcd.h"
#include "sim/simulation.h"

namespace tools {

class BusVcdOutput {
 public:
  // Opens the file and watches the controller of the board's first device; none, with `error`, when the file
  // cannot be written or the chip has a 10-bit address (the waveform draws 7-bit addresses).
  static std::unique_ptr<BusVcdOutput> attach(sim::Simulation& system, const std::filesystem::path& path,
                                              std::string& error);
  ~BusVcdOutput();  // stops watching
  BusVcdOutput(const BusVcdOutput&) = delete;
  BusVcdOutput& operator=(const BusVcdOutput&) = delete;

  // Stops watching, writes the dump's end (the platform's time now) and closes it. Empty, or what went wrong,
  // with a note when sequences overlapped on the bus and were drawn late.
  std::string finish();

 private:
  BusVcdOutput(sim::Simulation& system, std::shared_ptr<sim::i2c::Controller> controller,
               std::unique_ptr<sim::i2c::WireVcd> vcd);

  sim::Simulation& system_;
  std::shared_ptr<sim::i2c::Controller> controller_;
  std::unique_ptr<sim::i2c::WireVcd> vcd_;
  bool finished_ = false;
};

}  // namespace tools
