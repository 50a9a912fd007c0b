// An ordered expectation of exact bus traffic: each register read or write in turn, with the pauses between
// them. Consecutive transfers with no pause between them must follow each other as closely as the bus allows: the
// next START comes the bus-free time after the STOP (the fixtures' controllers run at 400 kHz, fast mode); after a
// pause, the pause exactly, as every pause the driver takes is longer than that.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/chip/vy3310_registers.h"
#include "sim/i2c/bus_log.h"
#include "sim/i2c/bus_timing.h"

namespace testsupport {

// The registers the tests name most, by their data-sheet names.
namespace chip_registers {
inline constexpr std::uint8_t CNTL1 = sim::chip::vy3310::kCntl1;
inline constexpr std::uint8_t CNTL2 = sim::chip::vy3310::kCntl2;
inline constexpr std::uint8_t ASTC = sim::chip::vy3310::kAstc;
}  // namespace chip_registers

struct BusOp {
  enum class Kind { read, write, pause, address_only };
  Kind kind;
  std::uint8_t reg = 0;
  std::vector<std::uint8_t> bytes;  // read: the count only matters; write: the value bytes
  sim::Ticks pause = 0;
  std::size_t read_length = 0;

  std::string describe() const {
    switch (kind) {
      case Kind::read:
        return fmt::format("read {:#04x} x{}", reg, read_length);
      case Kind::write:
        return fmt::format("write {:#04x} = {:02x}", reg, fmt::join(bytes, " "));
      case Kind::pause:
        return fmt::format("pause {}", pause);
      case Kind::address_only:
        return fmt::format("address {:#04x} only", reg);
    }
    return "?";
  }
};

inline BusOp read_op(std::uint8_t reg, std::size_t length = 1) {
  return BusOp{BusOp::Kind::read, reg, {}, 0, length};
}
inline BusOp write_op(std::uint8_t reg, std::uint8_t value) {
  return BusOp{BusOp::Kind::write, reg, {value}, 0, 0};
}
inline BusOp pause_op(sim::Ticks ticks) {
  return BusOp{BusOp::Kind::pause, 0, {}, ticks, 0};
}
// A sequence the chip refused right after its register byte, so nothing else crossed the bus.
inline BusOp address_only_op(std::uint8_t reg) {
  return BusOp{BusOp::Kind::address_only, reg, {}, 0, 0};
}

inline std::string describe(const sim::i2c::BusLogEntry& entry) {
  std::uint8_t reg = entry.written.empty() ? 0 : entry.written[0];
  if (!entry.read.empty()) return fmt::format("read {:#04x} x{}", reg, entry.read.size());
  if (entry.written.size() == 1) return fmt::format("address {:#04x} only", reg);
  std::vector<std::uint8_t> value(entry.written.begin() + (entry.written.empty() ? 0 : 1), entry.written.end());
  return fmt::format("write {:#04x} = {:02x}", reg, fmt::join(value, " "));
}

inline ::testing::AssertionResult traffic_is(const std::vector<sim::i2c::BusLogEntry>& log,
                                             const std::vector<BusOp>& expected,
                                             sim::Ticks bus_free = sim::i2c::bus_timing(400'000).bus_free_ticks()) {
  std::string actual_text;
  for (const auto& entry : log) actual_text += "  " + describe(entry) + "\n";
  std::size_t index = 0;
  sim::Ticks gap = 0;
  const sim::i2c::BusLogEntry* previous = nullptr;
  for (const BusOp& op : expected) {
    if (op.kind == BusOp::Kind::pause) {
      gap += op.pause;
      continue;
    }
    if (index >= log.size()) {
      return ::testing::AssertionFailure() << "missing " << op.describe() << "; the bus carried:\n" << actual_text;
    }
    const auto& entry = log[index];
    if (describe(entry) != op.describe()) {
      return ::testing::AssertionFailure() << "transfer " << index << " is " << describe(entry) << ", expected "
                                           << op.describe() << "; the bus carried:\n"
                                           << actual_text;
    }
    const sim::Ticks idle = std::max(gap, bus_free);
    if (previous != nullptr && entry.start - (previous->start + previous->duration) != idle) {
      return ::testing::AssertionFailure()
             << "before transfer " << index << " " << op.describe() << " the bus was idle "
             << entry.start - (previous->start + previous->duration) << " ticks, expected " << idle;
    }
    previous = &entry;
    gap = 0;
    ++index;
  }
  if (index != log.size()) {
    return ::testing::AssertionFailure() << "unexpected transfers after the last expected one; the bus carried:\n"
                                         << actual_text;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace testsupport
