/*
 * Carries the I/O requests of one I2C connection to its controller. Control requests and plain
 * writes are both decoded into transfers_ and then share execute, which runs them or applies an
 * injected failure, publishes what was seen on the bus and returns the completion. Because
 * transfers_ is reused by each request, requests on one target must not overlap.
 */
#include "sim/board/i2c_connection.h"

#include <fmt/format.h>

#include "platform/spb.h"
#include "sim/i2c/spb_decode.h"
#include "sim/platform.h"

namespace sim {

std::u16string resource_hub_path(std::uint64_t connection_id) {
  std::u16string path = u"\\Device\\RESOURCE_HUB\\";
  // The id is zero-padded to 16 digits, so 0x1AB ends the path as 00000000000001ab. The digits are
  // ASCII, so widening each one gives valid UTF-16.
  for (char c : fmt::format("{:016x}", connection_id)) path += static_cast<char16_t>(c);
  return path;
}

IoCompletion I2cConnectionTarget::device_control(std::uint32_t code, std::span<std::uint8_t> input,
                                                 std::span<std::uint8_t>, Ticks now, Ticks timeout) {
  if (code != IOCTL_SPB_EXECUTE_SEQUENCE) {
    platform_.report("spb.unsupported_ioctl", fmt::format("I/O control {:#x} sent to an I2C connection", code),
                     Severity::note);
    return IoCompletion{STATUS_INVALID_DEVICE_REQUEST, 0, 0};
  }
  if (NTSTATUS status = i2c::decode_spb_sequence(input.data(), input.size(), transfers_); !NT_SUCCESS(status)) {
    platform_.report("record.spb_sequence", "the controller refused a malformed SPB transfer list");
    return IoCompletion{status, 0, 0};
  }
  return execute(transfers_, now, timeout);
}

IoCompletion I2cConnectionTarget::write(std::span<std::uint8_t> data, Ticks now, Ticks timeout) {
  if (NTSTATUS status = i2c::decode_write(data.data(), data.size(), transfers_); !NT_SUCCESS(status)) {
    return IoCompletion{status, 0, 0};
  }
  return execute(transfers_, now, timeout);
}

IoCompletion I2cConnectionTarget::execute(std::vector<i2c::Transfer>& transfers, Ticks now, Ticks timeout) {
  IoCompletion completion;
  Ticks waited = 0;  // for the bus to be free: the observation starts at the START, as the bus log does
  // The injection is asked first: when it yields a failure the controller is not called, so the
  // device keeps its state.
  if (auto failure = platform_.inject(Service::bus_transfer)) {
    // An injected failure: a time-out takes the whole time-out, anything else fails at the address byte.
    Ticks duration = *failure == STATUS_IO_TIMEOUT && timeout > 0 ? timeout : controller_->time_for_bits(11);
    completion = IoCompletion{*failure, 0, duration};
  } else {
    i2c::Controller::Result result = controller_->execute(address_, transfers, now, timeout);
    completion = IoCompletion{result.status, result.bytes, result.duration};
    waited = result.waited;
  }
  if (Subscribers<Platform::TransferObservation>* watching = platform_.transfer_subscribers();
      watching != nullptr && !watching->empty()) {
    Platform::TransferObservation seen;
    // The controller's duration includes the wait. With now 1000, duration 300 and 50 waited, the
    // observation starts at 1050 and lasts 250, while the completion still reports 300.
    seen.start = now + waited;
    seen.duration = completion.duration - waited;
    seen.address = address_;
    for (const auto& transfer : transfers) {
      // Bytes are joined by direction, so the boundaries between transfers of one direction are
      // lost. Whole buffers are copied even when the status is a failure.
      auto& bytes = transfer.direction == i2c::Direction::write ? seen.written : seen.read;
      bytes.insert(bytes.end(), transfer.data.begin(), transfer.data.end());
    }
    seen.status = completion.status;
    seen.thread = Scheduler::current_thread();
    watching->publish(seen);
  }
  return completion;
}

std::string I2cConnectionTarget::describe() const {
  return fmt::format("I2C device {:#04x} on {}", address_, controller_->name());
}

}  // namespace sim
