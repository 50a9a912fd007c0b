// Power and acquisition callbacks: what each writes to the chip and the context, the fixed records, and the
// parameter checks.
#include "driver/power.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/service_fixture.h"

namespace {

using testsupport::read_op;
using testsupport::write_op;
using testsupport::chip_registers::CNTL1;

// Gives each test a device that is set up but not powered, with an empty bus log and empty debug
// text. That lets the tests compare traffic and messages exactly instead of searching them. Power
// calls go through power(); the acquisition calls are made directly inside run().
class Power : public testsupport::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    run([&] { ASSERT_EQ(initialize_device(), STATUS_SUCCESS); });
    // Set-up leaves matrix warnings in the debug text, and they would spoil the exact comparisons
    // below.
    bus_log_->clear();
    platform().clear_debug();
  }
  // The out pointer is optional: most tests leave it null and the call still succeeds.
  NTSTATUS power(BOOLEAN enable, PULONG out = nullptr) {
    NTSTATUS status = -1;
    run([&] { status = Vyl3310PowerEnable(&context_, enable, out); });
    return status;
  }
};

TEST_F(Power, PowerUpAfterBringUpWritesOutput16ThenAsksForMeasurement) {
  // A non-zero start value shows that the 0 was really stored.
  ULONG out = 0xFFFFFFFF;
  EXPECT_EQ(power(TRUE, &out), STATUS_SUCCESS);
  EXPECT_EQ(out, 0u);
  // The range write sends 0x10, OUTPUT16 with the old mode bits of 0. The mode change then reads
  // the register back and writes 0x10 | 0x06 = 0x16.
  EXPECT_TRUE(
      testsupport::traffic_is(bus_log_->entries(), {write_op(CNTL1, 0x10), read_op(CNTL1), write_op(CNTL1, 0x16)}));
  EXPECT_EQ(context_.Cntl1Shadow, 0x16);
  EXPECT_EQ(context_.PowerEnabled, TRUE);
}

TEST_F(Power, SecondPowerUpWritesTheWholeShadowAndFindsMeasurementSet) {
  power(TRUE);
  bus_log_->clear();
  EXPECT_EQ(power(TRUE), STATUS_SUCCESS);
  // The shadow already holds 0x16, so setting OUTPUT16 again changes nothing. The read then finds
  // the measurement mode in place, and the second write is left out.
  EXPECT_TRUE(testsupport::traffic_is(bus_log_->entries(), {write_op(CNTL1, 0x16), read_op(CNTL1)}));
}

TEST_F(Power, PowerDownKeepsOutput16InTheShadowAndAsksForPowerDown) {
  power(TRUE);
  bus_log_->clear();
  EXPECT_EQ(power(FALSE), STATUS_SUCCESS);
  EXPECT_EQ(context_.Cntl1Shadow, 0x10);
  EXPECT_EQ(context_.PowerEnabled, FALSE);
  // Powering down skips the range write. It reads 0x16, clears the mode bits and writes 0x10.
  EXPECT_TRUE(testsupport::traffic_is(bus_log_->entries(), {read_op(CNTL1), write_op(CNTL1, 0x10)}));
}

TEST_F(Power, AnyNonZeroEnableIsKeptAsGivenAndCountsAsPowered) {
  EXPECT_EQ(power(2), STATUS_SUCCESS);
  // The flag is stored as given, so code that tests it must compare with zero and not with TRUE.
  EXPECT_EQ(context_.PowerEnabled, 2);
  EXPECT_EQ(registers_->registers()[CNTL1], 0x16);
}

TEST_F(Power, FailedRangeWriteKeepsPowerEnabledAndMakesNoModeChange) {
  // Only a plain write matches, which picks out the range write; the mode change starts with a
  // write-then-read.
  fail(CNTL1, sim::i2c::SequenceKind::write);
  EXPECT_EQ(power(TRUE), testsupport::kNak);
  // Flag and shadow are both updated before the bus is used and are not rolled back when the write
  // fails.
  EXPECT_EQ(context_.PowerEnabled, TRUE);
  EXPECT_EQ(context_.Cntl1Shadow, 0x10) << "OUTPUT16 set, the old mode bits kept";
  // The refused write is itself logged, so a single entry means that no mode change followed.
  EXPECT_EQ(bus_log_->entries().size(), 1u);
  EXPECT_EQ(debug_text(),
            "I2CSensorWriteRegister Error! I2C Send Failed. 0XC0000186\n"
            "Vyl3310PowerEnable Error! Can not update sensor range. 0XC0000186\n");
}

