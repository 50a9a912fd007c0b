// The driver's chip operations against the register-level chip model: a full bring-up, readings of a known
// field, and the chip misbehaving in the ways the driver handles.
#include <gtest/gtest.h>

#include <cmath>

#include "bus/register_access.h"
#include "chip/hardware_init.h"
#include "chip/mode_control.h"
#include "chip/reading.h"
#include "sim/board/board.h"
#include "sim/chip/vy3310_model.h"
#include "sim/kernel/float_state.h"
#include "tests/support/chip_fixture.h"

namespace {

namespace vy3310 = sim::chip::vy3310;

using testsupport::pause_op;
using testsupport::read_op;
using testsupport::write_op;

using testsupport::chip_registers::CNTL1;

// Puts the register-level model behind the fault wrapper at the chip's address. A test calls
// use_chip with its configuration first, then bring_up, and judges the result from the bus log,
// the debug text and the model's own findings.
class OnModel : public testsupport::ChipTest {
 protected:
  // The wrapper is what gets attached, so every transfer passes through faults_ before it reaches
  // chip_. Settings must be complete before this call, because the configuration is moved into the
  // model.
  void use_chip(sim::chip::Vy3310Config config) {
    chip_ = std::make_shared<sim::chip::Vy3310Model>(std::move(config), sim::misuse_reporter(platform()));
    faults_ = std::make_shared<sim::i2c::FaultyDevice>(chip_);
    controller_->attach(testsupport::kChipAddress, faults_);
  }
  NTSTATUS bring_up() {
    // Starts as a value that no test expects, so a bring-up that never assigned its result cannot
    // pass for success.
    NTSTATUS status = -1;
    run([&] { status = Vyl3310InitializeHardware(&context_); });
    return status;
  }
  std::shared_ptr<sim::chip::Vy3310Model> chip_;
};

TEST_F(OnModel, BringUpSucceedsWithTheTrafficTheChipNeedsAndNoMisuse) {
  sim::chip::Vy3310Config config;
  config.adjustment = {0x9A, 0x6E, 0xB3};
  use_chip(config);
  EXPECT_EQ(bring_up(), STATUS_SUCCESS);
  EXPECT_TRUE(testsupport::traffic_is(
      bus_log_->entries(),
      {read_op(vy3310::kWia), read_op(CNTL1), write_op(CNTL1, 0x0F), read_op(vy3310::kAsax, 3), read_op(CNTL1),
       write_op(CNTL1, 0x00),
       // self-test: the chip needs 100 us in power-down, which the bus time of the next transfers covers
       read_op(CNTL1), write_op(vy3310::kAstc, 0x40), read_op(CNTL1), write_op(CNTL1, 0x08),
       // the self-test measurement completes after 8 ms: DRDY is polled every 5 ms
       read_op(vy3310::kStatus1, 8), pause_op(sim::milliseconds(5)), read_op(vy3310::kStatus1, 8),
       pause_op(sim::milliseconds(5)), read_op(vy3310::kStatus1, 8), write_op(vy3310::kAstc, 0x00),
       // the chip returned to power-down by itself: no write
       read_op(CNTL1), write_op(vy3310::kCntl2, 0x01), read_op(vy3310::kCntl2)}));
  EXPECT_EQ(debug_text(), "");
  EXPECT_TRUE(chip_->findings().empty());
  // The factor is nominal * (adjustment + 128) / 256, here 282 * 0.6 / 256, about 0.6609. Widening
  // 0.6f to double keeps the float's own value and leaves a single rounding at the end, which is
  // what lets the next check demand exact equality.
  const float expected14 = static_cast<float>((0x9A + 128) * static_cast<double>(0.6f) / 256);
  EXPECT_EQ(context_.ScaleFactor14[0], expected14);
}

TEST_F(OnModel, ReadingOfAKnownFieldComesBackWithinTheQuantisation) {
  sim::chip::Vy3310Config config;
  config.adjustment = {0x9A, 0x6E, 0xB3};
  config.field = std::make_shared<sim::chip::ConstantField>(21.37, -4.5, -43.2);
  use_chip(config);
  ASSERT_EQ(bring_up(), STATUS_SUCCESS);
  FLOAT field[3] = {};
  NTSTATUS status = -1;
  run([&] {
    const sim::SavedFloatState float_state;

    // The 16-bit flag has to be in the chip's CNTL1 before the mode change: Vyl3310ChangeMode
    // builds its write from the register, keeping the upper bits, and neither reads the flag from
    // the shadow nor updates the shadow.
    context_.Cntl1Shadow |= vy3310::kOutput16;
    I2CSensorWriteRegister(context_.I2cTarget, CNTL1, &context_.Cntl1Shadow);
    Vyl3310SetShadowMode(&context_, vy3310::kMeasure);
    // A failure here leaves only the lambda. The status then stays -1, and the assertion after the
    // run ends the test before the field is compared.
    ASSERT_EQ(Vyl3310ChangeMode(&context_, vy3310::kMeasure), STATUS_SUCCESS);
    UCHAR block[8];
    status = Vyl3310ReadRegDataWait(&context_, block);
    Vyl3310RegToMicroTesla(&context_, block, field);
  });
  ASSERT_EQ(status, STATUS_SUCCESS);
  const double truth[3] = {21.37, -4.5, -43.2};
  for (int axis = 0; axis < 3; ++axis) {
    // Half a count at 16-bit output of this axis's adjusted sensitivity.
    EXPECT_LE(std::abs(field[axis] - truth[axis]), context_.ScaleFactor16[axis] / 2 + 1e-6) << "axis " << axis;
  }
  EXPECT_TRUE(chip_->findings().empty());
}

struct MisbehaviourCase {
  const char* name;
  void (*configure)(sim::chip::Vy3310Config&);
  NTSTATUS status;
  const char* message;
};

class ChipMisbehaves : public OnModel, public ::testing::WithParamInterface<MisbehaviourCase> {};

// The message is searched for as a substring, since other lines may surround it and one case gives
// only its beginning.
TEST_P(ChipMisbehaves, BringUpReportsItAsTheDriverShould) {
  sim::chip::Vy3310Config config;
  GetParam().configure(config);
  use_chip(config);
  EXPECT_EQ(bring_up(), GetParam().status);
  EXPECT_NE(debug_text().find(GetParam().message), std::string::npos) << debug_text();
}

// Only the wrong identity fails the bring-up. An unfinished reset or a failed self-test is logged,
// and the result is still success.
INSTANTIATE_TEST_SUITE_P(
    Faults, ChipMisbehaves,
    ::testing::Values(
        MisbehaviourCase{"WrongIdentity", [](sim::chip::Vy3310Config& c) { c.identity = 0x49; }, STATUS_UNSUCCESSFUL,
                         "Vyl3310InitializeHardware Error! DeviceId unexpected: 49 != 48\n"},
        MisbehaviourCase{"ResetNeverCompletes", [](sim::chip::Vy3310Config& c) { c.soft_reset_time.reset(); },
                         STATUS_SUCCESS, "Vyl3310SoftReset Reach max retries 3: Sensor NOT reset.\n"},
        MisbehaviourCase{"SelfTestNeverReady", [](sim::chip::Vy3310Config& c) { c.drdy_never = true; }, STATUS_SUCCESS,
                         "Vyl3310InitializeHardware Error! Vyl3310RunSelfTest failed: 0XC00000A3\n"},
        MisbehaviourCase{"WeakSelfField",
                         [](sim::chip::Vy3310Config& c) {
                           // Too weak for the self-test, which wants a strongly negative Z. The
                           // expected message stops at the minus sign because the digits depend on
                           // quantisation.
                           c.self_field_ut = {0.0, 0.0, -100.0};
                         },
                         STATUS_SUCCESS, "Vyl3310RunSelfTest ERROR! SelfTest failed: 0, 0, -"}),
    [](const auto& info) { return info.param.name; });

TEST_F(OnModel, LateDataReadyIsWaitedForInFiveMillisecondSteps) {
  sim::chip::Vy3310Config config;
  // Added to the 8 ms measurement, this makes data ready at 38 ms, so the poll at 35 ms misses it
  // and the one at 40 ms finds it.
  config.drdy_delay = sim::milliseconds(30);
  use_chip(config);
  EXPECT_EQ(bring_up(), STATUS_SUCCESS);
  std::size_t data_reads = 0;
  for (const auto& entry : bus_log_->entries()) {
    // Length alone picks out the polls: the other register reads of a bring-up carry one or three
    // bytes.
    if (entry.read.size() == 8) ++data_reads;
  }
  EXPECT_EQ(data_reads, 9u) << "8 ms + 30 ms: reads at 0, 5, ..., 40 ms";
  EXPECT_EQ(debug_text(), "");
}

}  // namespace
