// A zero-filled device context whose I2C target leads to the register device of BusTest, for the chip
// operations of the driver.
#pragma once

#include "chip/registers.h"
#include "driver/device_context.h"
#include "tests/support/bus_expectation.h"
#include "tests/support/bus_fixture.h"

namespace testsupport {

class ChipTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    context_.I2cTarget = target_;
  }

  // Makes the chip refuse (or stall on) chosen transfers of one register; see FaultRule for the fields.
  void fail(std::uint8_t reg, sim::i2c::SequenceKind kind, std::size_t after = 0, std::size_t count = 1,
            sim::i2c::FaultAction action = sim::i2c::FaultAction::data_nak) {
    sim::i2c::FaultRule rule;
    rule.register_address = reg;
    rule.kind = kind;
    rule.after = after;
    rule.count = count;
    rule.action = action;
    rule.hold = sim::seconds(1);
    faults_->add_rule(rule);
  }

  std::uint8_t& reg(std::uint8_t address) { return registers_->registers()[address]; }

  DEVICE_CONTEXT context_{};
};

constexpr NTSTATUS kNak = STATUS_DEVICE_PROTOCOL_ERROR;
constexpr sim::Ticks kModeSettle = 1000;  // 100 us

}  // namespace testsupport
