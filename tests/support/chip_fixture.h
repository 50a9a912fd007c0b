// A zero-filled device context whose I2C target leads to the register device of BusTest, for the chip
// operations of the driver.
#pragma once

#include "driver/device_context.h"
#include "sim/chip/vy3310_registers.h"
#include "tests/support/bus_expectation.h"
#include "tests/support/bus_fixture.h"

namespace testsupport {

class ChipTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    context_.I2cTarget = target_;
  }

  std::uint8_t& reg(std::uint8_t address) { return registers_->registers()[address]; }

  DEVICE_CONTEXT context_{};
};

constexpr sim::Ticks kModeSettle = 1000;  // 100 us

}  // namespace testsupport
