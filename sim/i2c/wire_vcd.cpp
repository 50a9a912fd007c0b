/*
 * Draws I2C sequences as SCL and SDA edges and writes them out as VCD text. draw_sequence replays
 * the transfers and the device's response on a timeline, then fits the STOP to a whole tick or to
 * the time-out. WireVcd emits the header first; record then turns edges into text, relying on the
 * line levels and last time kept from earlier calls, and finish closes the dump.
 */
#include "sim/i2c/wire_vcd.h"

#include <fmt/format.h>

#include <algorithm>

namespace sim::i2c {

namespace {

// Eight bits and the acknowledge slot.
constexpr std::uint64_t kByteBits = 9;
constexpr std::uint16_t kLargestSevenBitAddress = 0x7F;

}  // namespace

std::vector<WireEdge> draw_sequence(const SequenceOnWire& sequence, std::uint32_t clock_hz) {
  if (sequence.address > kLargestSevenBitAddress || sequence.transfers.empty() || clock_hz == 0) return {};
  const DeviceResponse& response = sequence.response;
  // Clamped so that an index past the end still names an existing transfer.
  const std::size_t failed = std::min(response.failed_transfer, sequence.transfers.size() - 1);
  const bool acknowledged = response.outcome == Outcome::ack;
  const std::size_t last_on_bus = acknowledged ? sequence.transfers.size() - 1 : failed;
  const BusTiming timing = bus_timing(clock_hz);

  std::vector<WireEdge> edges;
  WireTimeline pen(timing, sequence.start * kVcdUnitsPerTick, &edges);
  for (std::size_t index = 0; index <= last_on_bus; ++index) {
    const Transfer& transfer = sequence.transfers[index];
    const bool failing = !acknowledged && index == failed;
    const bool read = transfer.direction == Direction::read;
    pen.wait(transfer.delay_before);
    if (index == 0) {
      pen.start();
    } else {
      pen.repeated_start();
    }
    const bool address_refused = failing && response.outcome == Outcome::address_nak;
    // The address fills the upper seven bits and R/W the lowest: a read from 0x50 goes out as
    // 0xA1.
    pen.byte(static_cast<std::uint8_t>((sequence.address << 1) | (read ? 1 : 0)), !address_refused);
    if (!address_refused) {
      const std::size_t count = transfer.data.size();
      if (read && failing) {
        pen.advance_bits(kByteBits * count);  // the device holds SCL low instead of sending
      } else {
        for (std::size_t at = 0; at < count; ++at) {
          const bool last = at + 1 == count;
          // A read's last byte is refused whatever the outcome; a write's only when this transfer
          // failed with a data NAK.
          const bool refused = read ? last : failing && response.outcome == Outcome::data_nak && last;
          pen.byte(transfer.data[at], !refused);
        }
      }
    }
    if (index == last_on_bus) pen.wait(response.hold);
  }

  // The STOP's SDA rise lies on the sequence's end tick: the controller rounds START to STOP up to a tick.
  const std::int64_t origin = sequence.start * kVcdUnitsPerTick;
  const std::int64_t natural_units = pen.at() + WireTimeline::stop_length(timing) - origin;
  // Rounds up to whole ticks: at 10 units a tick, 1001 units become 101 ticks, which puts the STOP
  // 1010 units after the start.
  const Ticks natural = (natural_units + kVcdUnitsPerTick - 1) / kVcdUnitsPerTick;
  const bool cut = sequence.timeout > 0 && natural > sequence.timeout;
  const std::int64_t end_at = origin + (cut ? sequence.timeout : natural) * kVcdUnitsPerTick;
  if (!cut) {
    pen.stop(end_at);
    return edges;
  }
  // Cut off by the time-out: whatever was on the wire then stops, and a STOP ends at the time-out.
  const std::int64_t stop_at = end_at - WireTimeline::stop_length(timing);
  std::erase_if(edges, [&](const WireEdge& edge) { return edge.at >= stop_at; });
  // Both lines are put low first because the cut can fall at either level; record later drops the
  // edges that change nothing.
  edges.push_back({stop_at, Line::scl, false});
  edges.push_back({stop_at + timing.low_phase() / 2, Line::sda, false});
  edges.push_back({stop_at + timing.low_phase(), Line::scl, true});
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
  // VCD times must not go back, so the whole sequence moves by one amount and keeps its shape:
  // after a last edge at 500, a first edge at 480 shifts everything by 21, to begin at 501.
  if (edges.front().at <= last_at_) {
    const std::int64_t shift = last_at_ + 1 - edges.front().at;
    for (WireEdge& edge : edges) edge.at += shift;
    ++late_;
  }
  std::string text;
  std::int64_t written_at = -1;
  for (const WireEdge& edge : edges) {
    bool& level = edge.line == Line::scl ? scl_ : sda_;
    // Edges that repeat the current level are left out, so last_at_ keeps the time of the last
    // real change.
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

// `end` is in ticks and last_at_ in units: an end of 50 after an edge at 520 writes #521.
void WireVcd::finish(Ticks end) {
  sink_(fmt::format("#{}\n", std::max(end * kVcdUnitsPerTick, last_at_ + 1)));
}

}  // namespace sim::i2c
