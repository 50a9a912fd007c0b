// Bringing the chip up: the exact traffic of a good run, scale factors bit for bit, and the failure table.
#include "chip/hardware_init.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "tests/support/chip_fixture.h"
#include "tests/support/float_bits.h"
#include "tests/support/trace_recording.h"

namespace {

namespace vy3310 = sim::chip::vy3310;

using testsupport::address_only_op;
using testsupport::pause_op;
using testsupport::read_op;
using testsupport::write_op;

using testsupport::bits;
using namespace testsupport::chip_registers;
using Kind = sim::i2c::SequenceKind;

// A register device that answers like a healthy VY3310 for bring-up: identity, fuse bytes, a passing self-test
// reading, and CNTL2 reading back the values in cntl2_reads (0 once they run out).
class HardwareInit : public testsupport::ChipTest {
 protected:
  // Fills in what a bring-up looks at, so that a test only has to spoil the one thing it is about.
  // A fuse byte of 0x80 gives (128 + 128) / 256 = 1 and leaves the nominal factors unchanged,
  // which is why many tests expect exactly 0.6f.
  void SetUp() override {
    ChipTest::SetUp();
    reg(vy3310::kWia) = 0x48;
    reg(vy3310::kAsax) = 0x80;
    reg(vy3310::kAsay) = 0x80;
    reg(vy3310::kAsaz) = 0x80;
    // Self-test reading at 14-bit with a factor of 0.6: (0, 0, -500 counts) = -300 uT.
    const SHORT z = -500;
    // The layout of the eight-byte burst: status, then X, Y and Z with the low byte first, then
    // the closing status byte. -500 is 0xFE0C, so Z is stored as 0x0C, 0xFE. DRDY is set from the
    // start, so the first poll succeeds and no pause appears in the traffic.
    const UCHAR data[8] = {
        vy3310::kDrdy, 0, 0, 0, 0, static_cast<UCHAR>(z & 0xFF), static_cast<UCHAR>((z >> 8) & 0xFF), 0};
    // The copy runs on from kStatus1 into the seven registers after it, so the whole burst is set
    // in one go.
    std::memcpy(&reg(vy3310::kStatus1), data, sizeof(data));
    // Answers CNTL2 reads from the queue instead of the stored byte. Without this, the 0x01
    // written by the reset would be read back and the reset would never look finished.
    registers_->on_read(CNTL2, [this](std::uint8_t) -> std::uint8_t {
      if (cntl2_reads.empty()) return 0;
      std::uint8_t value = cntl2_reads.front();
      cntl2_reads.pop_front();
      return value;
    });
  }

  NTSTATUS initialize() {
    NTSTATUS status = 0;
    run([&] { status = Vyl3310InitializeHardware(&context_); });
    return status;
  }

