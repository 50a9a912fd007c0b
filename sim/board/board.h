// One board: its I2C controllers and, on them, the devices the driver serves. Each device slot has its own chip
// at an address behind a fault layer, its connection published through the resource hub, the resource lists
// the plug-and-play manager hands the driver, and the firmware below the device that answers ROTM.
//
// The configuration is data whose defaults make a realistic board: controller "i2c1" at 400 kHz, one VY3310 model
// at 0x0C, connection id 0x00000001000000AB, resources {I2C connection, interrupt}, and firmware whose ROTM gives
// the identity rotation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/resources.h"
#include "sim/acpi/eval_handler.h"
#include "sim/acpi/firmware.h"
#include "sim/chip/vy3310_model.h"
#include "sim/framework/io_target.h"
#include "sim/i2c/bus_log.h"
#include "sim/i2c/controller.h"
#include "sim/i2c/faulty_device.h"

namespace sim {

class Platform;

constexpr std::uint64_t kDefaultConnectionId = 0x00000001000000ABull;
constexpr std::uint16_t kDefaultChipAddress = 0x0C;

// A translated (or raw) resource descriptor for a serial I2C connection with the given id.
CM_PARTIAL_RESOURCE_DESCRIPTOR i2c_connection_descriptor(std::uint64_t connection_id);
// An interrupt descriptor (the chip's DRDY line, which the driver does not use).
CM_PARTIAL_RESOURCE_DESCRIPTOR interrupt_descriptor();
// The resources of a VY3310 on a board: its I2C connection, then its interrupt.
std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> standard_resources(std::uint64_t connection_id);
// Firmware whose ROTM gives the identity: the chip mounted in line with the device.
acpi::Firmware identity_firmware();
// What a board hands each chip model it makes: misuse becomes an error finding of that platform's verifier.
chip::MisuseSink misuse_reporter(Platform& platform);

struct I2cControllerConfig {
  std::string name = "i2c1";
  std::uint32_t clock_hz = 400'000;
};

struct DeviceSlotConfig {
  DeviceSlotConfig();  // the defaults below, a VY3310 model and the identity firmware
  std::string controller = "i2c1";
  std::uint16_t address = kDefaultChipAddress;
  std::uint64_t connection_id = kDefaultConnectionId;
  chip::Vy3310Config chip{};
  // Answers at the address instead of a chip model made from `chip` (a scriptable register device, say).
  std::shared_ptr<i2c::Device> device;
  // Unset: standard_resources(connection_id). Set, they are handed over as they are, whatever they hold.
  std::optional<std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>> translated;
  std::optional<std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>> raw;  // unset: the same as the translated list
  acpi::Firmware firmware = identity_firmware();
  // Answers below the device instead of the ACPI driver for `firmware` (hand-made answers, say).
  std::shared_ptr<IoTargetHandler> lower_device;
};

struct BoardConfig {
  BoardConfig();  // controller "i2c1" and one device on it, both as their defaults
  std::vector<I2cControllerConfig> controllers;
  std::vector<DeviceSlotConfig> devices;
};

// What is wrong with a board, or empty: controllers without a name or with the same name, a device on a
// controller the board lacks, two devices at one address of one controller, two devices with one connection id,
// an address beyond 10 bits.
std::string check_board(const BoardConfig& config);

class Board;

struct BoardBuild {
  std::unique_ptr<Board> board;  // none when the configuration was refused
  std::string error;
};

class Board {
 public:
  // Checks the configuration, then builds the board and wires it into the platform: each device behind its
  // fault layer at its address, each connection's name published.
  static BoardBuild build(Platform& platform, BoardConfig config);
  // Withdraws the names and detaches the devices.
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  const BoardConfig& config() const { return config_; }
  std::size_t device_count() const { return slots_.size(); }
  // Shared by every controller of the board.
  const std::shared_ptr<i2c::BusLog>& bus_log() const { return bus_log_; }
  std::shared_ptr<i2c::Controller> controller(std::string_view name) const;
  // Where the bus log's entries and every controller's sequences on the wire are published; none: nowhere.
  void publish_to(Subscribers<i2c::BusLogEntry>* bus_log, Subscribers<i2c::SequenceOnWire>* wire);

  // By slot; a slot the board lacks is a programming error (std::out_of_range).
  i2c::FaultyDevice& faults(std::size_t slot = 0) const { return *slots_.at(slot).faults; }
  const std::shared_ptr<i2c::Device>& device(std::size_t slot = 0) const { return slots_.at(slot).device; }
  // None when the slot was given a device of its own.
  chip::Vy3310Model* chip(std::size_t slot = 0) const { return slots_.at(slot).chip.get(); }
  const std::u16string& connection_path(std::size_t slot = 0) const { return slots_.at(slot).path; }
  const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& translated_resources(std::size_t slot = 0) const {
    return slots_.at(slot).translated;
  }
  const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& raw_resources(std::size_t slot = 0) const {
    return slots_.at(slot).raw;
  }
  const std::shared_ptr<IoTargetHandler>& lower_device(std::size_t slot = 0) const {
    return slots_.at(slot).lower_device;
  }
  // None when the slot was given a lower device of its own.
  acpi::AcpiEvalHandler* acpi(std::size_t slot = 0) const { return slots_.at(slot).acpi.get(); }

 private:
  struct Slot {
    std::shared_ptr<i2c::Controller> controller;
    std::uint16_t address = 0;
    std::shared_ptr<i2c::Device> device;
    std::shared_ptr<chip::Vy3310Model> chip;
    std::shared_ptr<i2c::FaultyDevice> faults;
    std::u16string path;
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> translated;
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> raw;
    std::shared_ptr<IoTargetHandler> lower_device;
    std::shared_ptr<acpi::AcpiEvalHandler> acpi;
  };

  Board(Platform& platform, BoardConfig config);

  Platform& platform_;
  const BoardConfig config_;
  std::shared_ptr<i2c::BusLog> bus_log_;
  std::vector<std::shared_ptr<i2c::Controller>> controllers_;
  std::vector<Slot> slots_;
};

}  // namespace sim
