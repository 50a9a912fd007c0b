// The timing of an I2C bus in its mode, and where a sequence's conditions and bits fall on it: one layout that the
// controller times and the waveform draws, so the two cannot disagree.
//
// Times are in wire units of 10 ns (ten to a 100-ns tick). The mode follows from the clock, with the minimum times
// the I2C-bus standard (NXP UM10204) gives for it:
//
//   mode             clock       bus free  START hold  rep. START set-up  STOP set-up  SCL low  SCL high  data set-up
//   standard         <= 100 kHz  4.7 us    4.0 us      4.7 us             4.0 us       4.7 us   4.0 us    250 ns
//   fast             <= 400 kHz  1.3 us    0.6 us      0.6 us             0.6 us       1.3 us   0.6 us    100 ns
//   fast-mode plus   <= 1 MHz    0.5 us    260 ns      260 ns             260 ns       0.5 us   260 ns    50 ns
//   high-speed       above       1.3 us    160 ns      160 ns             160 ns       160 ns   60 ns     10 ns
//
// (High-speed mode's bus returns to fast mode at every STOP, so the bus-free time between its sequences is fast
// mode's; its master code is not drawn.) The data hold time's minimum is 0 in every mode.
//
// The layout the controller keeps:
//   bit          a clock period: SCL low for the low phase (half the period, or the mode's SCL low time when that
//                is longer), SDA changing in the middle of it, then SCL high for the rest
//   START        SDA falls (SCL high); SCL falls after the START hold
//   rep. START   SCL low for a low phase (SDA rising in its middle), SCL rises, SDA falls after the set-up, SCL
//                falls after the START hold
//   STOP         SCL low for a low phase (SDA falling in its middle), SCL rises, SDA rises after the STOP set-up
// where each hold or set-up lasts the clock's high phase, or the mode's minimum when that is longer (a controller
// counts conditions with its SCL-high counter). Between a STOP and the next START the bus is free for at least the
// bus-free time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "sim/time.h"

namespace sim::i2c {

constexpr std::int64_t kWireUnitsPerTick = 10;

enum class BusMode { standard, fast, fast_plus, high_speed };

struct BusTiming {
  BusMode mode = BusMode::standard;
  std::uint32_t clock_hz = 100'000;
  // The mode's minimum times, in wire units.
  std::int64_t bus_free = 0;
  std::int64_t start_hold = 0;
  std::int64_t restart_setup = 0;
  std::int64_t stop_setup = 0;
  std::int64_t scl_low = 0;
  std::int64_t scl_high = 0;
  std::int64_t data_setup = 0;

