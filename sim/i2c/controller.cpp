/*
 * Runs a sequence against the device at an address and works out how long it holds the bus. The
 * device answers first; its response then decides how many transfers are walked on a WireTimeline,
 * which gives the duration, the byte count and the bytes to log. A time-out is applied after that
 * and replaces the device's outcome. Calls share one lock and the tick at which the bus becomes
 * free, so a sequence cannot start before the previous STOP allows it.
 */
#include "sim/i2c/controller.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace sim::i2c {

namespace {

constexpr std::size_t kByteBits = 9;  // 8 data bits and the acknowledge

NTSTATUS status_of(Outcome outcome) {
  switch (outcome) {
    case Outcome::ack:
      return STATUS_SUCCESS;
    case Outcome::address_nak:
      return STATUS_NO_SUCH_DEVICE;
    case Outcome::data_nak:
      return STATUS_DEVICE_PROTOCOL_ERROR;
    case Outcome::stall:
      return STATUS_IO_TIMEOUT;
  }
  return STATUS_UNSUCCESSFUL;
}

// Rounds up, so a partly used tick counts whole: 19501 units are 1951 ticks.
Ticks ticks_of(std::int64_t units) {
  return (units + kWireUnitsPerTick - 1) / kWireUnitsPerTick;
}

// Rejecting an empty sequence also keeps the size() - 1 in execute from wrapping around.
bool is_valid(std::span<const Transfer> sequence) {
  return !sequence.empty() &&
         std::none_of(sequence.begin(), sequence.end(), [](const Transfer& transfer) { return transfer.data.empty(); });
}

}  // namespace

// clock_hz_ is read from timing_, which the class declares before it, so a clock_hz of 0 is stored
// as 100000.
Controller::Controller(std::string name, std::uint32_t clock_hz, std::shared_ptr<BusLog> log)
    : name_(std::move(name)),
      timing_(bus_timing(clock_hz)),
      clock_hz_(timing_.clock_hz),
      log_(log ? std::move(log) : std::make_shared<BusLog>()) {}

void Controller::attach(std::uint16_t address, std::shared_ptr<Device> device) {
  std::lock_guard lock(mutex_);
  devices_[address] = std::move(device);
}

void Controller::detach(std::uint16_t address) {
  std::lock_guard lock(mutex_);
  devices_.erase(address);
}

void Controller::publish_wire_to(Subscribers<SequenceOnWire>* subscribers) {
  std::lock_guard lock(mutex_);
  wire_subscribers_ = subscribers;
}

Ticks Controller::time_for_bits(std::uint64_t bits) const {
  return ticks_of(timing_.bits(bits));
}

Controller::Result Controller::execute(std::uint16_t address, std::span<Transfer> sequence, Ticks now, Ticks timeout) {
  if (!is_valid(sequence)) return Result{STATUS_INVALID_PARAMETER, 0, 0};

  // Held through the device's execute and both publications, so neither a device nor a subscriber
  // may call back into execute, attach or detach on this controller.
  std::lock_guard lock(mutex_);
  // The START waits until the bus has been free for the bus-free time after the previous STOP.
  const Ticks start = std::max(now, bus_free_at_);
  // Stands when nothing, or a null device, is attached: the address byte of transfer 0 goes
  // unanswered.
  DeviceResponse response{Outcome::address_nak, 0, 0};
  if (auto found = devices_.find(address); found != devices_.end() && found->second) {
    response = found->second->execute(sequence, start);
  }
  const std::size_t failed = std::min(response.failed_transfer, sequence.size() - 1);
  const bool acknowledged = response.outcome == Outcome::ack;
  const std::size_t last_on_bus = acknowledged ? sequence.size() - 1 : failed;

  // Walks the transfers that reached the bus on the bus's timeline, with when each one ended (ticks from the START,
  // for the time-out cut-off) and whether it completed. Returns the ticks from the START to the STOP.
  auto walk = [&](auto&& visit) {
    WireTimeline timeline(timing_, 0);
    for (std::size_t index = 0; index <= last_on_bus; ++index) {
      const Transfer& transfer = sequence[index];
      const bool addressed_only = index == failed && response.outcome == Outcome::address_nak;
      timeline.wait(transfer.delay_before);
      if (index == 0) {
        timeline.start();
      } else {
        timeline.repeated_start();
      }
      timeline.advance_bits(kByteBits);
      if (!addressed_only) timeline.advance_bits(kByteBits * transfer.data.size());
      // Added before the visit, so the hold belongs to this transfer's end and can push it past
      // the time-out.
      if (index == last_on_bus) timeline.wait(response.hold);
      visit(transfer, ticks_of(timeline.at()), acknowledged || index < failed, addressed_only);
    }
    return ticks_of(timeline.stop());
  };

  // What the analyser sees, only when the log keeps or observes it.
  const bool logging = log_->recording();
  BusLogEntry entry{start, 0, logging ? name_ : std::string{}, address, {}, {}, STATUS_SUCCESS};
  std::size_t moved = 0;
  Ticks on_wire = walk([&](const Transfer& transfer, Ticks, bool complete, bool addressed_only) {
    if (complete) moved += transfer.data.size();
    // The bytes of a write that failed after its address are logged although moved leaves them
    // out; a failed read's buffer is not logged.
    const bool logged = complete || (!addressed_only && transfer.direction == Direction::write);
    if (logging && logged) {
      auto& bytes = transfer.direction == Direction::write ? entry.written : entry.read;
      bytes.insert(bytes.end(), transfer.data.begin(), transfer.data.end());
    }
  });

  NTSTATUS status = status_of(response.outcome);
  if (timeout > 0 && on_wire > timeout) {
    status = STATUS_IO_TIMEOUT;
    on_wire = timeout;
    moved = 0;
    // At 100 kHz, a one-byte write then a one-byte read end at ticks 1851 and 3801, with the STOP
    // at 3901. With a timeout of 3000 only the write's byte counts.
    walk([&](const Transfer& transfer, Ticks end, bool complete, bool) {
      if (complete && end <= timeout) moved += transfer.data.size();
    });
  }
  bus_free_at_ = start + on_wire + timing_.bus_free_ticks();

  entry.duration = on_wire;
  entry.status = status;
  log_->append(std::move(entry));
  if (wire_subscribers_ != nullptr && !wire_subscribers_->empty()) {
    // The message refers to the caller's transfers instead of copying them, so a subscriber that
    // needs them later must make its own copy.
    wire_subscribers_->publish(SequenceOnWire{name_, start, address, sequence, response, timeout, status, on_wire});
  }
  return Result{status, start - now + on_wire, moved, start - now};
}

}  // namespace sim::i2c
