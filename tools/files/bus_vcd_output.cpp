/*
 * Feeds the I2C traffic of one simulated controller to a waveform writer whose text goes into an
 * output file. Both attach functions first look up the controller of the board's first device and
 * return none, with the error set, when that fails. From then on sequences arrive through the
 * subscription until finish ends it, closes the dump and, for a file opened here, commits it.
 */
#include "tools/files/bus_vcd_output.h"

#include <fmt/format.h>

namespace tools {
namespace {

// The controller the waveform shows, or why there is none.
std::shared_ptr<sim::i2c::Controller> chip_controller(sim::Simulation& system, std::string& error) {
  const sim::BoardConfig& config = system.board().config();
  if (config.devices.empty()) {
    error = "--bus-vcd: the board has no device";
    return nullptr;
  }
  const sim::DeviceSlotConfig& device = config.devices.front();
  if (device.address > 0x7F) {
    error = fmt::format("--bus-vcd: the chip's address 0x{:X} is a 10-bit address; the waveform draws 7-bit ones",
                        device.address);
    return nullptr;
  }
  std::shared_ptr<sim::i2c::Controller> controller = system.board().controller(device.controller);
  if (!controller) error = fmt::format("--bus-vcd: the board has no controller {}", device.controller);
  return controller;
}

}  // namespace

BusVcdOutput::BusVcdOutput(sim::Simulation& system, std::shared_ptr<sim::i2c::Controller> controller, OutputFile& file,
                           std::unique_ptr<OutputFile> owned)
    : system_(system), controller_(std::move(controller)), owned_(std::move(owned)), file_(file) {
  vcd_.emplace([this](std::string_view text) { file_.write(text); }, controller_->name(), controller_->clock_hz());
  // The subscription keeps this bare pointer. It stays good because vcd_ is filled only here and
  // the object, which cannot be copied, lives behind a unique_ptr.
  sim::i2c::WireVcd* writer = &*vcd_;
  wire_ =
      system.events().wire.subscribe([writer, name = controller_->name()](const sim::i2c::SequenceOnWire& sequence) {
        if (sequence.controller == name) writer->record(sequence);
      });
}

std::unique_ptr<BusVcdOutput> BusVcdOutput::attach(sim::Simulation& system, OutputFile& file, std::string& error) {
  std::shared_ptr<sim::i2c::Controller> controller = chip_controller(system, error);
  if (!controller) return nullptr;
  return std::unique_ptr<BusVcdOutput>(new BusVcdOutput(system, std::move(controller), file, nullptr));
}

std::unique_ptr<BusVcdOutput> BusVcdOutput::attach(sim::Simulation& system, const std::filesystem::path& path,
                                                   std::string& error) {
  std::shared_ptr<sim::i2c::Controller> controller = chip_controller(system, error);
  if (!controller) return nullptr;
  std::unique_ptr<OutputFile> owned = OutputFile::open(path.string(), error);
  if (!owned) {
    error = "--bus-vcd: " + error;
    return nullptr;
  }
  // Taken before owned is moved: the move hands over the pointer and leaves the file where it is,
  // so the reference stays valid as file_.
  OutputFile& file = *owned;
  return std::unique_ptr<BusVcdOutput>(new BusVcdOutput(system, std::move(controller), file, std::move(owned)));
}

std::string BusVcdOutput::finish() {
  if (finished_) return {};
  finished_ = true;
  // The order matters: no sequence may be recorded once the dump's end is written, and that end
  // must reach the file before the commit, after which OutputFile drops further text. A failed
  // commit outranks the note on late sequences.
  wire_.reset();
  vcd_->finish(system_.platform().now());
  if (owned_ && !owned_->commit()) return "--bus-vcd: " + owned_->error();
  if (vcd_->drawn_late() > 0) {
    return fmt::format("--bus-vcd: {} sequences began before the one before them ended and were drawn after it",
                       vcd_->drawn_late());
  }
  return {};
}

}  // namespace tools