  // Used up from the front, one value per read of CNTL2. Left empty, it makes a reset complete at
  // the first read.
  std::deque<std::uint8_t> cntl2_reads;
};

TEST_F(HardwareInit, GoodRunCarriesExactlyTheseTransfersAndLeavesTheShadowClear) {
  // A stale shadow that differs from the chip's CNTL1, which is 0 here. If a mode change took its
  // value from the shadow, the writes below would carry 0x10 as well, for example 0x1F instead of
  // 0x0F.
  context_.Cntl1Shadow = 0x16;
  EXPECT_EQ(initialize(), STATUS_SUCCESS);
  // Sixteen transfers in all; a later test picks out single ones by index, so a change of order
  // here must be carried over there. The self-test's first mode change is a lone read because the
  // chip is already in power-down, while its last needs a write because this device does not leave
  // mode 8 by itself.
  EXPECT_TRUE(
      testsupport::traffic_is(bus_log_->entries(), {
                                                       read_op(vy3310::kWia),
                                                       // fuse access and back; the register device keeps the mode it is
                                                       // given (modes come from the chip's CNTL1, not from the shadow)
                                                       read_op(CNTL1),
                                                       write_op(CNTL1, 0x0F),
                                                       read_op(vy3310::kAsax, 3),
                                                       read_op(CNTL1),
                                                       write_op(CNTL1, 0x00),
                                                       // self-test
                                                       read_op(CNTL1),
                                                       write_op(ASTC, 0x40),
                                                       read_op(CNTL1),
                                                       write_op(CNTL1, 0x08),
                                                       read_op(vy3310::kStatus1, 8),
                                                       write_op(ASTC, 0x00),
                                                       read_op(CNTL1),
                                                       write_op(CNTL1, 0x00),
                                                       // soft reset
                                                       write_op(CNTL2, 0x01),
                                                       read_op(CNTL2),
                                                   }));
  EXPECT_EQ(context_.Cntl1Shadow, 0x00);
  EXPECT_EQ(debug_text(), "");
}

// Every operation of the bring-up brackets itself, the helpers without traces of their own show none, and every
// exit names its result: the tree of entry and exit traces of a good run.
TEST_F(HardwareInit, GoodRunBracketsEachOperationWithItsEntryAndExitTraces) {
  // Must exist before the bring-up starts, or the outermost entry trace would be missed.
  testsupport::TraceRecording recording;
  EXPECT_EQ(initialize(), STATUS_SUCCESS);
  constexpr const char* kRead = "I2CSensorReadRegister";
  constexpr const char* kWrite = "I2CSensorWriteRegister";
  const std::string change_mode = fmt::format("Vyl3310ChangeMode({} {})", kRead, kWrite);
  // Parentheses hold the operations that ran between an entry and its exit. Mode changes here
  // consist of a read and a write, except the first one inside the self-test, which finds
  // power-down already set and only reads.
  EXPECT_EQ(
      recording.bracket_tree(),
      fmt::format("Vyl3310InitializeHardware({r} {cm} {r} {cm} Vyl3310RunSelfTest(Vyl3310ChangeMode({r}) {w} {cm} "
                  "Vyl3310ReadRegDataWait({r}) {w} {cm}) Vyl3310SoftReset({w} {r}))",
                  fmt::arg("r", kRead), fmt::arg("w", kWrite), fmt::arg("cm", change_mode)));
}

// Factors are held as bit patterns, so a result that is off by one unit in the last place fails,
// which a comparison with a tolerance would let through.
struct ScaleCase {
  const char* name;
  UCHAR adjustment[3];
  std::uint32_t factor14[3];
  std::uint32_t factor16[3];
  // The informational traces (level 4, flags 0x4000): the fuse bytes, then the factors x 1000 truncated.
  std::vector<std::string> traces;
};

class ScaleFactors : public HardwareInit, public ::testing::WithParamInterface<ScaleCase> {};

// Each factor is nominal * (adjustment + 128) / 256. With 0xFF that is 0.6 * 383 / 256, about
// 0.89766 at 14 bit, and a quarter of it, about 0.22441, at 16 bit.
TEST_P(ScaleFactors, AreTheAdjustedNominalSensitivitiesRoundedOnce) {
  const ScaleCase& c = GetParam();
  // Overrides the neutral 0x80 bytes from SetUp, so this must come before initialize.
  reg(vy3310::kAsax) = c.adjustment[0];
  reg(vy3310::kAsay) = c.adjustment[1];
  reg(vy3310::kAsaz) = c.adjustment[2];
  testsupport::TraceRecording recording;
  initialize();
  for (int axis = 0; axis < 3; ++axis) {
    EXPECT_EQ(bits(context_.ScaleFactor14[axis]), c.factor14[axis]) << "14-bit axis " << axis;
    EXPECT_EQ(bits(context_.ScaleFactor16[axis]), c.factor16[axis]) << "16-bit axis " << axis;
  }
  EXPECT_EQ(recording.texts(4, 0x4000), c.traces);
}

// The long decimals spell out float values exactly, so the literals add no rounding of their own.
// The traced integers are cut off, not rounded: 0.69375 gives 693 and 0.897656 gives 897. The fuse
// bytes are printed without padding, so zero shows as 0x0.
INSTANTIATE_TEST_SUITE_P(
    Adjustments, ScaleFactors,
    ::testing::Values(ScaleCase{"Nominal",
                                {0x80, 0x80, 0x80},
                                {bits(0.6f), bits(0.6f), bits(0.6f)},
                                {bits(0.15f), bits(0.15f), bits(0.15f)},
                                {"Vyl3310ReadAxisSensitivityAdjustment VY3300 ASA :0x80 0x80 0x80\n",
                                 "Vyl3310InitScaleFactor rawToUT for 14 bit (600, 600, 600)\n",
                                 "Vyl3310InitScaleFactor rawToUT for 16 bit (150, 150, 150)\n"}},
                      ScaleCase{"LowHighAndMid",
                                {0x00, 0xFF, 0xA8},
                                {bits(0.300000011920928955078125f), bits(0.897656261920928955078125f),
                                 bits(0.69375002384185791015625f)},
                                {bits(0.07500000298023223876953125f), bits(0.22441406548023223876953125f),
                                 bits(0.1734375059604644775390625f)},
                                {"Vyl3310ReadAxisSensitivityAdjustment VY3300 ASA :0x0 0xff 0xa8\n",
                                 "Vyl3310InitScaleFactor rawToUT for 14 bit (300, 897, 693)\n",
                                 "Vyl3310InitScaleFactor rawToUT for 16 bit (75, 224, 173)\n"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(HardwareInit, WrongIdentityStopsBeforeTouchingAnythingElse) {
  reg(vy3310::kWia) = 0x49;
  // A marker no computation here would produce; finding it again after the run proves that the
  // factors were not written.
  context_.ScaleFactor14[0] = 7.0f;
  EXPECT_EQ(initialize(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(debug_text(), "Vyl3310InitializeHardware Error! DeviceId unexpected: 49 != 48\n");
  EXPECT_TRUE(testsupport::traffic_is(bus_log_->entries(), {read_op(vy3310::kWia)}));
  EXPECT_EQ(context_.ScaleFactor14[0], 7.0f);
}

TEST_F(HardwareInit, UnreadableIdentityEndsWithTheReadStatus) {
  // Fails the combined write and read of the identity register. Unlike a wrong identity, which
  // becomes STATUS_UNSUCCESSFUL, the bus status is passed on unchanged.
  fail(vy3310::kWia, Kind::write_then_read);
  EXPECT_EQ(initialize(), testsupport::kNak);
  EXPECT_EQ(debug_text(),
            "Error: I2C IOCTL_SPB_EXECUTE_SEQUENCE Failed. 0xc0000186\n"
            "Vyl3310InitializeHardware Error! Can not read VY3310_REG_WIA register. 0XC0000186\n");
}

TEST_F(HardwareInit, FailedAdjustmentReadStillPowersDownAndKeepsTheOldFactors) {
  context_.ScaleFactor14[1] = 7.0f;
  // The chip is already in fuse access when this read fails, so it must still be taken back to
  // power-down. The failed read appears in the traffic as an address-only transfer.
  fail(vy3310::kAsax, Kind::write_then_read);
  EXPECT_EQ(initialize(), testsupport::kNak);
  EXPECT_TRUE(testsupport::traffic_is(bus_log_->entries(),
                                      {read_op(vy3310::kWia), read_op(CNTL1), write_op(CNTL1, 0x0F),
                                       address_only_op(vy3310::kAsax), read_op(CNTL1), write_op(CNTL1, 0x00)}));
  EXPECT_EQ(debug_text(),
            "Error: I2C IOCTL_SPB_EXECUTE_SEQUENCE Failed. 0xc0000186\n"
            "Vyl3310ReadAxisSensitivityAdjustment Error! I2cRead(VY3310_REG_ASAX) failed: 0XC0000186\n"
            "Vyl3310InitializeHardware Error! Vyl3310ReadAxisSensitivityAdjustment failed: 0XC0000186\n");
  EXPECT_EQ(context_.ScaleFactor14[1], 7.0f);
}

TEST_F(HardwareInit, FailedFuseAccessSkipsTheReadButStillAsksForPowerDown) {
  fail(CNTL1, Kind::write);  // the write of mode 15 is refused
  EXPECT_EQ(initialize(), testsupport::kNak);
  // No power-down write follows, although power-down is asked for: the refused write left CNTL1 at
  // 0, so the second mode change reads it, finds the mode already right and stops.
  EXPECT_TRUE(testsupport::traffic_is(bus_log_->entries(),
                                      {read_op(vy3310::kWia), read_op(CNTL1), write_op(CNTL1, 0x0F), read_op(CNTL1)}));
  EXPECT_NE(debug_text().find("Vyl3310ReadAxisSensitivityAdjustment Error! "
                              "Vyl3310ChangeMode(VY3310_CNTL1_FUSE_ACCESS) failed: 0XC0000186\n"),
            std::string::npos);
}

TEST_F(HardwareInit, WhenFuseAccessAndPowerDownBothFailTheFirstStatusIsKept) {
  // Two faults on the same register, each used once. The first refuses the read that opens fuse
  // access, ending in 0xC0000186; the second then stalls the read that opens power-down, ending in
  // 0xC00000B5. The different codes show which status survives: both failures are logged, but the
  // earlier one is returned.
  fail(CNTL1, Kind::write_then_read, 0, 1, sim::i2c::FaultAction::data_nak);
  fail(CNTL1, Kind::write_then_read, 0, 1, sim::i2c::FaultAction::stall);  // sees only what the first let pass
  EXPECT_EQ(initialize(), testsupport::kNak);
  std::string text = debug_text();
  EXPECT_NE(text.find("Vyl3310ChangeMode(VY3310_CNTL1_POWER_DOWN) failed: 0XC00000B5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Vyl3310InitializeHardware Error! Vyl3310ReadAxisSensitivityAdjustment failed: 0XC0000186\n"),
            std::string::npos)
      << text;
}

// The fuse bytes were read, but the chip would not leave fuse access: that failure is the bring-up's result.
TEST_F(HardwareInit, FailedPowerDownAfterAGoodFuseReadIsNotLost) {
  // The 1 lets one write through, the 0x0F that opens fuse access, and so hits the write of 0x00
  // after the fuse bytes have been read.
  fail(CNTL1, Kind::write, 1);  // the second write of CNTL1: back to power-down
  EXPECT_EQ(initialize(), testsupport::kNak);
  EXPECT_EQ(debug_text(),
            "I2CSensorWriteRegister Error! I2C Send Failed. 0XC0000186\n"
            "Vyl3310ChangeMode Error! I2cWrite(CNTL1) failed: 0XC0000186\n"
            "Vyl3310ReadAxisSensitivityAdjustment Error! Vyl3310ChangeMode(VY3310_CNTL1_POWER_DOWN) failed: "
            "0XC0000186\n"
            "Vyl3310InitializeHardware Error! Vyl3310ReadAxisSensitivityAdjustment failed: 0XC0000186\n");
  EXPECT_EQ(context_.ScaleFactor14[0], 0.0f) << "the factors are left as they were";
}

// Fixes the place of the calibration hook: after the scale factors and before the self-test. A
// failure there is returned as it is, unlike a self-test failure, which is only logged.
TEST_F(HardwareInit, CalibrationStartGetsTheRegistryPathAndItsFailureEndsTheBringUpBeforeTheSelfTest) {
  testsupport::calibration().init_result = STATUS_INSUFFICIENT_RESOURCES;
  // Here the marker must disappear, because the factors are already computed by the time the hook
  // fails.
  context_.ScaleFactor14[0] = 7.0f;
  EXPECT_EQ(initialize(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(testsupport::calibration().init_calls, 1);
  ASSERT_NE(testsupport::calibration().last_registry_path, nullptr);
  EXPECT_EQ(std::u16string(testsupport::calibration().last_registry_path), driver().registry_path()->Buffer);
  EXPECT_EQ(bits(context_.ScaleFactor14[0]), bits(0.6f)) << "the factors were computed before the hook";
  EXPECT_EQ(debug_text(), "Vyl3310InitializeHardware Error! VylCalibrationInit failed: 0XC000009A\n");
  auto entries = bus_log_->entries();
  ASSERT_FALSE(entries.empty());
  // The last transfer is the power-down that closes fuse access. A self-test would have added ASTC
  // traffic after it, and a reset would have added CNTL2 traffic.
  EXPECT_EQ(entries.back().written, (std::vector<std::uint8_t>{CNTL1, 0x00})) << "no self-test, no reset";
}

TEST_F(HardwareInit, FailedSelfTestIsOnlyLoggedAndTheResetStillRuns) {
  // Clears both bytes of Z and leaves DRDY set, so the reading arrives normally and only its value
  // is rejected.
  reg(vy3310::kHzl) = 0;
  reg(vy3310::kHzh) = 0;  // Z = 0 uT: outside the window
  EXPECT_EQ(initialize(), STATUS_SUCCESS);
  EXPECT_EQ(debug_text(),
            "Vyl3310RunSelfTest ERROR! SelfTest failed: 0, 0, 0\n"
            "Vyl3310InitializeHardware Error! Vyl3310RunSelfTest failed: 0XC0000001\n");
  auto entries = bus_log_->entries();
  ASSERT_GE(entries.size(), 2u);
  // A reset ends with its write and one read of CNTL2, so the write is the last entry but one.
  EXPECT_EQ(entries[entries.size() - 2].written, (std::vector<std::uint8_t>{CNTL2, 0x01}));
}

TEST_F(HardwareInit, ScaleFactorsWithoutASavedFloatStateFailTheBringUpUnwritten) {
  // The first request to save the floating-point state belongs to the scale factors. Without it
  // they are not computed, and the bring-up ends before the calibration hook is called.
  platform().faults().fail_call(sim::Service::float_save, 1);
  context_.ScaleFactor14[0] = 7.0f;
  EXPECT_EQ(initialize(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(debug_text(), "Vyl3310InitializeHardware Error! KeSaveFloatingPointState failed: 0XC000009A\n");
  EXPECT_EQ(context_.ScaleFactor14[0], 7.0f);
  EXPECT_EQ(testsupport::calibration().init_calls, 0);
  auto entries = bus_log_->entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().written, (std::vector<std::uint8_t>{CNTL1, 0x00})) << "no self-test, no reset";
}

TEST_F(HardwareInit, SelfTestWithoutASavedFloatStateIsUnjudgedButTurnsItsFieldOffAndTheResetRuns) {
  // Only the second save fails, so the factors are computed normally and the self-test takes its
  // reading but cannot judge it.
  platform().faults().fail_call(sim::Service::float_save, 2);  // the first is the scale factors'
  EXPECT_EQ(initialize(), STATUS_SUCCESS);
  EXPECT_EQ(debug_text(),
            "Vyl3310RunSelfTest Error! KeSaveFloatingPointState failed: 0XC000009A\n"
            "Vyl3310InitializeHardware Error! Vyl3310RunSelfTest failed: 0XC000009A\n");
  EXPECT_EQ(bits(context_.ScaleFactor14[0]), bits(0.6f));
  auto entries = bus_log_->entries();
  // The same count as a good run: the failed save costs no transfer. Indexes 11 and 13 are the
  // self-test's cleanup, turning its field off and then powering down, and index 14 is the reset.
  // Skipping the cleanup would leave the self-test field on.
  ASSERT_EQ(entries.size(), 16u);
  EXPECT_EQ(entries[11].written, (std::vector<std::uint8_t>{ASTC, 0x00}));
  EXPECT_EQ(entries[13].written, (std::vector<std::uint8_t>{CNTL1, 0x00}));
  EXPECT_EQ(entries[14].written, (std::vector<std::uint8_t>{CNTL2, 0x01}));
}

// The queue of CNTL2 answers, with the number of reads and the exact debug text they should lead
// to.
struct SoftResetCase {
  const char* name;
  std::deque<std::uint8_t> cntl2;
  std::size_t reads;
  const char* message;
};

class SoftReset : public HardwareInit, public ::testing::WithParamInterface<SoftResetCase> {};

// Calls the reset on its own, without a bring-up. Running out of retries still counts as success;
// only a failed transfer makes the reset return an error.
TEST_P(SoftReset, ReadsCntl2BackAtMostThreeTimesAndSucceeds) {
  const SoftResetCase& c = GetParam();
  cntl2_reads = c.cntl2;
  // Every bit that the reset must clear or keep is represented: 0xF6 is 0xE0 in bits 5-7, 0x10 for
  // OUTPUT16 and mode 6, so 0xE0 has to remain.
  context_.Cntl1Shadow = 0xF6;
  NTSTATUS status = 0;
  run([&] { status = Vyl3310SoftReset(&context_); });
  EXPECT_EQ(status, STATUS_SUCCESS);
  std::vector<testsupport::BusOp> traffic = {write_op(CNTL2, 0x01)};
  // No pause is listed between the reads, so the retries are expected to follow each other
  // directly.
  for (std::size_t i = 0; i < c.reads; ++i) traffic.push_back(read_op(CNTL2));
  EXPECT_TRUE(testsupport::traffic_is(bus_log_->entries(), traffic));
  EXPECT_EQ(debug_text(), c.message);
  EXPECT_EQ(context_.Cntl1Shadow, 0xE0) << "mode and OUTPUT16 cleared, bits 5-7 kept";
}

// An answer of 0x01 means not finished yet and 0x00 means done. Retries are numbered from 0, so
// three unfinished reads log 0, 1 and 2 and then the summary line. The last case queues one answer
// more than the three reads allowed.
INSTANTIATE_TEST_SUITE_P(
    Cntl2, SoftReset,
    ::testing::Values(SoftResetCase{"DoneAtOnce", {0x00}, 1, ""},
                      SoftResetCase{
                          "DoneOnSecondRead", {0x01, 0x00}, 2, "Vyl3310SoftReset Retry 0: Sensor NOT reset.\n"},
                      SoftResetCase{"NeverDone",
                                    {0x01, 0x01, 0x01, 0x01},
                                    3,
                                    "Vyl3310SoftReset Retry 0: Sensor NOT reset.\n"
                                    "Vyl3310SoftReset Retry 1: Sensor NOT reset.\n"
                                    "Vyl3310SoftReset Retry 2: Sensor NOT reset.\n"
                                    "Vyl3310SoftReset Reach max retries 3: Sensor NOT reset.\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(HardwareInit, UnverifiableResetFailsTheBringUpAndStillClearsTheShadow) {
  context_.Cntl1Shadow = 0x16;
  // Only the read back fails; the reset command itself has gone out. This ends in an error,
  // whereas a chip that answers but never finishes is tolerated.
  fail(CNTL2, Kind::write_then_read);
  EXPECT_EQ(initialize(), testsupport::kNak);
  std::string text = debug_text();
  EXPECT_NE(text.find("Vyl3310SoftReset Cannot verify sensor state: 0XC0000186\n"
                      "Vyl3310InitializeHardware Error! Vyl3310SoftReset Failed: 0XC0000186\n"),
            std::string::npos)
      << text;
  // 0x1F covers the mode and OUTPUT16. The shadow must drop them even on this path, since the chip
  // may well have reset although that could not be confirmed.
  EXPECT_EQ(context_.Cntl1Shadow & 0x1F, 0);
}

// The failed read's message, the soft reset's own exit with Fail, then the bring-up's message and its exit.
TEST_F(HardwareInit, UnverifiableResetShowsItsExitTraceBetweenTheTwoMessages) {
  fail(CNTL2, Kind::write_then_read);
  testsupport::TraceRecording recording;
  EXPECT_EQ(initialize(), testsupport::kNak);
  std::vector<testsupport::TraceCall> calls = recording.calls();
  auto from = std::find_if(calls.begin(), calls.end(), [](const testsupport::TraceCall& call) {
    return call.text.starts_with("Vyl3310SoftReset Cannot verify");
  });
  // Guards the range built below: if the message is missing, the search returns the end and there
  // is nothing to compare.
  ASSERT_NE(from, calls.end());
  // Compares everything up to the end of the recording, so an additional trace after the
  // bring-up's own exit would fail the test too.
  EXPECT_EQ(std::vector<testsupport::TraceCall>(from, calls.end()),
            (std::vector<testsupport::TraceCall>{
                {2, 0x4000, "Vyl3310SoftReset Cannot verify sensor state: 0XC0000186\n"},
                {5, 4, "-Vyl3310SoftReset:Fail:C0000186\n"},
                {2, 0x4000, "Vyl3310InitializeHardware Error! Vyl3310SoftReset Failed: 0XC0000186\n"},
                {5, 4, "-Vyl3310InitializeHardware:Fail:C0000186\n"}}));
}

TEST_F(HardwareInit, RefusedResetWriteFailsTheBringUp) {
  // Refuses the command itself, as opposed to the read that checks it. The message differs from
  // the "Cannot verify" one, which tells the two failures apart in a log.
  fail(CNTL2, Kind::write);
  EXPECT_EQ(initialize(), testsupport::kNak);
  EXPECT_NE(debug_text().find("Vyl3310SoftReset Error! Vyl3310SoftReset Failed: 0XC0000186\n"
                              "Vyl3310InitializeHardware Error! Vyl3310SoftReset Failed: 0XC0000186\n"),
            std::string::npos)
      << debug_text();
}

}  // namespace
