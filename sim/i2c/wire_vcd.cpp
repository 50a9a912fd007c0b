#include "sim/i2c/wire_vcd.h"

#include <fmt/format.h>

#include <algorithm>

namespace sim::i2c {

namespace {

constexpr std::uint64_t kStartBits = 1;
constexpr std::uint64_t kByteBits = 9;
constexpr std::uint64_t kStopBits = 1;
constexpr std::uint16_t kLargestSevenBitAddress = 0x7F;

// Ticks for `bits` bits, rounded up: the controller's bus time.
Ticks ticks_for_bits(std::uint64_t bits, std::uint32_t clock_hz) {
  const std::uint64_t scaled = bits * static_cast<std::uint64_t>(kTicksPerSecond);
  return static_cast<Ticks>((scaled + clock_hz - 1) / clock_hz);
}

// Places edges on the bus's timeline: `quarters` of a bit counted from the sequence's start, plus the ticks that
// are not bits (delays, the device holding the clock).
class Pen {
 public:
  Pen(Ticks start, std::uint32_t clock_hz) : start_(start), clock_hz_(clock_hz) {}

  std::int64_t at(std::uint64_t quarter) const {
    const std::uint64_t quarters = quarters_ + quarter;
    return (start_ + extra_) * kVcdUnitsPerTick +
           static_cast<std::int64_t>(quarters * (kTicksPerSecond * kVcdUnitsPerTick / 4) / clock_hz_);
  }
  void edge(std::uint64_t quarter, Line line, bool high) { edges.push_back({at(quarter), line, high}); }
  void advance_bits(std::uint64_t bits) { quarters_ += 4 * bits; }
  void wait(Ticks ticks) { extra_ += ticks; }

  void start() {
    edges.push_back({at(0) + 1, Line::sda, false});
    edge(2, Line::scl, false);
    advance_bits(1);
  }
  void repeated_start() {
    edge(1, Line::sda, true);
    edge(2, Line::scl, true);
    edge(3, Line::sda, false);
    edge(4, Line::scl, false);
    advance_bits(1);
  }
  void bit(bool one) {
    edge(1, Line::sda, one);
    edge(2, Line::scl, true);
    edge(4, Line::scl, false);
    advance_bits(1);
  }
  void byte(std::uint8_t value, bool acknowledged) {
    for (int index = 7; index >= 0; --index) bit(((value >> index) & 1) != 0);
    bit(!acknowledged);
  }

  std::vector<WireEdge> edges;

 private:
  const Ticks start_;
  const std::uint32_t clock_hz_;
  std::uint64_t quarters_ = 0;
  Ticks extra_ = 0;
};

}  // namespace

std::vector<WireEdge> draw_sequence(const SequenceOnWire& sequence, std::uint32_t clock_hz) {
  if (sequence.address > kLargestSevenBitAddress || sequence.transfers.empty() || clock_hz == 0) return {};
  const DeviceResponse& response = sequence.response;
  const std::size_t failed = std::min(response.failed_transfer, sequence.transfers.size() - 1);
  const bool acknowledged = response.outcome == Outcome::ack;
  const std::size_t last_on_bus = acknowledged ? sequence.transfers.size() - 1 : failed;

  Pen pen(sequence.start, clock_hz);
  std::uint64_t bits = kStopBits;
  Ticks waits = response.hold;
  for (std::size_t index = 0; index <= last_on_bus; ++index) {
    const Transfer& transfer = sequence.transfers[index];
    const bool failing = !acknowledged && index == failed;
    const bool read = transfer.direction == Direction::read;
    pen.wait(transfer.delay_before);
    waits += transfer.delay_before;
    if (index == 0) {
      pen.start();
    } else {
      pen.repeated_start();
    }
    const bool address_refused = failing && response.outcome == Outcome::address_nak;
    pen.byte(static_cast<std::uint8_t>((sequence.address << 1) | (read ? 1 : 0)), !address_refused);
    bits += kStartBits + kByteBits;
    if (address_refused) break;
    const std::size_t count = transfer.data.size();
    bits += kByteBits * count;
    if (read && failing) {
      pen.advance_bits(kByteBits * count);  // the device holds SCL low instead of sending
    } else {
      for (std::size_t at = 0; at < count; ++at) {
        const bool last = at + 1 == count;
        const bool refused = read ? last : failing && response.outcome == Outcome::data_nak && last;
        pen.byte(transfer.data[at], !refused);
      }
    }
    if (index == last_on_bus) pen.wait(response.hold);
  }

  const Ticks natural = ticks_for_bits(bits, clock_hz) + waits;
  const bool cut = sequence.timeout > 0 && natural > sequence.timeout;
  const Ticks end = sequence.start + (cut ? sequence.timeout : natural);
  const std::int64_t end_at = end * kVcdUnitsPerTick;
  const std::int64_t bit_units = kTicksPerSecond * kVcdUnitsPerTick / clock_hz;
  std::vector<WireEdge> edges = std::move(pen.edges);
  // STOP in the last bit before the end: SCL low, SDA low a quarter in, SCL high at half, SDA high at the end.
  std::int64_t stop_at = std::max(pen.at(0), end_at - bit_units);
  if (cut) {
    stop_at = end_at - bit_units;
    std::erase_if(edges, [&](const WireEdge& edge) { return edge.at >= stop_at; });
    edges.push_back({stop_at, Line::scl, false});
  }
  edges.push_back({stop_at + bit_units / 4, Line::sda, false});
  edges.push_back({stop_at + bit_units / 2, Line::scl, true});
  edges.push_back({end_at, Line::sda, true});
  return edges;
}

WireVcd::WireVcd(Sink sink, const std::string& controller, std::uint32_t clock_hz)
    : sink_(std::move(sink)), clock_hz_(clock_hz) {
  sink_(fmt::format(
      "$version vy3310sim $end\n"
      "$comment SCL and SDA of I2C controller {} at {} Hz; {} time units to a 100-ns tick of the simulation's "
      "clock $end\n"
      "$timescale 10 ns $end\n"
      "$scope module {} $end\n"
      "$var wire 1 ! SCL $end\n"
      "$var wire 1 \" SDA $end\n"
      "$upscope $end\n"
      "$enddefinitions $end\n"
      "#0\n1!\n1\"\n",
      controller, clock_hz, kVcdUnitsPerTick, controller));
}

void WireVcd::record(const SequenceOnWire& sequence) {
  std::vector<WireEdge> edges = draw_sequence(sequence, clock_hz_);
  if (edges.empty()) {
    ++not_drawn_;
    return;
  }
  ++sequences_;
  if (edges.front().at <= last_at_) {
    const std::int64_t shift = last_at_ + 1 - edges.front().at;
    for (WireEdge& edge : edges) edge.at += shift;
    ++late_;
  }
  std::string text;
  std::int64_t written_at = -1;
  for (const WireEdge& edge : edges) {
    bool& level = edge.line == Line::scl ? scl_ : sda_;
    if (level == edge.high) continue;
    level = edge.high;
    if (edge.at != written_at) {
      text += fmt::format("#{}\n", edge.at);
      written_at = edge.at;
    }
    text += edge.high ? '1' : '0';
    text += edge.line == Line::scl ? "!\n" : "\"\n";
    last_at_ = edge.at;
  }
  sink_(text);
}

void WireVcd::finish(Ticks end) {
  sink_(fmt::format("#{}\n", std::max(end * kVcdUnitsPerTick, last_at_ + 1)));
}

}  // namespace sim::i2c
