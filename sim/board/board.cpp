/*
 * Turns a board description into live simulated hardware: I2C controllers sharing one bus log, and
 * a slot per device with its bus model, resource lists and lower device. The description is
 * checked before anything is built, and construction relies on that check. Each device is then
 * attached to its controller and its connection published under a path the framework can open.
 * Destruction undoes both steps, under the same scheduler lock.
 */
#include "sim/board/board.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "sim/board/i2c_connection.h"
#include "sim/framework/framework.h"
#include "sim/platform.h"

namespace sim {

// The 64-bit id travels as two halves: 0x0000000100000002 gives a low part of 2 and a high part of
// 1.
CM_PARTIAL_RESOURCE_DESCRIPTOR i2c_connection_descriptor(std::uint64_t connection_id) {
  CM_PARTIAL_RESOURCE_DESCRIPTOR descriptor{};
  descriptor.Type = CmResourceTypeConnection;
  descriptor.u.Connection.Class = CM_RESOURCE_CONNECTION_CLASS_SERIAL;
  descriptor.u.Connection.Type = CM_RESOURCE_CONNECTION_TYPE_SERIAL_I2C;
  descriptor.u.Connection.IdLowPart = static_cast<ULONG>(connection_id);
  descriptor.u.Connection.IdHighPart = static_cast<ULONG>(connection_id >> 32);
  return descriptor;
}

CM_PARTIAL_RESOURCE_DESCRIPTOR interrupt_descriptor() {
  constexpr ULONG kDataReadyLine = 0x3C;
  CM_PARTIAL_RESOURCE_DESCRIPTOR descriptor{};
  descriptor.Type = CmResourceTypeInterrupt;
  descriptor.u.Interrupt.Level = kDataReadyLine;
  descriptor.u.Interrupt.Vector = kDataReadyLine;
  descriptor.u.Interrupt.Affinity = 1;
  return descriptor;
}

// The connection comes first and the interrupt second; code that picks resources by index sees
// that order.
std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> standard_resources(std::uint64_t connection_id) {
  return {i2c_connection_descriptor(connection_id), interrupt_descriptor()};
}

acpi::Firmware identity_firmware() {
  return acpi::Firmware::with_rotm(acpi::AcpiValue::strings({"1 0 0", "0 1 0", "0 0 1"}));
}

// The sink keeps a reference to the platform, so the platform must outlive every chip model that
// holds the sink.
chip::MisuseSink misuse_reporter(Platform& platform) {
  return [&platform](const chip::Misuse& misuse) { platform.report(misuse.rule, misuse.message); };
}

DeviceSlotConfig::DeviceSlotConfig() = default;

// The default board has one controller and one device, each with its default settings.
BoardConfig::BoardConfig() : controllers(1), devices(1) {}

// Returns the first problem found, or an empty string for a usable board. Controllers go first
// because each device's controller name is looked up among them.
std::string check_board(const BoardConfig& config) {
  constexpr std::uint16_t kLargestAddress = 0x3FF;
  std::set<std::string> controllers;
  for (const auto& controller : config.controllers) {
    if (controller.name.empty()) return "a controller has no name";
    if (!controllers.insert(controller.name).second) {
      return fmt::format("two controllers are named \"{}\"", controller.name);
    }
  }
  // Addresses are unique per controller, so two devices may both sit at 0x1E on different buses.
  // Connection ids are unique across the board, because a device's published path is made from the
  // id alone.
  std::set<std::pair<std::string, std::uint16_t>> addresses;
  std::set<std::uint64_t> connections;
  for (std::size_t index = 0; index < config.devices.size(); ++index) {
    const auto& device = config.devices[index];
    if (controllers.count(device.controller) == 0) {
      return fmt::format("device {} is on controller \"{}\", which the board does not have", index, device.controller);
    }
    if (device.address > kLargestAddress) {
      return fmt::format("device {} has address {:#x}, beyond 10 bits", index, device.address);
    }
    if (!addresses.emplace(device.controller, device.address).second) {
      return fmt::format("device {} is at address {:#04x} of \"{}\", where another device is", index, device.address,
                         device.controller);
    }
    if (!connections.insert(device.connection_id).second) {
      return fmt::format("device {} has connection id {:#018x}, which another device has", index, device.connection_id);
    }
  }
  return {};
}

BoardBuild Board::build(Platform& platform, BoardConfig config) {
  BoardBuild result;
  result.error = check_board(config);
  // A refused configuration leaves the board pointer empty and the platform untouched.
  if (result.error.empty()) result.board.reset(new Board(platform, std::move(config)));
  return result;
}

Board::Board(Platform& platform, BoardConfig config)
    : platform_(platform), config_(std::move(config)), bus_log_(std::make_shared<i2c::BusLog>()) {
  for (const auto& controller : config_.controllers) {
    controllers_.push_back(std::make_shared<i2c::Controller>(controller.name, controller.clock_hz, bus_log_));
  }
  // Held to the end of the constructor, so scheduled work that takes this lock cannot see a board
  // with only some of its slots.
  auto lock = platform_.scheduler().lock();
  for (const auto& device : config_.devices) {
    Slot slot;
    // Not null here: check_board has matched each device's controller name to one on the board.
    slot.controller = controller(device.controller);
    slot.address = device.address;
    // A device supplied by the configuration replaces the chip model, and slot.chip then stays
    // null.
    if (device.device) {
      slot.device = device.device;
    } else {
      slot.chip = std::make_shared<chip::Vy3310Model>(device.chip, misuse_reporter(platform_));
      slot.device = slot.chip;
    }
    // The controller is given this wrapper and not the device itself, so bus traffic to the
    // address goes through the place where faults can be set.
    slot.faults = std::make_shared<i2c::FaultyDevice>(slot.device);
    slot.controller->attach(device.address, slot.faults);
    slot.path = resource_hub_path(device.connection_id);
    platform_.framework().publish_name(slot.path,
                                       std::make_shared<I2cConnectionTarget>(platform_, slot.controller, slot.address));
    slot.translated = device.translated.value_or(standard_resources(device.connection_id));
    // Without a raw list of its own, a device gets its translated one, including a translated list
    // set in the configuration.
    slot.raw = device.raw.value_or(slot.translated);
    // A supplied lower device takes the place of the ACPI handler; slot.acpi is then null and the
    // configured firmware is not used.
    if (device.lower_device) {
      slot.lower_device = device.lower_device;
    } else {
      slot.acpi = std::make_shared<acpi::AcpiEvalHandler>(platform_, device.firmware);
      slot.lower_device = slot.acpi;
    }
    slots_.push_back(std::move(slot));
  }
}

Board::~Board() {
  auto lock = platform_.scheduler().lock();
  for (const auto& slot : slots_) {
    // The name goes before the device is detached, so the path is no longer published once its
    // address is empty.
    platform_.framework().withdraw_name(slot.path);
    slot.controller->detach(slot.address);
  }
}

// The log is shared by the controllers and needs one call; wire sequences come from each
// controller separately.
void Board::publish_to(Subscribers<i2c::BusLogEntry>* bus_log, Subscribers<i2c::SequenceOnWire>* wire) {
  bus_log_->publish_to(bus_log);
  for (const auto& controller : controllers_) controller->publish_wire_to(wire);
}

// Exact name match; null when no controller has the name.
std::shared_ptr<i2c::Controller> Board::controller(std::string_view name) const {
  for (const auto& controller : controllers_) {
    if (controller->name() == name) return controller;
  }
  return nullptr;
}

}  // namespace sim