TEST_F(Power, FailedModeChangeIsReturnedAndTheLockReleased) {
  // The range write passes and the failure hits the register read that opens the mode change.
  fail(CNTL1, sim::i2c::SequenceKind::write_then_read);
  EXPECT_EQ(power(TRUE), testsupport::kNak);
  EXPECT_NE(debug_text().find("Vyl3310PowerEnable Error! ChangeMode failed: 0XC0000186\n"), std::string::npos);
  // A second call needs the same lock and could not finish if the failure path had kept it.
  EXPECT_EQ(power(FALSE), STATUS_SUCCESS) << "the lock was released";
}

TEST_F(Power, MissingContextStoresTheOutValueAndIsRefused) {
  ULONG out = 0xFFFFFFFF;
  NTSTATUS status = 0;
  run([&] { status = Vyl3310PowerEnable(nullptr, TRUE, &out); });
  EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
  // The out value is cleared before the context is checked, so even a refused call changes it.
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(debug_text(), "ERROR! Vyl3310PowerEnable, no valid sensor context\n");
  EXPECT_TRUE(bus_log_->entries().empty());
}

// One start request: the interval goes in as microseconds, is stored as milliseconds, and may or
// may not wake the worker.
struct StartCase {
  const char* name;
  bool powered;
  ULONG interval_us;
  ULONG interval_ms;
  bool signalled;
};

class StartAcquisition : public Power, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartAcquisition, StoresWholeMillisecondsAndWakesTheWorkerOnlyWhenPoweredWithAnInterval) {
  const StartCase& c = GetParam();
  // A context with its lock and events but no worker, so the event's state shows whether it was signalled.
  DEVICE_CONTEXT context{};
  context.PowerEnabled = c.powered ? TRUE : FALSE;
  context.AcquisitionStopped = TRUE;  // as after a stop
  NTSTATUS status = -1;
  bool signalled = false;
  run([&] {
    ASSERT_EQ(WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &context.Lock), STATUS_SUCCESS);
    // A synchronization event resets itself when a wait takes it, and this one starts unsignalled,
    // so only the start below can set it.
    KeInitializeEvent(&context.IntervalEvent, SynchronizationEvent, FALSE);
    status = Vyl3310StartAcquisition(&context, c.interval_us);
    LARGE_INTEGER poll;
    // A timeout of 0 makes the wait a poll: it returns at once, with STATUS_WAIT_0 only if the
    // event was signalled.
    poll.QuadPart = 0;
    signalled = KeWaitForSingleObject(&context.IntervalEvent, Executive, KernelMode, FALSE, &poll) == STATUS_WAIT_0;
    // This local context never reaches teardown, so the test has to delete the lock itself.
    WdfObjectDelete(context.Lock);
  });
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(context.IntervalMs, c.interval_ms);
  EXPECT_EQ(signalled, c.signalled);
  EXPECT_EQ(context.AcquisitionStopped, c.signalled ? FALSE : TRUE) << "only a start that wakes the worker resumes";
  // The timer request is made in every case, even when the worker is not woken.
  EXPECT_EQ(platform().kernel().timer_resolution_requests(), 1);
  // No stop follows, so the timer request stays outstanding and the verifier's timer entries are
  // taken before the test ends.
  platform().verifier().take("timer.");
}

