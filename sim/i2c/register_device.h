// A scriptable device of 256 one-byte registers behind a register pointer, for exercising register transport.
// The first byte of every write transfer sets the pointer; further written bytes go to successive registers;
// reads return successive registers. The pointer advances after each byte and wraps from 0xFF to 0x00; it keeps
// its place from one sequence to the next. It always acknowledges.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "sim/i2c/transfer.h"

namespace sim::i2c {

class RegisterDevice : public Device {
 public:
  using Registers = std::array<std::uint8_t, 256>;
  using ReadHook = std::function<std::uint8_t(std::uint8_t current)>;
  using WriteHook = std::function<void(std::uint8_t value)>;

  RegisterDevice() = default;
  explicit RegisterDevice(const Registers& initial) : registers_(initial) {}

  DeviceResponse execute(std::span<Transfer> sequence, Ticks now) override;

  // A read of `reg` delivers what the hook returns, given the register's value; the register itself is left as
  // it is (a hook may change it through registers()). One hook per register; a later one replaces it.
  void on_read(std::uint8_t reg, ReadHook hook);
  // Called after a written byte is stored in `reg`, with that byte.
  void on_write(std::uint8_t reg, WriteHook hook);
  // Writes to `reg` are dropped: the value stays and its write hook is not called.
  void read_only(std::uint8_t reg);

  Registers& registers() { return registers_; }
  const Registers& registers() const { return registers_; }
  std::uint8_t pointer() const { return pointer_; }

 private:
  Registers registers_{};
  std::array<ReadHook, 256> read_hooks_{};
  std::array<WriteHook, 256> write_hooks_{};
  std::array<bool, 256> read_only_{};
  std::uint8_t pointer_ = 0;
};

}  // namespace sim::i2c