  // Wire units of `count` whole clock periods, rounded up.
  std::int64_t bits(std::uint64_t count) const {
    const std::uint64_t scaled = count * static_cast<std::uint64_t>(kTicksPerSecond * kWireUnitsPerTick);
    return static_cast<std::int64_t>((scaled + clock_hz - 1) / clock_hz);
  }
  // SCL low in a bit: half the period (rounded up), or the mode's SCL low time when that is longer.
  std::int64_t low_phase() const { return std::max((bits(1) + 1) / 2, scl_low); }
  // SCL high in a bit, at least: what is left of the period.
  std::int64_t high_phase() const { return bits(1) - low_phase(); }
  // A hold or set-up time: the clock's high phase, or the mode's minimum when that is longer.
  std::int64_t condition(std::int64_t minimum) const { return std::max(high_phase(), minimum); }
  // Ticks from a STOP's tick to the earliest tick of the next START.
  Ticks bus_free_ticks() const { return (bus_free + kWireUnitsPerTick - 1) / kWireUnitsPerTick; }
};

// The mode of a clock and its times; clock_hz 0 is standard mode at 100 kHz.
inline BusTiming bus_timing(std::uint32_t clock_hz) {
  if (clock_hz == 0) clock_hz = 100'000;
  if (clock_hz <= 100'000) return BusTiming{BusMode::standard, clock_hz, 470, 400, 470, 400, 470, 400, 25};
  if (clock_hz <= 400'000) return BusTiming{BusMode::fast, clock_hz, 130, 60, 60, 60, 130, 60, 10};
  if (clock_hz <= 1'000'000) return BusTiming{BusMode::fast_plus, clock_hz, 50, 26, 26, 26, 50, 26, 5};
  return BusTiming{BusMode::high_speed, clock_hz, 130, 16, 16, 16, 16, 6, 1};
}

inline const char* mode_name(BusMode mode) {
  switch (mode) {
    case BusMode::standard:
      return "standard mode";
    case BusMode::fast:
      return "fast mode";
    case BusMode::fast_plus:
      return "fast-mode plus";
    case BusMode::high_speed:
      return "high-speed mode";
  }
  return "?";
}

enum class Line { scl, sda };

struct WireEdge {
  std::int64_t at = 0;  // wire units
  Line line = Line::scl;
  bool high = false;

  friend bool operator==(const WireEdge&, const WireEdge&) = default;
};

// Walks one sequence in the layout above, from its start tick: where each condition and bit falls, in wire units
// from `origin`; with `edges`, also the edges of SCL and SDA. Starts with both lines high and SCL not yet driven.
class WireTimeline {
 public:
  WireTimeline(const BusTiming& timing, std::int64_t origin, std::vector<WireEdge>* edges = nullptr)
      : timing_(timing), origin_(origin), edges_(edges) {}

  // Where the walk stands now, in wire units.
  std::int64_t at() const { return origin_ + fixed_ + timing_.bits(bits_); }

  // SDA falls one unit in (so a START on the tick where the bus became free is still an edge), SCL after the hold.
  void start() {
    edge(at() + 1, Line::sda, false);
    fixed_ += 1 + timing_.condition(timing_.start_hold);
    edge(at(), Line::scl, false);
  }
  void repeated_start() {
    const std::int64_t low = timing_.low_phase();
    const std::int64_t from = at();
    edge(from + low / 2, Line::sda, true);
    edge(from + low, Line::scl, true);
    const std::int64_t setup = timing_.condition(timing_.restart_setup);
    edge(from + low + setup, Line::sda, false);
    fixed_ += low + setup + timing_.condition(timing_.start_hold);
    edge(at(), Line::scl, false);
  }
  void bit(bool one) {
    const std::int64_t from = at();
    const std::int64_t low = timing_.low_phase();
    edge(from + low / 2, Line::sda, one);
    edge(from + low, Line::scl, true);
    ++bits_;
    edge(at(), Line::scl, false);
  }
  // Eight bits, most significant first, and the acknowledge bit (low: acknowledged).
  void byte(std::uint8_t value, bool acknowledged) {
    for (int index = 7; index >= 0; --index) bit(((value >> index) & 1) != 0);
    bit(!acknowledged);
  }
  // `count` clock periods pass without edges: bits the walk only times, or the device holding SCL low for as long
  // as they would take.
  void advance_bits(std::uint64_t count) { bits_ += count; }
  // Time that is not bits: a delay, or the device holding the clock.
  void wait(Ticks ticks) { fixed_ += ticks * kWireUnitsPerTick; }
  // The STOP; its SDA rise is put off to `not_before` when that is later (the end of a tick). Returns the rise.
  std::int64_t stop(std::int64_t not_before = 0) {
    const std::int64_t from = at();
    const std::int64_t low = timing_.low_phase();
    edge(from + low / 2, Line::sda, false);
    edge(from + low, Line::scl, true);
    const std::int64_t rise = std::max(from + low + timing_.condition(timing_.stop_setup), not_before);
    edge(rise, Line::sda, true);
    fixed_ = rise - origin_ - timing_.bits(bits_);
    return rise;
  }
  // Wire units from a STOP's start (SCL low at the end of the last bit) to its SDA rise.
  static std::int64_t stop_length(const BusTiming& timing) {
    return timing.low_phase() + timing.condition(timing.stop_setup);
  }

 private:
  void edge(std::int64_t at, Line line, bool high) {
    if (edges_ != nullptr) edges_->push_back({at, line, high});
  }

  const BusTiming timing_;
  const std::int64_t origin_;
  std::vector<WireEdge>* edges_;
  std::int64_t fixed_ = 0;  // wire units that are not bits
  std::uint64_t bits_ = 0;
};

}  // namespace sim::i2c
