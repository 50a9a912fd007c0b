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

// Bus time in 10-ns units, by mode: a bit is the clock period; SCL's low phase is half of it or the mode's SCL low
// time when longer (fast mode: 1.3 us of 2.5 us), and a hold or set-up lasts the rest, the high phase, or the mode's
// minimum when longer. A START is 10 ns (SDA falls a unit in) + the START hold; a repeated START a low phase + the
// set-up + the START hold; a STOP a low phase + the STOP set-up; the whole rounded up to a tick.
struct ModeTimes {
  Ticks bit, start, restart, stop;
};
constexpr ModeTimes k100kHz{1000, 1 + 500, 500 + 500 + 500, 500 + 500};  // low 5 us >= 4.7, high 5 us >= 4.7 set-up
constexpr ModeTimes k400kHz{250, 1 + 120, 130 + 120 + 120, 130 + 120};   // low 1.3 us, high 1.2 us >= 0.6
constexpr ModeTimes k1MHz{100, 1 + 50, 50 + 50 + 50, 50 + 50};           // low 0.5 us, high 0.5 us >= 0.26
constexpr Ticks on_wire(const ModeTimes& mode, Ticks bits, Ticks restarts, Ticks extra_units = 0) {
  return (mode.start + bits * mode.bit + restarts * mode.restart + mode.stop + extra_units + 9) / 10;
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, ControllerTiming,
    testing::Values(
        // 99 bits: (9 + 9) + (9 + 72), one repeated START
        TimingCase{"write1_read8_400kHz", 400'000, kRegisterRead, on_wire(k400kHz, 99, 1), 9},
        TimingCase{"write1_read8_100kHz", 100'000, kRegisterRead, on_wire(k100kHz, 99, 1), 9},
        TimingCase{"write1_read8_1MHz", 1'000'000, kRegisterRead, on_wire(k1MHz, 99, 1), 9},
        TimingCase{"write2_400kHz", 400'000, {{Direction::write, 2}}, on_wire(k400kHz, 27, 0), 2},
        TimingCase{"write2_100kHz", 100'000, {{Direction::write, 2}}, on_wire(k100kHz, 27, 0), 2},
        TimingCase{"write2_1MHz", 1'000'000, {{Direction::write, 2}}, on_wire(k1MHz, 27, 0), 2},
        // high-speed mode: 27 bits of 29.4 units are 794.1, rounded up to 795; SCL low 160 ns (> half a bit), so
        // the START hold and STOP set-up are 160 ns: 1 + 16 + 795 + 16 + 16 = 844 units, rounded up
        TimingCase{"write2_3400kHz_rounds_up", 3'400'000, {{Direction::write, 2}}, 85, 2},
        TimingCase{"read6_400kHz", 400'000, {{Direction::read, 6}}, on_wire(k400kHz, 63, 0), 6},
        TimingCase{"three_transfers_100kHz",
                   100'000,
                   {{Direction::write, 1}, {Direction::write, 1}, {Direction::read, 2}},
                   on_wire(k100kHz, 18 + 18 + 27, 2),
                   4},
        TimingCase{"delays_add_to_bus_time",
                   400'000,
                   {{Direction::write, 1, microseconds(5)}, {Direction::read, 8, microseconds(20)}},
                   on_wire(k400kHz, 99, 1, 10 * (50 + 200)),
                   9},
        TimingCase{"zero_clock_means_100kHz", 0, {{Direction::write, 2}}, on_wire(k100kHz, 27, 0), 2}),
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

// All on write 1 byte + read 8 bytes at 400 kHz (on_wire above): the write transfer ends at 4621 units (463
// ticks), the read at 25241 (2525), the STOP at 25491 (2550).
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ControllerFailure,
    testing::Values(
        // START, the address byte, STOP
        FailureCase{"no_device", std::nullopt, 0, STATUS_NO_SUCH_DEVICE, on_wire(k400kHz, 9, 0), 0, 0, 0},
        FailureCase{"address_nak", DeviceResponse{Outcome::address_nak, 0, 0}, 0, STATUS_NO_SUCH_DEVICE,
                    on_wire(k400kHz, 9, 0), 0, 0, 0},
        // 18 bits, a repeated START, 9 bits
        FailureCase{"address_nak_on_repeated_start", DeviceResponse{Outcome::address_nak, 1, 0}, 0,
                    STATUS_NO_SUCH_DEVICE, on_wire(k400kHz, 27, 1), 1, 1, 0},
        FailureCase{"data_nak_on_register_byte", DeviceResponse{Outcome::data_nak, 0, 0}, 0,
                    STATUS_DEVICE_PROTOCOL_ERROR, on_wire(k400kHz, 18, 0), 0, 1, 0},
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
        // the read ends at 2524.1 + 501 ticks, the STOP would end at 3050.1, rounded up to 3051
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
  EXPECT_EQ(entries[0].duration, on_wire(k400kHz, 27 + 36, 1));
  EXPECT_EQ(entries[0].controller, "i2c3");
  EXPECT_EQ(entries[0].address, kAddress);
  EXPECT_EQ(entries[0].written, (std::vector<std::uint8_t>{0x10, 0x11}));
  EXPECT_EQ(entries[0].read, (std::vector<std::uint8_t>{0xA5, 0xA5, 0xA5}));
  EXPECT_EQ(entries[0].status, STATUS_SUCCESS);
}

// A START that comes too soon after the previous STOP waits until the bus has been free for the mode's bus-free
// time: the device and the log see it at its START, the caller's duration counts the wait too. One asked for
// later than that does not wait.
struct BusFreeCase {
  std::string name;
  std::uint32_t clock_hz;
  Ticks after_stop;  // when the second sequence is asked for, from the first one's STOP
  Ticks wait;        // before its START
};

class ControllerBusFree : public testing::TestWithParam<BusFreeCase> {};

TEST_P(ControllerBusFree, TheNextStartWaitsForTheBusFreeTime) {
  const BusFreeCase& param = GetParam();
  Controller controller("i2c0", param.clock_hz);
  auto device = std::make_shared<ScriptedDevice>();
  controller.attach(kAddress, device);
  Sequence sequence({{Direction::write, 2}});

  const auto first = controller.execute(kAddress, sequence.transfers(), 1'000, 0);
  const Ticks stop = 1'000 + first.duration;
  const Ticks asked = stop + param.after_stop;
  const auto second = controller.execute(kAddress, sequence.transfers(), asked, 0);

  EXPECT_EQ(first.waited, 0);
  EXPECT_EQ(second.waited, param.wait);
  EXPECT_EQ(second.duration, param.wait + first.duration);
  EXPECT_EQ(device->last_now, asked + param.wait);
  const auto entries = controller.log()->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].start, asked + param.wait);
  EXPECT_EQ(entries[1].duration, first.duration);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ControllerBusFree,
    testing::Values(
        // 4.7 us, 1.3 us, 0.5 us; high-speed mode's bus is back in fast mode after its STOP
        BusFreeCase{"standard_at_once", 100'000, 0, 47}, BusFreeCase{"fast_at_once", 400'000, 0, 13},
        BusFreeCase{"fast_plus_at_once", 1'000'000, 0, 5}, BusFreeCase{"high_speed_at_once", 3'400'000, 0, 13},
        BusFreeCase{"fast_part_of_the_time_gone", 400'000, 10, 3}, BusFreeCase{"fast_just_free", 400'000, 13, 0},
        BusFreeCase{"standard_long_after", 100'000, 1'000, 0},
        // asked for before the STOP (a second thread): after it, then the bus-free time
        BusFreeCase{"fast_during_the_first", 400'000, -100, 113}),
    [](const auto& info) { return info.param.name; });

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
