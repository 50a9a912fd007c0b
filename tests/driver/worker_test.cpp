// The polling worker's schedule, in exact virtual time: the anchor, the grid, dropped points, the 10 ms floor,
// and what power, interval, stop and teardown do to it.
#include "driver/worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "sim/kernel/kernel_objects.h"
#include "tests/support/service_fixture.h"
#include "tests/support/trace_recording.h"

namespace {

namespace vy3310 = sim::chip::vy3310;

using sim::milliseconds;
using testsupport::kBusFree;
using testsupport::kReadingTime;

// Checks the worker purely by the virtual times at which samples arrive. A test starts polling,
// sleeps while the worker runs, changes something and compares sample_times() with sums of the
// anchor, the grid and the bus time. Because time is simulated, these comparisons are exact to one
// tick of 100 ns. start_polling() has to be called inside run(), as it drives the device
// callbacks.
class Worker : public testsupport::ServiceTest {
 protected:
  // Initializes the device, powers the chip and starts acquisition at the interval; returns the time the worker
  // woke for it (the anchor).
  sim::Ticks start_polling(ULONG interval_us) {
    EXPECT_EQ(initialize_device(), STATUS_SUCCESS);
    EXPECT_EQ(Vyl3310PowerEnable(&context_, TRUE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Vyl3310StartAcquisition(&context_, interval_us), STATUS_SUCCESS);
    return now();  // the worker runs once this thread blocks, at this time
  }

  // Makes the chip raise DRDY only on the n-th read of the data block from now on, once.
  void slow_reading(int ready_on_read) {
    // The counter is shared with the register callback, which goes on using it after this function
    // has returned.
    auto reads = std::make_shared<int>(0);
    registers_->on_read(vy3310::kStatus1, [this, reads, ready_on_read](std::uint8_t) -> std::uint8_t {
      ++*reads;
      // DRDY depends on the mode as well, so a chip that is powered down never reports data,
      // however often it is read.
      bool measuring = (reg_cntl1() & vy3310::kModeMask) == vy3310::kMeasure;
      // Once the count is reached it stays reached, so only the first reading is slow and later
      // ones need a single read.
      return measuring && (*reads >= ready_on_read) ? vy3310::kDrdy : 0;
    });
  }
  std::uint8_t reg_cntl1() { return registers_->registers()[vy3310::kCntl1]; }
};

// A reading whose DRDY rises on the n-th read takes n reads and n - 1 pauses of 5 ms.
constexpr sim::Ticks reading_time(int reads) {
  // The last read is not followed by a pause. With 0.255 ms a read, two reads take 2 x 0.255 + 5 =
  // 5.51 ms.
  return reads * kReadingTime + (reads - 1) * milliseconds(5);
}

TEST_F(Worker, NeverSignalledTakesNoReadingHoweverLong) {
  run([&] {
    ASSERT_EQ(initialize_device(), STATUS_SUCCESS);
    ASSERT_EQ(Vyl3310PowerEnable(&context_, TRUE, nullptr), STATUS_SUCCESS);
    // Drops the power-up traffic so that an empty log speaks for the worker alone.
    bus_log_->clear();
    sleep_for(sim::seconds(60));
  });
  EXPECT_TRUE(collected_.empty());
  EXPECT_TRUE(bus_log_->entries().empty());
}

TEST_F(Worker, ReadingsStayOnTheGridWithoutDrift) {
  sim::Ticks anchor = 0;
  run([&] {
    anchor = start_polling(100000);
    sleep_for(milliseconds(1050));
    Vyl3310StopAcquisition(&context_);
  });
  std::vector<sim::Ticks> expected;
  // The stop at 1050 ms lets points 0 to 1000 ms through, 11 readings. Only the first pays
  // kBusFree, because it follows directly on the power-up traffic; the later ones find the bus
  // long idle.
  for (int k = 0; k <= 10; ++k)
    expected.push_back(anchor + (k == 0 ? kBusFree : 0) + k * milliseconds(100) + kReadingTime);
  EXPECT_EQ(sample_times(), expected);
}

// The worker's own traces: its entry (and no exit), one wake-up trace per interval event, the exit trace when it
// ends; one bracketed ProcessMagData per reading.
TEST_F(Worker, TracesItsEntryEachIntervalWakeUpAndItsExit) {
  testsupport::TraceRecording recording;
  run([&] {
    start_polling(100000);
    sleep_for(milliseconds(250));
    // This second start arrives at 250 ms, between two grid points, and causes the second wake-up
    // trace.
    Vyl3310StartAcquisition(&context_, 50000);
    sleep_for(milliseconds(120));
    Vyl3310UnInitializeDevice(device_, &context_);
  });
  EXPECT_EQ(recording.starting_with("VYLThreadProc"),
            (std::vector<testsupport::TraceCall>{{4, 0x10, "VYLThreadProc Polling worker thread woke up\n"},
                                                 {4, 0x10, "VYLThreadProc Polling worker thread woke up\n"},
                                                 {4, 0x10, "VYLThreadProc Polling worker thread exiting\n"}}));
  EXPECT_EQ(recording.starting_with("+VYLThreadProc"),
            (std::vector<testsupport::TraceCall>{{5, 4, "+VYLThreadProc\n"}}));
  EXPECT_TRUE(recording.starting_with("-VYLThreadProc").empty());
  // Entry, successful exit and delivered sample must match one to one, so a reading that failed or
  // was cut short would break the equality.
  EXPECT_EQ(recording.starting_with("+ProcessMagData").size(), collected_.size());
  EXPECT_EQ(recording.starting_with("-ProcessMagData:Success:00000000\n").size(), collected_.size());
  EXPECT_EQ(collected_.size(), 6u);  // 0, 100, 200 ms; then 250, 300, 350 ms
}

// After a stop the worker makes at most the one timed wake-up it was already waiting for: from then on it waits
// without a time-out.
TEST_F(Worker, AfterAStopNoTimedWakeUpsFollowTheOneAlreadyPending) {
  sim::Ticks anchor = 0;
  run([&] {
    anchor = start_polling(100000);
    sleep_for(milliseconds(150));
    {
      // The lock covers only the switch to recording and is given up at the end of the block,
      // before the stop and the sleep.
      auto lock = platform().scheduler().lock();
      platform().kernel().record_timed_waits(true);
    }
    Vyl3310StopAcquisition(&context_);
    sleep_for(sim::seconds(5));
  });
  auto lock = platform().scheduler().lock();
  const auto& waits = platform().kernel().timed_waits();
  ASSERT_EQ(waits.size(), 1u) << "only the wait pending at the stop may end by its time-out";
  // The reading at 100 ms had set up a wait for the 200 ms point. The stop at 150 ms does not
  // cancel it, but it ends without a reading, so two samples remain.
  EXPECT_EQ(waits[0].deadline, anchor + milliseconds(200));
  EXPECT_EQ(collected_.size(), 2u);
}

// A wait that fails is reported, and the worker goes on to a reading at once, as after a time-out; the grid is
// kept.
TEST_F(Worker, FailedWaitIsReportedAndFollowedByAReadingAsAfterATimeOut) {
  // The first wait is the one the start signal ends, so number 2 is the wait for the 100 ms point.
  platform().faults().fail_call(sim::Service::wait, 2);  // the wait after the first reading
  sim::Ticks anchor = 0;
  run([&] {
    anchor = start_polling(100000);
    sleep_for(milliseconds(250));
    Vyl3310StopAcquisition(&context_);
  });
  // The failed wait leads straight into a second reading, which needs its own bus-free gap because
  // the first has only just ended. The 100 ms and 200 ms points then follow unchanged.
  EXPECT_EQ(sample_times(), (std::vector<sim::Ticks>{
                                anchor + kBusFree + kReadingTime, anchor + 2 * (kBusFree + kReadingTime),
                                anchor + milliseconds(100) + kReadingTime, anchor + milliseconds(200) + kReadingTime}));
  const std::string text = debug_text();
  const std::string message = "VYLThreadProc Error! KeWaitForMultipleObjects failed 0XC0000001\n";
  EXPECT_TRUE(text.ends_with(message)) << text;
  // The first and last match are the same place, so the message occurs only once.
  EXPECT_EQ(text.find(message), text.rfind(message)) << "reported once";
}

// The calibration stage's vector is turned by the mounting matrix after the stage ran, like the field before it.
TEST_F(Worker, TheCalibrationVectorIsTurnedByTheMountingMatrix) {
  testsupport::calibration().sets_bias = true;
  testsupport::calibration().bias[0] = 1.5f;
  testsupport::calibration().bias[1] = -2.25f;
  testsupport::calibration().bias[2] = 3.0f;
  // Swaps x and y and negates z, so (1.5, -2.25, 3) must come out as (-2.25, 1.5, -3).
  const FLOAT turn[9] = {0, 1, 0, 1, 0, 0, 0, 0, -1};
  run([&] {
    ASSERT_EQ(initialize_device(), STATUS_SUCCESS);
    // The matrix is put in after set-up, which does its own matrix read, and before the start, so
    // the first reading already uses it.
    std::copy(std::begin(turn), std::end(turn), context_.RotationMatrix);
    context_.RotationValid = TRUE;
    ASSERT_EQ(Vyl3310PowerEnable(&context_, TRUE, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(Vyl3310StartAcquisition(&context_, 100000), STATUS_SUCCESS);
    sleep_for(milliseconds(50));
    Vyl3310StopAcquisition(&context_);
  });
  // The assertion must come first, as the next line takes a reference to element 0.
  ASSERT_EQ(collected_.size(), 1u);
  const MAG_SAMPLE& record = collected_[0].record;
  EXPECT_EQ(std::vector<float>(record.Bias, record.Bias + 3), (std::vector<float>{-2.25f, 1.5f, -3.0f}));
  // The field went through the same matrix: raw (100, -100, 1000) x 0.15 turned.
  const float factor = 0.15f;
  EXPECT_EQ(std::vector<float>(record.Field, record.Field + 3),
            (std::vector<float>{factor * -100.0f, factor * 100.0f, -(factor * 1000.0f)}));
}

TEST_F(Worker, LongFirstReadingDropsTheGridPointsItRanPast) {
  sim::Ticks anchor = 0;
  run([&] {
    slow_reading(50);  // 50 reads and 49 pauses: 257.75 ms
    anchor = start_polling(100000);
    sleep_for(milliseconds(450));
    Vyl3310StopAcquisition(&context_);
  });
  // The first reading ends about 258 ms after the anchor, past the points at 100 and 200 ms. Those
  // are not made up for; polling goes on at 300 ms, on the original grid.
  EXPECT_EQ(sample_times(),
            (std::vector<sim::Ticks>{anchor + kBusFree + reading_time(50), anchor + milliseconds(300) + kReadingTime,
                                     anchor + milliseconds(400) + kReadingTime}));
}

TEST_F(Worker, GridPointCloserThanTenMillisecondsWaitsTenMilliseconds) {
  sim::Ticks anchor = 0;
  run([&] {
    slow_reading(19);  // 94.8463 ms after the bus-free wait: the next grid point is 5.1537 ms away
    anchor = start_polling(100000);
    sleep_for(milliseconds(250));
    Vyl3310StopAcquisition(&context_);
  });
  const sim::Ticks first = anchor + kBusFree + reading_time(19);
  // Pins the sum in ticks: 13 for the bus-free wait, 19 x 2550 for the reads and 18 x 50000 for
  // the pauses give 948463.
  ASSERT_EQ(first, anchor + 948463);
  // The second reading starts at 104.8463 ms instead of 100 ms. The delay is not carried on: the
  // third is back on the grid at 200 ms.
  EXPECT_EQ(sample_times(), (std::vector<sim::Ticks>{first, first + milliseconds(10) + kReadingTime,
                                                     anchor + milliseconds(200) + kReadingTime}));
}

TEST_F(Worker, PeriodBelowTenMillisecondsWaitsTenMillisecondsEachTime) {
  sim::Ticks anchor = 0;
  run([&] {
    anchor = start_polling(5000);
    sleep_for(milliseconds(35));
    Vyl3310StopAcquisition(&context_);
  });
  std::vector<sim::Ticks> expected;
  // Each round takes a reading plus the 10 ms floor, 10.255 ms, so the period of 5 ms has no
  // effect. Starts fall near 0, 10, 21 and 31 ms; the next, near 41 ms, comes after the stop.
  for (int k = 0; k < 4; ++k)
    expected.push_back(anchor + kBusFree + k * (kReadingTime + milliseconds(10)) + kReadingTime);
  EXPECT_EQ(sample_times(), expected);
}

TEST_F(Worker, IntervalBelowOneMillisecondGivesExactlyOneReading) {
  sim::Ticks anchor = 0;
  run([&] {
    anchor = start_polling(999);
    sleep_for(sim::seconds(5));
  });
  // The 999 microseconds are stored as 0 ms. The start still signals once, which gives the single
  // reading, and with no interval the worker then waits without a time-out.
  EXPECT_EQ(context_.IntervalMs, 0u);
  EXPECT_EQ(sample_times(), (std::vector<sim::Ticks>{anchor + kBusFree + kReadingTime}));
}

TEST_F(Worker, PowerDownStopsReadingsAndPowerUpAloneDoesNotResumeThem) {
  sim::Ticks anchor = 0;
  run([&] {
    anchor = start_polling(100000);
    sleep_for(milliseconds(150));
    Vyl3310PowerEnable(&context_, FALSE, nullptr);
    sleep_for(milliseconds(500));
    // Power returns at about 650 ms, but it does not signal the worker, which had found the power
    // off at its 200 ms wake-up. A new start would be needed.
    Vyl3310PowerEnable(&context_, TRUE, nullptr);
    sleep_for(milliseconds(500));
  });
  EXPECT_EQ(sample_times(),
            (std::vector<sim::Ticks>{anchor + kBusFree + kReadingTime, anchor + milliseconds(100) + kReadingTime}));
}

TEST_F(Worker, PowerCycleBetweenTwoWakeUpsLetsReadingsGoOn) {
  sim::Ticks anchor = 0;
  run([&] {
    anchor = start_polling(100000);
    sleep_for(milliseconds(150));
    Vyl3310PowerEnable(&context_, FALSE, nullptr);
    // Power is back before the wake-up at 200 ms, so the worker never sees it off. The power-down
    // leaves the interval alone, and the readings at 200 and 300 ms follow as planned.
    Vyl3310PowerEnable(&context_, TRUE, nullptr);
    sleep_for(milliseconds(200));
    Vyl3310StopAcquisition(&context_);
  });
  EXPECT_EQ(collected_.size(), 4u);
  EXPECT_EQ(sample_times().back(), anchor + milliseconds(300) + kReadingTime);
}

TEST_F(Worker, NoSampleAfterStopReturnsAndTheStopCausesNoReadingOfItsOwn) {
  sim::Ticks anchor = 0, stopped = 0;
  std::size_t reads_at_stop = 0;
  run([&] {
    anchor = start_polling(100000);
    sleep_for(milliseconds(150));
    Vyl3310StopAcquisition(&context_);
    stopped = now();
    // Taken after the stop has returned; the timed wake-up at 200 ms still comes, but it must not
    // touch the bus.
    reads_at_stop = bus_log_->entries().size();
    sleep_for(sim::seconds(2));
  });
  EXPECT_EQ(sample_times(),
            (std::vector<sim::Ticks>{anchor + kBusFree + kReadingTime, anchor + milliseconds(100) + kReadingTime}));
  EXPECT_EQ(bus_log_->entries().size(), reads_at_stop) << "no bus traffic at all after the stop";
  EXPECT_EQ(context_.IntervalMs, 0u);
  EXPECT_GT(stopped, anchor);
}

TEST_F(Worker, StartAfterStopResumesOnANewGrid) {
  sim::Ticks anchor = 0, restart = 0;
  run([&] {
    anchor = start_polling(100000);
    sleep_for(milliseconds(50));
    Vyl3310StopAcquisition(&context_);
    sleep_for(milliseconds(500));
    Vyl3310StartAcquisition(&context_, 200000);
    // The restart time becomes the new origin, and nothing of the old 100 ms grid is kept.
    restart = now();
    sleep_for(milliseconds(250));
    Vyl3310StopAcquisition(&context_);
  });
  // The readings after the restart carry no kBusFree, since the bus has been idle for half a
  // second.
  EXPECT_EQ(sample_times(), (std::vector<sim::Ticks>{anchor + kBusFree + kReadingTime, restart + kReadingTime,
                                                     restart + milliseconds(200) + kReadingTime}));
}

TEST_F(Worker, NewIntervalRestartsTheGridAtOnceWithOneReading) {
  sim::Ticks anchor = 0, change = 0;
  run([&] {
    anchor = start_polling(100000);
    sleep_for(milliseconds(130));
    Vyl3310StartAcquisition(&context_, 50000);
    change = now();
    sleep_for(milliseconds(120));
    Vyl3310StopAcquisition(&context_);
  });
  // The old point at 200 ms is gone. The change at 130 ms gives readings at 130, 180 and 230 ms,
  // and the stop comes at 250 ms.
  EXPECT_EQ(sample_times(),
            (std::vector<sim::Ticks>{anchor + kBusFree + kReadingTime, anchor + milliseconds(100) + kReadingTime,
                                     change + kReadingTime, change + milliseconds(50) + kReadingTime,
                                     change + milliseconds(100) + kReadingTime}));
}

TEST_F(Worker, BothEventsSignalledGiveOneMoreIntervalWakeUpThenTheExit) {
  NTSTATUS teardown = -1;
  sim::Ticks started = 0;
  run([&] {
    ASSERT_EQ(initialize_device(), STATUS_SUCCESS);
    ASSERT_EQ(Vyl3310PowerEnable(&context_, TRUE, nullptr), STATUS_SUCCESS);
    sleep_for(milliseconds(1));  // the worker is waiting
    Vyl3310StartAcquisition(&context_, 100000);
    started = now();
    // Nothing blocks between the start and this call, so both events are set before the worker can
    // run. The interval event is served first and gives a reading; the exit is taken on the next
    // wait.
    teardown = Vyl3310UnInitializeDevice(device_, &context_);  // signals the exit before the worker ran
  });
  EXPECT_EQ(teardown, STATUS_SUCCESS);
  // There is no kBusFree here, because the sleep of 1 ms has already left the bus idle for long
  // enough.
  EXPECT_EQ(sample_times(), (std::vector<sim::Ticks>{started + kReadingTime}));
  EXPECT_EQ(context_.WorkerThread, nullptr);
  EXPECT_EQ(context_.Lock, nullptr);
}

TEST_F(Worker, TeardownDuringAReadingLetsItCompleteAndBeDelivered) {
  sim::Ticks anchor = 0, teardown_returned = 0;
  run([&] {
    slow_reading(10);  // 47.55 ms
    anchor = start_polling(100000);
    sleep_for(milliseconds(20));
    // Teardown begins 20 ms into a reading of 47.55 ms and has to wait for the worker to end
    // before the lock and the context can go.
    Vyl3310UnInitializeDevice(device_, &context_);
    teardown_returned = now();
  });
  ASSERT_EQ(sample_times(), (std::vector<sim::Ticks>{anchor + kBusFree + reading_time(10)}));
  EXPECT_EQ(teardown_returned, anchor + kBusFree + reading_time(10)) << "teardown waits for the reading, not longer";
}

TEST_F(Worker, FailedDeliveryIsReportedTwiceAndPollingStaysOnTheGrid) {
  // This is what the delivery callback returns; the sample is still collected, so its time can be
  // checked.
  sample_status_ = STATUS_DEVICE_NOT_READY;
  sim::Ticks anchor = 0;
  run([&] {
    anchor = start_polling(100000);
    // The worker has not run yet at this point, so only set-up and power-up messages are cleared.
    platform().clear_debug();
    sleep_for(milliseconds(150));
    Vyl3310StopAcquisition(&context_);
  });
  EXPECT_EQ(sample_times(),
            (std::vector<sim::Ticks>{anchor + kBusFree + kReadingTime, anchor + milliseconds(100) + kReadingTime}));
  const std::string once =
      "ProcessMagData Error! SENSOR_CLX_SampleReady failed: 0XC00000A3\n"
      "VYLThreadProc Failed to read mag data : 0XC00000A3\n";
  // The 150 ms hold two readings, at 0 and 100 ms, and each failed delivery reports one pair of
  // messages without ending the polling.
  EXPECT_EQ(debug_text(), once + once);
}

TEST_F(Worker, FailedCalibrationStepDeliversNothing) {
  testsupport::calibration().process_result = STATUS_UNSUCCESSFUL;
  run([&] {
    start_polling(100000);
    platform().clear_debug();
    sleep_for(milliseconds(50));
    Vyl3310StopAcquisition(&context_);
  });
  // The stage runs before the delivery, so its failure ends the reading there and its status
  // reaches the worker's own message.
  EXPECT_TRUE(collected_.empty());
  EXPECT_EQ(debug_text(),
            "ProcessMagData Error! VylProcessSample failed: 0XC0000001\n"
            "VYLThreadProc Failed to read mag data : 0XC0000001\n");
}

TEST_F(Worker, ReadingWhoseFloatStateCannotBeSavedIsDroppedAsAFailedRead) {
  sim::Ticks anchor = 0;
  run([&] {
    anchor = start_polling(100000);
    platform().clear_debug();
    // The next save is the first reading's.
    platform().faults().fail_call(sim::Service::float_save, platform().faults().calls(sim::Service::float_save) + 1);
    sleep_for(milliseconds(150));
    Vyl3310StopAcquisition(&context_);
  });
  // The reading at the anchor is lost and is not retried; the next sample comes from the regular
  // point at 100 ms.
  EXPECT_EQ(sample_times(), (std::vector<sim::Ticks>{anchor + milliseconds(100) + kReadingTime}))
      << "the failed reading delivers nothing, polling stays on the grid";
  EXPECT_EQ(debug_text(),
            "ProcessMagData Error! KeSaveFloatingPointState failed: 0XC000009A\n"
            "VYLThreadProc Failed to read mag data : 0XC000009A\n");
}

TEST_F(Worker, SampleRecordIsExactlyTheConvertedReadingWithEveryOtherByteSet) {
  run([&] {
    start_polling(100000);
    sleep_for(milliseconds(50));
    Vyl3310StopAcquisition(&context_);
  });
  ASSERT_EQ(collected_.size(), 1u);
  const MAG_SAMPLE& sample = collected_[0].record;
  std::uint8_t bytes[sizeof(MAG_SAMPLE)];
  // Copying the record to bytes lets the checks reach the reserved parts, which have no named
  // field here.
  std::memcpy(bytes, &sample, sizeof(bytes));
  EXPECT_EQ(sample.Size, 56u);
  EXPECT_EQ(sample.SensorType, 3u);
  EXPECT_EQ(sample.Zero, 0u);
  // 100, -100 and 1000 counts at 16-bit, 0.15 uT per count, unrotated, rounded once
  EXPECT_EQ(sample.Field[0], static_cast<float>(static_cast<double>(0.15f) * 100));
  EXPECT_EQ(sample.Field[1], static_cast<float>(static_cast<double>(0.15f) * -100));
  EXPECT_EQ(sample.Field[2], 150.0f);
  for (std::size_t offset : {4u, 5u, 6u, 7u}) EXPECT_EQ(bytes[offset], 0) << "reserved byte " << offset;
  // Everything from byte 36 to the end of the 56-byte record must be zero, so no stale memory is
  // delivered with a sample.
  for (std::size_t offset = 36; offset < 56; ++offset) EXPECT_EQ(bytes[offset], 0) << "byte " << offset;
}

TEST_F(Worker, MissingContextIsUnsuccessfulWithoutAnErrorMessage) {
  NTSTATUS status = 0;
  // Called directly rather than through the worker. Unlike the device callbacks, which return
  // STATUS_INVALID_PARAMETER and log a message, this one fails silently with STATUS_UNSUCCESSFUL.
  run([&] { status = ProcessMagData(nullptr); });
  EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(debug_text(), "");
}

}  // namespace
