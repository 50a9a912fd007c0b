/*
 * Runs a sequence against the register array through one shared pointer, with hooks that
 * substitute the value read or observe the value written.
 */
#include "sim/i2c/register_device.h"

namespace sim::i2c {

DeviceResponse RegisterDevice::execute(std::span<Transfer> sequence, Ticks /*now*/) {
  for (Transfer& transfer : sequence) {
    if (transfer.direction == Direction::write) {
      // An empty write carries no pointer byte, so the pointer stays.
      if (transfer.data.empty()) continue;
      pointer_ = transfer.data.front();
      for (std::uint8_t value : transfer.data.subspan(1)) {
        // Advancing before the read-only check lets a dropped byte still use up its register: with
        // 0x10 read-only, writing {0x10, 1, 2} puts 2 in 0x11.
        const std::uint8_t reg = pointer_++;
        if (read_only_[reg]) continue;
        registers_[reg] = value;
        if (write_hooks_[reg]) write_hooks_[reg](value);
      }
    } else {
      for (std::uint8_t& byte : transfer.data) {
        const std::uint8_t reg = pointer_++;
        byte = read_hooks_[reg] ? read_hooks_[reg](registers_[reg]) : registers_[reg];
      }
    }
  }
  return DeviceResponse{};
}

void RegisterDevice::on_read(std::uint8_t reg, ReadHook hook) {
  read_hooks_[reg] = std::move(hook);
}

void RegisterDevice::on_write(std::uint8_t reg, WriteHook hook) {
  write_hooks_[reg] = std::move(hook);
}

void RegisterDevice::read_only(std::uint8_t reg) {
  read_only_[reg] = true;
}

}  // namespace sim::i2c
