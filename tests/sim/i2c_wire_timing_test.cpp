// The waveform keeps the bus's own timing: measured on the edges drawn for two register reads one right after the
// other, every minimum time of the bus's mode holds (bus free between STOP and START, START hold, repeated-START
// and STOP set-up, SCL low and high, data set-up and hold), and the STOP lies on the tick the controller reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/i2c/controller.h"
#include "sim/i2c/wire_vcd.h"

namespace sim::i2c {
namespace {

// The minimum times of each mode, as the I2C-bus standard (NXP UM10204) lists them, in 10-ns units.
struct ModeCase {
  std::string name;
  std::uint32_t clock_hz;
  std::int64_t bus_free, start_hold, restart_setup, stop_setup, scl_low, scl_high, data_setup;
};

void PrintTo(const ModeCase& c, std::ostream* out) {
  *out << c.name;
}

// Measurements over the edges of both lines, in time order; each is the smallest seen.
struct Measured {
  std::int64_t bus_free = INT64_MAX, start_hold = INT64_MAX, restart_setup = INT64_MAX, stop_setup = INT64_MAX;
  std::int64_t scl_low = INT64_MAX, scl_high = INT64_MAX, data_setup = INT64_MAX, data_hold = INT64_MAX;
  int starts = 0, restarts = 0, stops = 0;
  std::vector<std::int64_t> stop_times;
};

Measured measure(const std::vector<WireEdge>& edges) {
  Measured m;
  bool scl = true, sda = true, in_sequence = false;
  std::int64_t scl_rose = 0, scl_fell = 0, start_at = -1, last_stop = -1, sda_changed_low = -1;
  auto least = [](std::int64_t& slot, std::int64_t value) { slot = std::min(slot, value); };
  for (const WireEdge& edge : edges) {
    if (edge.line == Line::scl) {
      if (edge.high == scl) continue;
      scl = edge.high;
      if (scl) {
        if (in_sequence) least(m.scl_low, edge.at - scl_fell);
        if (sda_changed_low >= 0) least(m.data_setup, edge.at - sda_changed_low);
        sda_changed_low = -1;
        scl_rose = edge.at;
      } else {
        if (start_at >= 0) {
          least(m.start_hold, edge.at - start_at);
        } else if (in_sequence) {
          least(m.scl_high, edge.at - scl_rose);
        }
        start_at = -1;
        scl_fell = edge.at;
      }
      continue;
    }
    if (edge.high == sda) continue;
    sda = edge.high;
    if (!scl) {  // data changes while SCL is low
      if (in_sequence) least(m.data_hold, edge.at - scl_fell);
      sda_changed_low = edge.at;
      continue;
    }
    if (!sda) {  // START or repeated START
      if (!in_sequence) {
        ++m.starts;
        if (last_stop >= 0) least(m.bus_free, edge.at - last_stop);
      } else {
        ++m.restarts;
        least(m.restart_setup, edge.at - scl_rose);
      }
      in_sequence = true;
      start_at = edge.at;
    } else {  // STOP
      ++m.stops;
      least(m.stop_setup, edge.at - scl_rose);
      in_sequence = false;
      last_stop = edge.at;
      m.stop_times.push_back(edge.at);
    }
  }
  return m;
}

class WireTiming : public testing::TestWithParam<ModeCase> {};

TEST_P(WireTiming, EveryMinimumTimeOfTheModeHolds) {
  const ModeCase& mode = GetParam();
  Controller controller("i2c0", mode.clock_hz);
  struct Reader : Device {
    DeviceResponse execute(std::span<Transfer> sequence, Ticks) override {
      for (Transfer& transfer : sequence) {
        if (transfer.direction == Direction::read) std::fill(transfer.data.begin(), transfer.data.end(), 0x5A);
      }
      return {};
    }
  };
  controller.attach(0x0C, std::make_shared<Reader>());
  Subscribers<SequenceOnWire> wire;
  controller.publish_wire_to(&wire);
  std::vector<WireEdge> edges;
  auto subscription = wire.subscribe([&](const SequenceOnWire& sequence) {
    for (const WireEdge& edge : draw_sequence(sequence, mode.clock_hz)) edges.push_back(edge);
  });

  std::vector<Ticks> ends;
  Ticks now = 500;
  for (int index = 0; index < 2; ++index) {
    std::uint8_t reg = 0x02;
    std::uint8_t data[8] = {};
    Transfer transfers[] = {{Direction::write, std::span(&reg, 1)}, {Direction::read, std::span(data)}};
    now += controller.execute(0x0C, transfers, now).duration;  // the next one asked for at once
    ends.push_back(now);
  }

  const Measured m = measure(edges);
  EXPECT_EQ(m.starts, 2);
  EXPECT_EQ(m.restarts, 2);
  EXPECT_EQ(m.stops, 2);
  EXPECT_GE(m.bus_free, mode.bus_free);
  EXPECT_GE(m.start_hold, mode.start_hold);
  EXPECT_GE(m.restart_setup, mode.restart_setup);
  EXPECT_GE(m.stop_setup, mode.stop_setup);
  EXPECT_GE(m.scl_low, mode.scl_low);
  EXPECT_GE(m.scl_high, mode.scl_high);
  EXPECT_GE(m.data_setup, mode.data_setup);
  EXPECT_GE(m.data_hold, 0);
  // The bus is not held longer than needed: free again within a tick of the minimum.
  EXPECT_LT(m.bus_free, mode.bus_free + 2 * kVcdUnitsPerTick);
  // Each STOP lies on the tick where the controller said the sequence ended.
  ASSERT_EQ(m.stop_times.size(), 2u);
  EXPECT_EQ(m.stop_times[0], ends[0] * kVcdUnitsPerTick);
  EXPECT_EQ(m.stop_times[1], ends[1] * kVcdUnitsPerTick);
}

INSTANTIATE_TEST_SUITE_P(Modes, WireTiming,
                         testing::Values(ModeCase{"standard_100kHz", 100'000, 470, 400, 470, 400, 470, 400, 25},
                                         ModeCase{"standard_50kHz", 50'000, 470, 400, 470, 400, 470, 400, 25},
                                         ModeCase{"fast_400kHz", 400'000, 130, 60, 60, 60, 130, 60, 10},
                                         ModeCase{"fast_333kHz", 333'333, 130, 60, 60, 60, 130, 60, 10},
                                         ModeCase{"fast_plus_1MHz", 1'000'000, 50, 26, 26, 26, 50, 26, 5}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace sim::i2c
