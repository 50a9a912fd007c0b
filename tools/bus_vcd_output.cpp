/*
 * Records a controller's bus traffic in a waveform file through an observer that passes each
 * sequence to the writer. attach checks the board and opens the file before the constructor
 * installs the observer, so a refusal leaves the controller untouched. finish() or, failing that,
 * the destructor removes the observer.
 */
#include "tools/bus_vcd_output.h"

#include <fmt/format.h>

namespace tools {

BusVcdOutput::BusVcdOutput(sim::Simulation& system, std::shared_ptr<sim::i2c::Controller> controller,
                           std::unique_ptr<sim::i2c::WireVcd> vcd)
    : system_(system), controller_(std::move(controller)), vcd_(std::move(vcd)) {
  // The observer holds a bare pointer to a writer that this object owns, so it must be removed
  // before vcd_ is destroyed.
  sim::i2c::WireVcd* writer = vcd_.get();
  controller_->set_wire_observer([writer](const sim::i2c::SequenceOnWire& sequence) { writer->record(sequence); });
}

BusVcdOutput::~BusVcdOutput() {
  if (!finished_) controller_->set_wire_observer(nullptr);
}

std::unique_ptr<BusVcdOutput> BusVcdOutput::attach(sim::Simulation& system, const std::filesystem::path& path,
                                                   std::string& error) {
  const sim::BoardConfig& config = system.board().config();
  if (config.devices.empty()) {
    error = "--bus-vcd: the board has no device";
    return nullptr;
  }
  const sim::DeviceSlotConfig& device = config.devices.front();
  // 0x7F is the largest 7-bit address; 0x80 is already refused.
  if (device.address > 0x7F) {
    error = fmt::format("--bus-vcd: the chip's address 0x{:X} is a 10-bit address; the waveform draws 7-bit ones",
                        device.address);
    return nullptr;
  }
  std::shared_ptr<sim::i2c::Controller> controller = system.board().controller(device.controller);
  if (!controller) {
    error = fmt::format("--bus-vcd: the board has no controller {}", device.controller);
    return nullptr;
  }
  std::unique_ptr<sim::i2c::WireVcd> vcd =
      sim::i2c::WireVcd::open(path, controller->name(), controller->clock_hz(), error);
  if (!vcd) {
    error = "--bus-vcd: " + error;
    return nullptr;
  }
  return std::unique_ptr<BusVcdOutput>(new BusVcdOutput(system, std::move(controller), std::move(vcd)));
}

std::string BusVcdOutput::finish() {
  if (finished_) return {};
  // Set first, so a second call returns empty and the destructor leaves the controller's observer
  // alone, even if another has been installed since.
  finished_ = true;
  controller_->set_wire_observer(nullptr);
  std::string error = vcd_->finish(system_.platform().now());
  if (!error.empty()) return "--bus-vcd: " + error;
  if (vcd_->drawn_late() > 0) {
    return fmt::format("--bus-vcd: {} sequences began before the one before them ended and were drawn after it",
                       vcd_->drawn_late());
  }
  return {};
}

}  // namespace tools
