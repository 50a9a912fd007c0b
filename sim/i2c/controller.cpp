#include "sim/i2c/controller.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace sim::i2c {

namespace {

constexpr std::uint32_t kStandardModeHz = 100'000;
constexpr std::uint64_t kStartBits = 1;
constexpr std::uint64_t kByteBits = 9;  // 8 data bits and the acknowledge
constexpr std::uint64_t kStopBits = 1;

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

bool is_valid(std::span<const Transfer> sequence) {
  return !sequence.empty() &&
         std::none_of(sequence.begin(), sequence.end(), [](const Transfer& transfer) { return transfer.data.empty(); });
}

}  // namespace

Controller::Controller(std::string name, std::uint32_t clock_hz, std::shared_ptr<BusLog> log)
    : name_(std::move(name)),
      clock_hz_(clock_hz == 0 ? kStandardModeHz : clock_hz),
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
  const std::uint64_t scaled = bits * static_cast<std::uint64_t>(kTicksPerSecond);
  return static_cast<Ticks>((scaled + clock_hz_ - 1) / clock_hz_);
}

Controller::Result Controller::execute(std::uint16_t address, std::span<Transfer> sequence, Ticks now, Ticks timeout) {
  if (!is_valid(sequence)) return Result{STATUS_INVALID_PARAMETER, 0, 0};

  std::lock_guard lock(mutex_);
  DeviceResponse response{Outcome::address_nak, 0, 0};
  if (auto found = devices_.find(address); found != devices_.end() && found->second) {
    response = found->second->execute(sequence, now);
  }
  const std::size_t failed = std::min(response.failed_transfer, sequence.size() - 1);
  const bool acknowledged = response.outcome == Outcome::ack;
  const std::size_t last_on_bus = acknowledged ? sequence.size() - 1 : failed;
  const std::size_t hold_at = last_on_bus;

  // Walks the transfers that reached the bus, with when each one ended (for the time-out cut-off) and whether it
  // completed. Returns the bits of the whole sequence and the delays before its transfers.
  auto walk = [&](auto&& visit) {
    std::uint64_t bits = 0;
    Ticks delays = 0;
    for (std::size_t index = 0; index <= last_on_bus; ++index) {
      const Transfer& transfer = sequence[index];
      const bool addressed_only = index == failed && response.outcome == Outcome::address_nak;
      delays += transfer.delay_before;
      bits += kStartBits + kByteBits;
      if (!addressed_only) bits += kByteBits * transfer.data.size();
      const Ticks end = time_for_bits(bits) + delays + (index == hold_at ? response.hold : 0);
      visit(transfer, end, acknowledged || index < failed, addressed_only);
    }
    return std::pair{bits + kStopBits, delays};
  };

  // What the analyser sees, only when the log keeps or observes it.
  const bool logging = log_->recording();
  BusLogEntry entry{now, 0, logging ? name_ : std::string{}, address, {}, {}, STATUS_SUCCESS};
  std::size_t moved = 0;
  const auto [bits, delays] = walk([&](const Transfer& transfer, Ticks, bool complete, bool addressed_only) {
    if (complete) moved += transfer.data.size();
    const bool logged = complete || (!addressed_only && transfer.direction == Direction::write);
    if (logging && logged) {
      auto& bytes = transfer.direction == Direction::write ? entry.written : entry.read;
      bytes.insert(bytes.end(), transfer.data.begin(), transfer.data.end());
    }
  });

  Result result{status_of(response.outcome), time_for_bits(bits) + delays + response.hold, moved};
  if (timeout > 0 && result.duration > timeout) {
    result.status = STATUS_IO_TIMEOUT;
    result.duration = timeout;
    result.bytes = 0;
    walk([&](const Transfer& transfer, Ticks end, bool complete, bool) {
      if (complete && end <= timeout) result.bytes += transfer.data.size();
    });
  }

  entry.duration = result.duration;
  entry.status = result.status;
  log_->append(std::move(entry));
  if (wire_subscribers_ != nullptr && !wire_subscribers_->empty()) {
    wire_subscribers_->publish(
        SequenceOnWire{name_, now, address, sequence, response, timeout, result.status, result.duration});
  }
  return result;
}

}  // namespace sim::i2c
