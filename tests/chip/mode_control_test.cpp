// Mode changes: the exact bus traffic for each starting CNTL1 value and requested mode, and every failure.
#include "chip/mode_control.h"

#include <gtest/gtest.h>

#include "tests/support/chip_fixture.h"

namespace {

namespace vy3310 = sim::chip::vy3310;

using testsupport::BusOp;
using testsupport::kModeSettle;
using testsupport::pause_op;
using testsupport::read_op;
using testsupport::write_op;

// One mode change: the CNTL1 value found in the chip, the mode asked for, the complete traffic
// including pauses, and the value left in CNTL1 afterwards.
struct ModeChangeCase {
  const char* name;
  UCHAR cntl1;
  UCHAR mode;
  std::vector<BusOp> traffic;
  NTSTATUS status;
  UCHAR final_cntl1;
};

class ModeChangeTraffic : public testsupport::ChipTest, public ::testing::WithParamInterface<ModeChangeCase> {};

// The change is worked out from what the chip holds, not from the shadow. A row therefore sets the
// register and leaves the shadow at 0, where it must stay.
TEST_P(ModeChangeTraffic, ReadsCntl1AndWritesOnlyWhatTheChangeNeeds) {
  const ModeChangeCase& c = GetParam();
  reg(vy3310::kCntl1) = c.cntl1;
  // Not a status any row expects, so a call that set nothing would be noticed.
  NTSTATUS status = -1;
  run([&] { status = Vyl3310ChangeMode(&context_, c.mode); });
  EXPECT_EQ(status, c.status);
  EXPECT_TRUE(testsupport::traffic_is(bus_log_->entries(), c.traffic));
  EXPECT_EQ(reg(vy3310::kCntl1), c.final_cntl1);
  EXPECT_EQ(context_.Cntl1Shadow, 0) << "the shadow is the callers' business";
  EXPECT_EQ(debug_text(), "");
}

using namespace testsupport::chip_registers;

// The low four bits are the mode and the upper four are carried over. An equal mode costs one
// read. If the old or the new mode is power-down, one write is enough. Otherwise the chip passes
// through power-down with a pause: from 0x18 to mode 6, the first write is 0x18 & 0xF0 = 0x10 and
// the second 0x10 | 6 = 0x16. A mode that is not accepted is refused before any transfer, and that
// includes a whole CNTL1 byte such as 0x16, even though its low bits name a valid mode.
INSTANTIATE_TEST_SUITE_P(
    Modes, ModeChangeTraffic,
    ::testing::Values(
        ModeChangeCase{"AlreadyMeasuring", 0x16, 6, {read_op(CNTL1)}, STATUS_SUCCESS, 0x16},
        ModeChangeCase{
            "PowerDownToMeasureNeedsNoPause", 0x10, 6, {read_op(CNTL1), write_op(CNTL1, 0x16)}, STATUS_SUCCESS, 0x16},
        ModeChangeCase{"SelfTestToMeasurePassesPowerDown",
                       0x18,
                       6,
                       {read_op(CNTL1), write_op(CNTL1, 0x10), pause_op(kModeSettle), write_op(CNTL1, 0x16)},
                       STATUS_SUCCESS,
                       0x16},
        ModeChangeCase{"MeasureToPowerDown", 0x16, 0, {read_op(CNTL1), write_op(CNTL1, 0x10)}, STATUS_SUCCESS, 0x10},
        ModeChangeCase{"UpperBitsSurviveBothWrites",
                       0xE8,
                       15,
                       {read_op(CNTL1), write_op(CNTL1, 0xE0), pause_op(kModeSettle), write_op(CNTL1, 0xEF)},
                       STATUS_SUCCESS,
                       0xEF},
        ModeChangeCase{"UnknownCurrentModeIsLeftThroughPowerDown",
                       0x05,
                       8,
                       {read_op(CNTL1), write_op(CNTL1, 0x00), pause_op(kModeSettle), write_op(CNTL1, 0x08)},
                       STATUS_SUCCESS,
                       0x08},
        ModeChangeCase{"AlreadyPoweredDown", 0x00, 0, {read_op(CNTL1)}, STATUS_SUCCESS, 0x00},
        ModeChangeCase{
            "FuseAccessFromPowerDown", 0x00, 15, {read_op(CNTL1), write_op(CNTL1, 0x0F)}, STATUS_SUCCESS, 0x0F},
        ModeChangeCase{"InvalidModeSeven", 0x00, 7, {}, STATUS_INVALID_PARAMETER, 0x00},
        ModeChangeCase{"InvalidWholeShadowByte", 0x00, 0x16, {}, STATUS_INVALID_PARAMETER, 0x00},
        ModeChangeCase{"InvalidModeFF", 0x16, 0xFF, {}, STATUS_INVALID_PARAMETER, 0x16}),
    [](const auto& info) { return info.param.name; });

// One failing step of a mode change. The traffic ends at that step, which shows that nothing
// further is sent to the chip.
struct ModeFailureCase {
  const char* name;
  UCHAR cntl1;
  UCHAR mode;
  sim::i2c::SequenceKind kind;  // which CNTL1 transfer fails
  std::size_t after;            // how many such transfers succeed first
  // When set, the pause fails instead of a transfer, and the kind and after values of the row are
  // not used.
  bool pause_fails;
  std::vector<BusOp> traffic;
  NTSTATUS status;
  const char* message;
};

class ModeChangeFailure : public testsupport::ChipTest, public ::testing::WithParamInterface<ModeFailureCase> {};

// The step that failed is recognised by three things together: the returned status, the point
// where the traffic stops and the exact debug text.
TEST_P(ModeChangeFailure, EndsAtTheFailingStepWithItsStatusAndMessage) {
  const ModeFailureCase& c = GetParam();
  reg(vy3310::kCntl1) = c.cntl1;
  if (c.pause_fails) {
    // Fails the first delay request with a status other than the bus error, so the result can only
    // have come from the pause.
    platform().faults().fail_call(sim::Service::delay, 1, STATUS_UNSUCCESSFUL);
  } else {
    fail(vy3310::kCntl1, c.kind, c.after);
  }
  NTSTATUS status = 0;
  run([&] { status = Vyl3310ChangeMode(&context_, c.mode); });
  EXPECT_EQ(status, c.status);
  // A transfer that failed is still listed: a refused read as address only, a refused write with
  // its bytes.
  EXPECT_TRUE(testsupport::traffic_is(bus_log_->entries(), c.traffic));
  EXPECT_EQ(debug_text(), c.message);
}

using Kind = sim::i2c::SequenceKind;

// Three rows start from 0x18 and ask for mode 6, the path with two writes and a pause, so that
// each step can fail in turn. With after at 0 the power-down write is refused, and with 1 it
// passes and the final write is refused, which leaves the chip in power-down. The two writes log
// different texts, CNTL1 for the first and CNTL for the last, so the exact strings matter.
INSTANTIATE_TEST_SUITE_P(
    Failures, ModeChangeFailure,
    ::testing::Values(ModeFailureCase{"ReadOfCntl1Fails",
                                      0x16,
                                      0,
                                      Kind::write_then_read,
                                      0,
                                      false,
                                      {testsupport::address_only_op(CNTL1)},
                                      testsupport::kNak,
                                      "Error: I2C IOCTL_SPB_EXECUTE_SEQUENCE Failed. 0xc0000186\n"
                                      "Vyl3310ChangeMode Error! I2cRead(CNTL1) failed: 0XC0000186\n"},
                      ModeFailureCase{"PowerDownWriteFailsNoPauseNoSecondWrite",
                                      0x18,
                                      6,
                                      Kind::write,
                                      0,
                                      false,
                                      {read_op(CNTL1), write_op(CNTL1, 0x10)},
                                      testsupport::kNak,
                                      "I2CSensorWriteRegister Error! I2C Send Failed. 0XC0000186\n"
                                      "Vyl3310ChangeMode Error! I2cWrite(CNTL1) failed: 0XC0000186\n"},
                      ModeFailureCase{"PauseFails",
                                      0x18,
                                      6,
                                      Kind::write,
                                      0,
                                      true,
                                      {read_op(CNTL1), write_op(CNTL1, 0x10)},
                                      STATUS_UNSUCCESSFUL,
                                      "Vyl3310ChangeMode Error! KeDelayExecutionThread failed: 0XC0000001\n"},
                      ModeFailureCase{
                          "FinalWriteFails",
                          0x18,
                          6,
                          Kind::write,
                          1,
                          false,
                          {read_op(CNTL1), write_op(CNTL1, 0x10), pause_op(kModeSettle), write_op(CNTL1, 0x16)},
                          testsupport::kNak,
                          "I2CSensorWriteRegister Error! I2C Send Failed. 0XC0000186\n"
                          "Vyl3310ChangeMode Error! I2cWrite(CNTL) failed: 0XC0000186\n"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
