// SCL and SDA of one I2C controller as a Value Change Dump (IEEE 1364), drawn from each sequence the controller ran,
// with the controller's own bus timing, so a logic-analyser program (GTKWave, PulseView, sigrok-cli) shows and
// decodes what the bus log lists.
//
// Time: 10 VCD units ($timescale 10 ns) to a 100-ns tick of the simulation's clock. A sequence's STOP (SDA rising,
// SCL high) lies exactly on its end tick, its START (SDA falling, SCL high) one unit after its start tick, which
// comes at least the bus-free time after the STOP before it: both decode to the bus log's times when the sample
// number is divided by 10 and rounded down.
//
// The bits, START, repeated START and STOP follow the bus's mode with its hold and set-up times, as
// sim/i2c/bus_timing.h lays them out (SDA changes in the middle of SCL's low phase). Between START and STOP each
// transfer is a START (the first) or a repeated START, the address byte (7-bit address, R/W) with its acknowledge, and
// the data bytes with theirs:
//   write         the device acknowledges each byte
//   read          the controller acknowledges each byte but the transfer's last, which it does not (as I2C reads end)
//   address NAK   the address byte of the failing transfer is not acknowledged; STOP follows
//   data NAK      on a write, the failing transfer's last byte is not acknowledged; STOP follows. On a read the
//                 device holds SCL low instead of sending the transfer's bytes, for as long as they would take
//   stall         on a write, the failing transfer's bytes go out acknowledged, then the device holds SCL low for the
//                 hold; on a read it holds SCL low from the address acknowledge, for the bytes' time plus the hold
//   stretching    the device holds SCL low for the hold after the last transfer, before STOP
// Each transfer's delay_before is idle bus (before the first START) or SCL held low (before a repeated START).
// A sequence cut off by the controller's time-out ends in a STOP at the time-out: SCL is released and SDA rises.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/i2c/bus_timing.h"
#include "sim/i2c/controller.h"
#include "sim/time.h"

namespace sim::i2c {

constexpr std::int64_t kVcdUnitsPerTick = kWireUnitsPerTick;

// The edges of one sequence, in time order, as described above. Both lines are high (idle) before the first edge
// and after the last. Addresses above 0x7F are not drawn (empty result).
std::vector<WireEdge> draw_sequence(const SequenceOnWire& sequence, std::uint32_t clock_hz);

// A VCD being written: the header at construction, each sequence's edges as it is recorded, the last time at
// finish, each piece handed to the sink as it is made (a file the caller opened and checks).
class WireVcd {
 public:
  using Sink = std::function<void(std::string_view)>;

  WireVcd(Sink sink, const std::string& controller, std::uint32_t clock_hz);

  // Sequences come in the order they started. One that starts before the previous one's last edge (two threads on
  // one bus at once) is drawn right after it instead, and counted.
  void record(const SequenceOnWire& sequence);
  // Writes the dump's last time: `end`, or just after the last edge when that is later.
  void finish(Ticks end);

  std::size_t sequences() const { return sequences_; }
  std::size_t drawn_late() const { return late_; }
  std::size_t not_drawn() const { return not_drawn_; }  // 10-bit addresses

 private:
  const Sink sink_;
  const std::uint32_t clock_hz_;
  std::int64_t last_at_ = 0;
  bool scl_ = true, sda_ = true;
  std::size_t sequences_ = 0, late_ = 0, not_drawn_ = 0;
};

}  // namespace sim::i2c
