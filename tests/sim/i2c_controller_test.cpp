#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/i2c/controller.h"

namespace sim::i2c {
namespace {

constexpr std::uint16_t kAddress = 0x0C;

// A device that gives a fixed answer, fills reads with 0xA5 and counts what it was asked.
class ScriptedDevice : public Device {
 public:
  explicit ScriptedDevice(DeviceResponse response = {}) : response_(response) {}
  DeviceResponse execute(std::span<Transfer> sequence, Ticks now) override {
    ++calls;
    last_now = now;
    for (Transfer& transfer : sequence) {
      if (transfer.direction == Direction::read) std::fill(transfer.data.begin(), transfer.data.end(), 0xA5);
    }
    return response_;
  }
  int calls = 0;
  Ticks last_now = -1;

 private:
  DeviceResponse response_;
};

struct Step {
  Direction direction;
  std::size_t length;
  Ticks delay_before = 0;
};

// Owns the buffers of a sequence of the given shape; written bytes count up from 0x10.
class Sequence {
 public:
  explicit Sequence(const std::vector<Step>& steps) : buffers_(steps.size()) {
    std::uint8_t next = 0x10;
    for (std::size_t index = 0; index < steps.size(); ++index) {
      buffers_[index].resize(steps[index].length);
      if (steps[index].direction == Direction::write) {
        for (auto& byte : buffers_[index]) byte = next++;
      }
      transfers_.push_back(Transfer{steps[index].direction, buffers_[index], steps[index].delay_before});
    }
  }
  std::span<Transfer> transfers() { return transfers_; }