// The decision to signal rests on the microseconds given, not on the stored value: 999 is stored
// as 0 ms and still signals, while a plain 0 does not. Without power the 100 ms is stored all the
// same.
INSTANTIATE_TEST_SUITE_P(Intervals, StartAcquisition,
                         ::testing::Values(StartCase{"HundredMilliseconds", true, 100000, 100, true},
                                           StartCase{"TwentyMilliseconds", true, 20000, 20, true},
                                           StartCase{"BelowOneMillisecondStillSignals", true, 999, 0, true},
                                           StartCase{"ZeroDoesNotSignal", true, 0, 0, false},
                                           StartCase{"NotPoweredDoesNotSignal", false, 100000, 100, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Power, StopClearsTheIntervalAndGivesUpOneTimerRequest) {
  NTSTATUS status = -1;
  run([&] {
    Vyl3310StartAcquisition(&context_, 100000);
    status = Vyl3310StopAcquisition(&context_);
  });
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(context_.IntervalMs, 0u);
  EXPECT_EQ(platform().kernel().timer_resolution_requests(), 1);
  // One start and one stop balance: a single request and a single release.
  EXPECT_EQ(platform().kernel().timer_resolution_releases(), 1);
}

TEST_F(Power, TwoStartsWithoutAStopMakeTwoTimerRequests) {
  run([&] {
    Vyl3310StartAcquisition(&context_, 100000);
    Vyl3310StartAcquisition(&context_, 50000);
    Vyl3310StopAcquisition(&context_);
  });
  EXPECT_EQ(platform().kernel().timer_resolution_requests(), 2);
  // Each start adds a request without looking for an earlier one, and the stop gives back one: 2 -
  // 1 = 1.
  EXPECT_EQ(platform().kernel().timer_resolution_outstanding(), 1);
  platform().verifier().take("timer.");
}

// The call number selects a branch of the switch in the test, so the two must be kept in step.
struct RefusalCase {
  const char* name;
  int call;
  const char* message;
};

class Refusals : public Power, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, MissingArgumentsAreRefusedWithoutTouchingAnything) {
  const RefusalCase& c = GetParam();
  SENSOR_TIMING timing;
  // The fill pattern makes any write to the record visible in Flags.
  std::memset(&timing, 0xCC, sizeof(timing));
  NTSTATUS status = 0;
  run([&] {
    switch (c.call) {
      case 0:
        status = Vyl3310StartAcquisition(nullptr, 100000);
        break;
      case 1:
        status = Vyl3310StopAcquisition(nullptr);
        break;
      case 2:
        status = Vyl3310InterruptEnable(nullptr, 1);
        break;
      case 3:
        status = Vyl3310GetSensorTiming(nullptr, &timing);
        break;
      case 4:
        status = Vyl3310GetSensorTiming(&context_, nullptr);
        break;
      case 5:
        status = Vyl3310QueryDeviceInformation(&context_, nullptr);
        break;
    }
  });
  EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(debug_text(), c.message);
  EXPECT_EQ(timing.Flags, 0xCCCCCCCCu);
  // A refused start must not leave a timer request that no stop would release.
  EXPECT_EQ(platform().kernel().timer_resolution_requests(), 0);
}

// Both timing refusals share one message, so the text does not tell which argument was missing.
INSTANTIATE_TEST_SUITE_P(
    Arguments, Refusals,
    ::testing::Values(RefusalCase{"StartWithoutContext", 0, "Vyl3310StartAcquisition Error! Bad input parameter\n"},
                      RefusalCase{"StopWithoutContext", 1, "Vyl3310StopAcquisition Error! Bad input parameter\n"},
                      RefusalCase{"InterruptWithoutContext", 2, "Vyl3310InterruptEnable Error! Bad input parameter\n"},
                      RefusalCase{"TimingWithoutContext", 3, "ERROR! Vyl3310GetSensorTiming\n"},
                      RefusalCase{"TimingWithoutRecord", 4, "ERROR! Vyl3310GetSensorTiming\n"},
                      RefusalCase{"InformationWithoutRecord", 5,
                                  "Vyl3310QueryDeviceInformation Error! Bad input parameter\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Power, FixedRecordsHaveEveryByteWritten) {
  DEVICE_INFORMATION information;
  SENSOR_TIMING timing;
  // Filling both records first means that a byte the driver skipped shows up as 0xCC.
  std::memset(&information, 0xCC, sizeof(information));
  std::memset(&timing, 0xCC, sizeof(timing));
  NTSTATUS query = -1, get = -1, interrupt = -1;
  run([&] {
    query = Vyl3310QueryDeviceInformation(nullptr, &information);  // the context is not looked at
    get = Vyl3310GetSensorTiming(&context_, &timing);
    // An arbitrary value is accepted, and the empty bus log below shows that it never reaches the
    // chip.
    interrupt = Vyl3310InterruptEnable(&context_, 0xDEADBEEF);
  });
  EXPECT_EQ(query, STATUS_SUCCESS);
  EXPECT_EQ(get, STATUS_SUCCESS);
  EXPECT_EQ(interrupt, STATUS_SUCCESS);
  const std::uint8_t expected_information[24] = {1, 0, 24, 0, 3, 0, 0, 0, 56, 0, 0, 0,
                                                 0, 0, 0,  0, 2, 0, 0, 0, 0,  0, 0, 0};
  const std::uint8_t expected_timing[12] = {0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0};
  // The comparison runs over the record's own size, so each expected array must be exactly as long
  // as its record.
  EXPECT_EQ(std::memcmp(&information, expected_information, sizeof(information)), 0);
  EXPECT_EQ(std::memcmp(&timing, expected_timing, sizeof(timing)), 0);
  EXPECT_TRUE(bus_log_->entries().empty());
  EXPECT_EQ(debug_text(), "");
}

}  // namespace
