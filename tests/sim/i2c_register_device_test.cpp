/*
 * Drives an I2C register device with short lists of write and read steps, then compares the bytes
 * read, the register contents and the register pointer with what is expected. The run helper turns
 * the steps into transfers over buffers it owns, executes one sequence after another on the same
 * device and gathers what the reads filled in. The parameterised cases use it to pin how the
 * pointer moves, the later tests to pin hooks and read-only registers. The last test goes through
 * a Controller instead, which also brings the status, the byte count and the log under test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/i2c/controller.h"
#include "sim/i2c/register_device.h"

namespace sim::i2c {
namespace {

// Every register holds its own address, so a byte read back shows which register it came from.
RegisterDevice::Registers identity_registers() {
  RegisterDevice::Registers registers{};
  for (std::size_t index = 0; index < registers.size(); ++index) registers[index] = static_cast<std::uint8_t>(index);
  return registers;
}

// A write step carries its bytes; a read step the number of bytes to read.
struct DeviceStep {
  Direction direction;
  std::vector<std::uint8_t> bytes;
  std::size_t read_length = 0;
};
DeviceStep write(std::vector<std::uint8_t> bytes) {
  return {Direction::write, std::move(bytes)};
}
DeviceStep read(std::size_t length) {
  return {Direction::read, {}, length};
}

// Runs each sequence against the device and returns every byte read, in order.
std::vector<std::uint8_t> run(RegisterDevice& device, const std::vector<std::vector<DeviceStep>>& sequences) {
  std::vector<std::uint8_t> all_read;
  for (const auto& steps : sequences) {
    // Transfers only refer to these buffers, so all of them are built before the first transfer
    // and stay in place until the reads are collected. A read step gets a zeroed buffer of its
    // length.
    std::vector<std::vector<std::uint8_t>> buffers;
    for (const auto& step : steps)
      buffers.push_back(step.direction == Direction::write ? step.bytes : std::vector<std::uint8_t>(step.read_length));
    std::vector<Transfer> transfers;
    for (std::size_t index = 0; index < steps.size(); ++index)
      transfers.push_back({steps[index].direction, buffers[index]});
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_EQ(device.execute(transfers, 0).outcome, Outcome::ack);
    for (std::size_t index = 0; index < steps.size(); ++index) {
      if (steps[index].direction == Direction::read)
        all_read.insert(all_read.end(), buffers[index].begin(), buffers[index].end());
    }
  }
  return all_read;
}

struct PointerCase {
  std::string name;
  std::vector<std::vector<DeviceStep>> sequences;
  std::vector<std::uint8_t> read;
  // One past the last register touched, wrapping from 0xFF to 0x00.
  std::uint8_t pointer;
};

class RegisterPointer : public testing::TestWithParam<PointerCase> {};

TEST_P(RegisterPointer, MovesThroughTheRegisters) {
  RegisterDevice device(identity_registers());
  EXPECT_EQ(run(device, GetParam().sequences), GetParam().read);
  EXPECT_EQ(device.pointer(), GetParam().pointer);
}

// In write_wraps_at_256 the pointer starts at 0xFF, so 0x01 lands in 0xFF and 0x02 in 0x00;
// reading both back leaves the pointer at 0x01. In every_write_transfer_sets_the_pointer, a device
// that took only the first write's leading byte as the pointer would store 0x30 as data.
INSTANTIATE_TEST_SUITE_P(
    Sequences, RegisterPointer,
    testing::Values(
        PointerCase{"read_from_written_pointer", {{write({0x10}), read(4)}}, {0x10, 0x11, 0x12, 0x13}, 0x14},
        PointerCase{"write_auto_increments",
                    {{write({0x20, 0xAA, 0xBB, 0xCC})}, {write({0x20}), read(3)}},
                    {0xAA, 0xBB, 0xCC},
                    0x23},
        PointerCase{"write_wraps_at_256", {{write({0xFF, 0x01, 0x02})}, {write({0xFF}), read(2)}}, {0x01, 0x02}, 0x01},
        PointerCase{"read_wraps_at_256", {{write({0xFE}), read(4)}}, {0xFE, 0xFF, 0x00, 0x01}, 0x02},
        PointerCase{
            "pointer_kept_between_sequences", {{write({0x05})}, {read(2)}, {read(1)}}, {0x05, 0x06, 0x07}, 0x08},
        PointerCase{"every_write_transfer_sets_the_pointer",
                    {{write({0x10, 0xAA}), write({0x30, 0xBB})}, {write({0x10}), read(1), write({0x30}), read(1)}},
                    {0xAA, 0xBB},
                    0x31},
        PointerCase{"read_without_pointer_starts_at_zero", {{read(2)}}, {0x00, 0x01}, 0x02}),
    [](const auto& info) { return info.param.name; });

TEST(RegisterDevice, ReadHookDecidesTheByteButLeavesTheRegister) {
  RegisterDevice device(identity_registers());
  std::vector<std::uint8_t> seen;
  device.on_read(0x11, [&](std::uint8_t current) {
    seen.push_back(current);
    return static_cast<std::uint8_t>(current + 0x40);
  });

  EXPECT_EQ(run(device, {{write({0x10}), read(3)}, {write({0x11}), read(1)}}),
            (std::vector<std::uint8_t>{0x10, 0x51, 0x12, 0x51}));
  // Both calls got 0x11, so the 0x51 returned the first time was not stored; otherwise the second
  // call would see 0x51.
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{0x11, 0x11}));
  EXPECT_EQ(device.registers()[0x11], 0x11);
}

TEST(RegisterDevice, WriteHookSeesTheStoredByte) {
  RegisterDevice device;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> calls;  // value given, register after the store
  device.on_write(0x31, [&](std::uint8_t value) { calls.emplace_back(value, device.registers()[0x31]); });

  // 0x08 is the second data byte and so lands in 0x31. The second sequence only moves the pointer
  // there, which must not call the hook.
  run(device, {{write({0x30, 0x01, 0x08, 0x02})}, {write({0x31})}});

  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::make_pair(std::uint8_t{0x08}, std::uint8_t{0x08}));
}

TEST(RegisterDevice, ReadOnlyRegisterIgnoresWritesButThePointerMovesOn) {
  RegisterDevice device(identity_registers());
  device.read_only(0x10);
  bool hook_called = false;
  device.on_write(0x10, [&](std::uint8_t) { hook_called = true; });

  // 0xA2 falls on the read-only register and is dropped. If the pointer stopped there, 0xA3 would
  // be lost too instead of reaching 0x11.
  run(device, {{write({0x0F, 0xA1, 0xA2, 0xA3})}});

  EXPECT_EQ(device.registers()[0x0F], 0xA1);
  EXPECT_EQ(device.registers()[0x10], 0x10);
  EXPECT_EQ(device.registers()[0x11], 0xA3);
  EXPECT_FALSE(hook_called);
}

TEST(RegisterDevice, ReadsThroughTheControllerFillTheCallersBuffer) {
  auto device = std::make_shared<RegisterDevice>(identity_registers());
  Controller controller("i2c0", 400'000);
  controller.attach(0x0C, device);
  std::uint8_t reg = 0x03;
  std::array<std::uint8_t, 8> data{};
  std::vector<Transfer> sequence{{Direction::write, {&reg, 1}}, {Direction::read, data}};

  const auto result = controller.execute(0x0C, sequence, 0, 0);

  EXPECT_EQ(result.status, STATUS_SUCCESS);
  // One register address byte plus eight data bytes; the device address is not counted.
  EXPECT_EQ(result.bytes, 9u);
  EXPECT_EQ(data, (std::array<std::uint8_t, 8>{0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A}));
  EXPECT_EQ(controller.log()->entries().at(0).read, std::vector<std::uint8_t>(data.begin(), data.end()));
}

}  // namespace
}  // namespace sim::i2c