 private:
  std::vector<std::vector<std::uint8_t>> buffers_;
  std::vector<Transfer> transfers_;
};

const std::vector<Step> kRegisterRead = {{Direction::write, 1}, {Direction::read, 8}};

struct TimingCase {
  std::string name;
  std::uint32_t clock_hz;
  std::vector<Step> steps;
  Ticks duration;
  std::size_t bytes;
};

class ControllerTiming : public testing::TestWithParam<TimingCase> {};

TEST_P(ControllerTiming, TakesTheBusTimeOfItsBits) {
  const TimingCase& param = GetParam();
  Controller controller("i2c0", param.clock_hz);
  controller.attach(kAddress, std::make_shared<ScriptedDevice>());
  Sequence sequence(param.steps);

  const auto result = controller.execute(kAddress, sequence.transfers(), 1'000, 0);

  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.duration, param.duration);
  EXPECT_EQ(result.bytes, param.bytes);
}

INSTANTIATE_TEST_SUITE_P(Clocks, ControllerTiming,
                         testing::Values(
                             // 102 bits: (1 + 9 + 9) + (1 + 9 + 72) + 1
                             TimingCase{"write1_read8_400kHz", 400'000, kRegisterRead, 2'550, 9},
                             TimingCase{"write1_read8_100kHz", 100'000, kRegisterRead, 10'200, 9},
                             TimingCase{"write1_read8_1MHz", 1'000'000, kRegisterRead, 1'020, 9},
                             // 29 bits: 1 + 9 + 18 + 1
                             TimingCase{"write2_400kHz", 400'000, {{Direction::write, 2}}, 725, 2},
                             TimingCase{"write2_100kHz", 100'000, {{Direction::write, 2}}, 2'900, 2},
                             TimingCase{"write2_1MHz", 1'000'000, {{Direction::write, 2}}, 290, 2},
                             // 29 bits at 3.4 MHz are 85.3 ticks: rounded up
                             TimingCase{"write2_3400kHz_rounds_up", 3'400'000, {{Direction::write, 2}}, 86, 2},
                             TimingCase{"read6_400kHz", 400'000, {{Direction::read, 6}}, 1'625, 6},
                             TimingCase{"three_transfers_100kHz",
                                        100'000,
                                        {{Direction::write, 1}, {Direction::write, 1}, {Direction::read, 2}},
                                        6'700,
                                        4},
                             TimingCase{
                                 "delays_add_to_bus_time",
                                 400'000,
                                 {{Direction::write, 1, microseconds(5)}, {Direction::read, 8, microseconds(20)}},
                                 2'550 + 50 + 200,
                                 9},
                             TimingCase{"zero_clock_means_100kHz", 0, {{Direction::write, 2}}, 2'900, 2}),
                         [](const auto& info) { return info.param.name; });

struct FailureCase {
  std::string name;
  std::optional<DeviceResponse> response;  // none: nothing attached
  Ticks timeout;
  NTSTATUS status;
  Ticks duration;
  std::size_t bytes;
  std::size_t logged_written;
  std::size_t logged_read;
};

class ControllerFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(ControllerFailure, ReportsStatusTimeAndBytesMoved) {
  const FailureCase& param = GetParam();
  Controller controller("i2c0", 400'000);
  if (param.response) controller.attach(kAddress, std::make_shared<ScriptedDevice>(*param.response));
  Sequence sequence(kRegisterRead);

  const auto result = controller.execute(kAddress, sequence.transfers(), 0, param.timeout);

  EXPECT_EQ(result.status, param.status);
  EXPECT_EQ(result.duration, param.duration);
  EXPECT_EQ(result.bytes, param.bytes);
  const auto entries = controller.log()->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].status, param.status);
  EXPECT_EQ(entries[0].duration, param.duration);
  EXPECT_EQ(entries[0].written.size(), param.logged_written);
  EXPECT_EQ(entries[0].read.size(), param.logged_read);
}

// All on write 1 byte + read 8 bytes at 400 kHz: 25 ticks a bit, the write transfer ends at bit 19 (475 ticks),
// the read at bit 101 (2525), the STOP at bit 102 (2550).
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ControllerFailure,
    testing::Values(
        // 1 + 9 + 1 bits
        FailureCase{"no_device", std::nullopt, 0, STATUS_NO_SUCH_DEVICE, 275, 0, 0, 0},
        FailureCase{"address_nak", DeviceResponse{Outcome::address_nak, 0, 0}, 0, STATUS_NO_SUCH_DEVICE, 275, 0, 0, 0},
        // 19 + 10 + 1 bits
        FailureCase{"address_nak_on_repeated_start", DeviceResponse{Outcome::address_nak, 1, 0}, 0,
                    STATUS_NO_SUCH_DEVICE, 750, 1, 1, 0},
        FailureCase{"data_nak_on_register_byte", DeviceResponse{Outcome::data_nak, 0, 0}, 0,
                    STATUS_DEVICE_PROTOCOL_ERROR, 500, 0, 1, 0},
        FailureCase{"data_nak_on_read", DeviceResponse{Outcome::data_nak, 1, 0}, 0, STATUS_DEVICE_PROTOCOL_ERROR, 2'550,
                    1, 1, 0},
        FailureCase{"failed_index_past_the_end_is_the_last", DeviceResponse{Outcome::data_nak, 7, 0}, 0,
                    STATUS_DEVICE_PROTOCOL_ERROR, 2'550, 1, 1, 0},
        FailureCase{"stall_without_timeout", DeviceResponse{Outcome::stall, 1, 1'000}, 0, STATUS_IO_TIMEOUT, 3'550, 1,
                    1, 0},
        FailureCase{"stall_shorter_than_timeout_still_fails", DeviceResponse{Outcome::stall, 1, 1'000}, 10'000,
                    STATUS_IO_TIMEOUT, 3'550, 1, 1, 0},
        FailureCase{"stall_cut_at_timeout", DeviceResponse{Outcome::stall, 1, 1'000'000}, 100'000, STATUS_IO_TIMEOUT,
                    100'000, 1, 1, 0},
        FailureCase{"stall_on_first_transfer_cut_at_timeout", DeviceResponse{Outcome::stall, 0, 1'000'000}, 100'000,
                    STATUS_IO_TIMEOUT, 100'000, 0, 1, 0},
        FailureCase{"stretched_ack_is_slow", DeviceResponse{Outcome::ack, 0, 500}, 0, STATUS_SUCCESS, 3'050, 9, 1, 8},
        FailureCase{"stretched_ack_ending_at_timeout", DeviceResponse{Outcome::ack, 0, 500}, 3'050, STATUS_SUCCESS,
                    3'050, 9, 1, 8},
        FailureCase{"stretched_ack_past_timeout", DeviceResponse{Outcome::ack, 0, 1'000}, 2'000, STATUS_IO_TIMEOUT,
                    2'000, 1, 1, 8},
        // the read ends at 2525 + 501 = 3026, the STOP would end at 3051
        FailureCase{"stop_past_timeout_after_the_read", DeviceResponse{Outcome::ack, 0, 501}, 3'050, STATUS_IO_TIMEOUT,
                    3'050, 9, 1, 8},
        FailureCase{"bus_time_alone_past_timeout", DeviceResponse{}, 1'000, STATUS_IO_TIMEOUT, 1'000, 1, 1, 8},
        FailureCase{"timeout_before_data_nak", DeviceResponse{Outcome::data_nak, 1, 0}, 1'000, STATUS_IO_TIMEOUT, 1'000,
                    1, 1, 0}),
    [](const auto& info) { return info.param.name; });

struct InvalidCase {
  std::string name;
  std::vector<Step> steps;
};

class ControllerInvalid : public testing::TestWithParam<InvalidCase> {};

TEST_P(ControllerInvalid, RefusesWithoutTouchingTheBus) {
  Controller controller("i2c0", 400'000);
  auto device = std::make_shared<ScriptedDevice>();
  controller.attach(kAddress, device);
  Sequence sequence(GetParam().steps);

  const auto result = controller.execute(kAddress, sequence.transfers(), 0, 0);

  EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(result.duration, 0);
  EXPECT_EQ(result.bytes, 0u);
  EXPECT_EQ(device->calls, 0);
  EXPECT_EQ(controller.log()->size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, ControllerInvalid,
    testing::Values(InvalidCase{"empty_sequence", {}},
                    InvalidCase{"empty_first_transfer", {{Direction::write, 0}, {Direction::read, 8}}},
                    InvalidCase{"empty_second_transfer", {{Direction::write, 1}, {Direction::read, 0}}}),
    [](const auto& info) { return info.param.name; });

TEST(Controller, LogsEachSequenceAsTheBusSawIt) {
  Controller controller("i2c3", 400'000);
  auto device = std::make_shared<ScriptedDevice>();
  controller.attach(kAddress, device);
  Sequence sequence({{Direction::write, 2}, {Direction::read, 3}});

  controller.execute(kAddress, sequence.transfers(), 7'000, 0);

  EXPECT_EQ(device->last_now, 7'000);
  const auto entries = controller.log()->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].start, 7'000);
  EXPECT_EQ(entries[0].duration, 1'650);  // (1 + 9 + 18) + (1 + 9 + 27) + 1 = 66 bits
  EXPECT_EQ(entries[0].controller, "i2c3");
  EXPECT_EQ(entries[0].address, kAddress);
  EXPECT_EQ(entries[0].written, (std::vector<std::uint8_t>{0x10, 0x11}));
  EXPECT_EQ(entries[0].read, (std::vector<std::uint8_t>{0xA5, 0xA5, 0xA5}));
  EXPECT_EQ(entries[0].status, STATUS_SUCCESS);
}

TEST(Controller, ControllersCanShareOneLog) {
  auto log = std::make_shared<BusLog>();
  Controller first("i2c0", 400'000, log);
  Controller second("i2c1", 100'000, log);
  Sequence sequence({{Direction::write, 1}});

  first.execute(0x0C, sequence.transfers(), 0, 0);
  second.execute(0x0D, sequence.transfers(), 10, 0);

  const auto entries = log->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].controller, "i2c0");
  EXPECT_EQ(entries[1].controller, "i2c1");
  EXPECT_EQ(entries[1].address, 0x0D);
}

TEST(Controller, AttachReplacesAndDetachRemoves) {
  Controller controller("i2c0", 400'000);
  auto first = std::make_shared<ScriptedDevice>();
  auto second = std::make_shared<ScriptedDevice>();
  controller.attach(kAddress, first);
  controller.attach(kAddress, second);
  Sequence sequence({{Direction::write, 1}});

  EXPECT_EQ(controller.execute(kAddress, sequence.transfers(), 0, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(first->calls, 0);
  EXPECT_EQ(second->calls, 1);

  controller.detach(kAddress);
  EXPECT_EQ(controller.execute(kAddress, sequence.transfers(), 0, 0).status, STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(second->calls, 1);
}

TEST(Controller, OnlyTheAddressedDeviceAnswers) {
  Controller controller("i2c0", 400'000);
  auto device = std::make_shared<ScriptedDevice>();
  controller.attach(kAddress, device);
  Sequence sequence({{Direction::write, 1}});

  EXPECT_EQ(controller.execute(kAddress + 1, sequence.transfers(), 0, 0).status, STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(device->calls, 0);
}

}  // namespace
}  // namespace sim::i2c
