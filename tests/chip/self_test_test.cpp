// The self-test: its window, bound by bound, and what each failing step leaves behind.
#include "chip/self_test.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/chip_fixture.h"

namespace {

namespace vy3310 = sim::chip::vy3310;

using testsupport::read_op;
using testsupport::write_op;

// Shared by the self-test suites: reading() prepares what the chip will report, and
// run_self_test() then runs the whole sequence on the fixture's context and hands back its status.
class SelfTest : public testsupport::ChipTest {
 protected:
  // A ready data block whose raw counts times the factor give the reading, at 14-bit resolution.
  void reading(SHORT x, SHORT y, SHORT z, float factor) {
    // The 14-bit factors suffice because the STATUS2 byte below is 0, which selects 14-bit
    // resolution.
    for (int axis = 0; axis < 3; ++axis) context_.ScaleFactor14[axis] = factor;
    // The low byte precedes the high byte: -299 is 0xFED5 and is stored as 0xD5, 0xFE. DRDY is
    // set, so the wait for data ends on its first read.
    const UCHAR data[8] = {vy3310::kDrdy,
                           static_cast<UCHAR>(x & 0xFF),
                           static_cast<UCHAR>((x >> 8) & 0xFF),
                           static_cast<UCHAR>(y & 0xFF),
                           static_cast<UCHAR>((y >> 8) & 0xFF),
                           static_cast<UCHAR>(z & 0xFF),
                           static_cast<UCHAR>((z >> 8) & 0xFF),
                           0};
    std::memcpy(&reg(vy3310::kStatus1), data, sizeof(data));
  }

  NTSTATUS run_self_test() {
    NTSTATUS status = 0;
    run([&] { status = Vyl3310RunSelfTest(&context_); });
    return status;
  }
};

struct WindowCase {
  const char* name;
  SHORT x, y, z;
  // Field on an axis is count times factor. The bound cases use 0.5f, which a float holds exactly,
  // so 60 x 0.5 lands on 30 and not beside it.
  float factor;
  NTSTATUS status;
  const char* message;
};

class SelfTestWindow : public SelfTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(SelfTestWindow, PassesOnlyStrictlyInsideTheWindow) {
  const WindowCase& c = GetParam();
  reading(c.x, c.y, c.z, c.factor);
  EXPECT_EQ(run_self_test(), c.status);
  EXPECT_EQ(debug_text(), c.message);
  EXPECT_EQ(reg(vy3310::kAstc), 0x00) << "the self field is switched off whatever the verdict";
  // The low four bits of the shadow hold the mode, and 0 is power-down. A refused reading must end
  // in that mode just as a passing one does.
  EXPECT_EQ(context_.Cntl1Shadow & 0x0F, 0);
}

// x and y have to lie strictly between -30 and 30, and z strictly between -480 and -120; a value
// equal to a bound is refused. JustInside passes with 29.9, -29.9 and -121. The message shows the
// fields truncated toward zero: 127, -32 and -5004 at 0.1 are 12.7, -3.2 and -500.4 and print as
// 12, -3 and -500.
INSTANTIATE_TEST_SUITE_P(Window, SelfTestWindow,
                         ::testing::Values(WindowCase{"JustInside", 299, -299, -1210, 0.1f, STATUS_SUCCESS, ""},
                                           WindowCase{"XAtUpperBound", 60, 0, -600, 0.5f, STATUS_UNSUCCESSFUL,
                                                      "Vyl3310RunSelfTest ERROR! SelfTest failed: 30, 0, -300\n"},
                                           WindowCase{"XAtLowerBound", -60, 0, -600, 0.5f, STATUS_UNSUCCESSFUL,
                                                      "Vyl3310RunSelfTest ERROR! SelfTest failed: -30, 0, -300\n"},
                                           WindowCase{"YAtUpperBound", 0, 60, -600, 0.5f, STATUS_UNSUCCESSFUL,
                                                      "Vyl3310RunSelfTest ERROR! SelfTest failed: 0, 30, -300\n"},
                                           WindowCase{"YAtLowerBound", 0, -60, -600, 0.5f, STATUS_UNSUCCESSFUL,
                                                      "Vyl3310RunSelfTest ERROR! SelfTest failed: 0, -30, -300\n"},
                                           WindowCase{"ZAtUpperBound", 0, 0, -240, 0.5f, STATUS_UNSUCCESSFUL,
                                                      "Vyl3310RunSelfTest ERROR! SelfTest failed: 0, 0, -120\n"},
                                           WindowCase{"ZAtLowerBound", 0, 0, -960, 0.5f, STATUS_UNSUCCESSFUL,
                                                      "Vyl3310RunSelfTest ERROR! SelfTest failed: 0, 0, -480\n"},
                                           WindowCase{"ZTooStrong", 127, -32, -5004, 0.1f, STATUS_UNSUCCESSFUL,
                                                      "Vyl3310RunSelfTest ERROR! SelfTest failed: 12, -3, -500\n"},
                                           WindowCase{"ZTooWeakTruncatesTowardZero", -4, 7, -1000, 0.1f,
                                                      STATUS_UNSUCCESSFUL,
                                                      "Vyl3310RunSelfTest ERROR! SelfTest failed: 0, 0, -100\n"}),
                         [](const auto& info) { return info.param.name; });

using namespace testsupport::chip_registers;

TEST_F(SelfTest, PassingRunFromPowerDownCarriesExactlyTheseTransfers) {
  reg(CNTL1) = 0xE0;  // power-down with bits 5-7 set: they survive every write
  // Gives z = -300, well within the window, so the run reaches its end and the transfer list is
  // complete.
  reading(0, 0, -600, 0.5f);
  EXPECT_EQ(run_self_test(), STATUS_SUCCESS);
  // A mode change reads CNTL1 first and writes only when the mode differs. The opening power-down
  // therefore has no write, as the low bits of 0xE0 are already 0. Self-test mode then writes 0xE0
  // | 0x08 = 0xE8, and the closing change goes back to 0xE0. The self field comes on before the
  // measurement starts and goes off before the power-down.
  EXPECT_TRUE(testsupport::traffic_is(
      bus_log_->entries(),
      {read_op(CNTL1), write_op(ASTC, 0x40), read_op(CNTL1), write_op(CNTL1, 0xE8), read_op(vy3310::kStatus1, 8),
       write_op(ASTC, 0x00), read_op(CNTL1), write_op(CNTL1, 0xE0)}));
}

TEST_F(SelfTest, DataNeverReadyLeavesTheSelfFieldOnAndTheShadowInSelfTest) {
  reading(0, 0, -600, 0.5f);
  // Must come after reading(), which sets DRDY in this same register.
  reg(vy3310::kStatus1) = 0;  // DRDY never rises
  EXPECT_EQ(run_self_test(), STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(reg(ASTC), 0x40) << "no clean-up step runs after a failure";
  EXPECT_EQ(context_.Cntl1Shadow & 0x0F, vy3310::kSelfTest);
  // Searched for rather than compared whole, because the data-ready wait logs a line of its own
  // before this one.
  EXPECT_NE(debug_text().find("Vyl3310RunSelfTest Error! VY3300_ReadRegData failed: 0XC00000A3\n"), std::string::npos)
      << debug_text();
}

struct StepFailureCase {
  const char* name;
  UCHAR reg;
  sim::i2c::SequenceKind kind;
  // Number of matching transfers that succeed before the failing one. With 1 on an ASTC write,
  // switching the self field on works and switching it off fails.
  std::size_t after;
  const char* message;
  // Shows how far the run came: 0x40 means the self field was switched on and not off again.
  UCHAR astc_after;
};

class SelfTestStepFailure : public SelfTest, public ::testing::WithParamInterface<StepFailureCase> {};

TEST_P(SelfTestStepFailure, EndsAtTheStepWithItsMessageAndNoCleanUp) {
  const StepFailureCase& c = GetParam();
  // The reading itself would pass, so the failure status can come only from the injected fault.
  reading(0, 0, -600, 0.5f);
  fail(c.reg, c.kind, c.after);
  EXPECT_EQ(run_self_test(), testsupport::kNak);
  std::string text = debug_text();
  EXPECT_NE(text.find(c.message), std::string::npos) << text;
  EXPECT_EQ(text.find("SelfTest failed"), std::string::npos) << "the reading is never judged";
  EXPECT_EQ(reg(ASTC), c.astc_after);
}

using Kind = sim::i2c::SequenceKind;

// In the order of the run. The opening power-down finds the chip already in that mode and writes
// nothing, so the first CNTL1 write belongs to self-test mode and the second to the final
// power-down; hence 0 and 1 in those cases. A failure at the final power-down leaves ASTC at 0x00
// because the self field went off one step earlier.
INSTANTIATE_TEST_SUITE_P(
    Steps, SelfTestStepFailure,
    ::testing::Values(
        StepFailureCase{"FirstPowerDown", CNTL1, Kind::write_then_read, 0,
                        "Vyl3310RunSelfTest Error! ChangeMode(VY3310_CNTL1_POWER_DOWN) failed: 0XC0000186\n", 0x00},
        StepFailureCase{"SelfFieldOn", ASTC, Kind::write, 0,
                        "Vyl3310RunSelfTest Error! I2cWrite(VY3310_REG_ASTC) failed: 0XC0000186\n", 0x00},
        StepFailureCase{"SelfTestMode", CNTL1, Kind::write, 0,
                        "Vyl3310RunSelfTest Error! ChangeMode(VY3310_CNTL1_SELF_TEST) failed: 0XC0000186\n", 0x40},
        StepFailureCase{"Reading", vy3310::kStatus1, Kind::write_then_read, 0,
                        "Vyl3310RunSelfTest Error! VY3300_ReadRegData failed: 0XC0000186\n", 0x40},
        StepFailureCase{"SelfFieldOff", ASTC, Kind::write, 1,
                        "Vyl3310RunSelfTest Error! I2cWrite(VY3310_REG_ASTC) failed: 0XC0000186\n", 0x40},
        StepFailureCase{"FinalPowerDown", CNTL1, Kind::write, 1,
                        "Vyl3310RunSelfTest Error! ChangeMode(VY3310_CNTL1_POWER_DOWN) failed: 0XC0000186\n", 0x00}),
    [](const auto& info) { return info.param.name; });

// A reading left unjudged for want of a saved floating-point state is the self-test's first failure: the clean-up
// still runs, and a clean-up step that fails after it is logged but does not replace it.
class SelfTestUnjudged : public SelfTest, public ::testing::WithParamInterface<StepFailureCase> {};

// Two faults in one run: the floating-point save fails after the data was read, then a clean-up
// transfer fails as well. The first status has to survive the second.
TEST_P(SelfTestUnjudged, KeepsTheSavesFailureWhenTheCleanUpFailsToo) {
  const StepFailureCase& c = GetParam();
  reading(0, 0, -600, 0.5f);
  fail(c.reg, c.kind, c.after);
  // Calls are numbered from the platform's start, so the count so far plus one picks the next
  // save, the one the self-test makes.
  platform().faults().fail_call(sim::Service::float_save, platform().faults().calls(sim::Service::float_save) + 1);
  EXPECT_EQ(run_self_test(), STATUS_INSUFFICIENT_RESOURCES);
  const std::string text = debug_text();
  // The two checks pin the order, the save's message first and the clean-up step's last, and leave
  // room for what the transfer layer logs in between.
  EXPECT_TRUE(text.starts_with("Vyl3310RunSelfTest Error! KeSaveFloatingPointState failed: 0XC000009A\n")) << text;
  EXPECT_TRUE(text.ends_with(c.message)) << text;
  EXPECT_EQ(reg(ASTC), c.astc_after);
}

// In the second case ASTC ends at 0x00, which shows that the self field was still switched off
// after the save had failed.
INSTANTIATE_TEST_SUITE_P(
    CleanUp, SelfTestUnjudged,
    ::testing::Values(StepFailureCase{"SelfFieldOff", ASTC, Kind::write, 1,
                                      "Vyl3310RunSelfTest Error! I2cWrite(VY3310_REG_ASTC) failed: 0XC0000186\n", 0x40},
                      StepFailureCase{
                          "FinalPowerDown", CNTL1, Kind::write, 1,
                          "Vyl3310RunSelfTest Error! ChangeMode(VY3310_CNTL1_POWER_DOWN) failed: 0XC0000186\n", 0x00}),
    [](const auto& info) { return info.param.name; });

}  // namespace
