// The worker's schedule judged from its own waits and the class extension's calls: hand-made records of a run,
// one changed fact a case, each judged exactly (the grid to the tick, the 10 ms floor, the unlocked power test and
// the race it permits, a stop seen under the lock).
#include "tools/judging/worker_schedule.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using sim::Ticks;

constexpr Ticks ms(double value) {
  return static_cast<Ticks>(value * 10000);
}

const int kWorkerStorage = 0;
const sim::SimThread* const kWorker = reinterpret_cast<const sim::SimThread*>(&kWorkerStorage);

// A run: the device added and powered, a start at 2 ms with a 100 ms interval; the worker wakes for it, reads for
// 0.3 ms, and times its wait to the next grid point, 102 ms, where it reads again.
struct RecordedRun {
  std::vector<sim::WaitFact> waits;
  std::vector<sim::ClientCallFact> calls;
  std::vector<tools::Reading> readings;
  std::vector<tools::ObservedSample> samples;

  void call(std::string_view name, std::uint32_t argument, double from, double to) {
    calls.push_back({0, name, argument, ms(from), ms(to), STATUS_SUCCESS});
  }
  void wait(double asked, std::optional<double> timeout, double returned, NTSTATUS result) {
    sim::WaitFact fact;
    fact.thread = kWorker;
    fact.system_thread = true;
    fact.objects = 2;
    fact.asked = ms(asked);
    if (timeout) fact.timeout = ms(*timeout);
    fact.returned = ms(returned);
    fact.result = result;
    waits.push_back(fact);
  }
  void read(double from, double to, bool delivered = false) {
    tools::Reading reading;
    reading.start = ms(from);
    reading.end = ms(to);
    reading.ok = true;
    reading.thread = kWorker;
    readings.push_back(reading);
    if (delivered) samples.push_back({sim::CollectedSample{}, reading});
  }
  void wait_for_next_grid_point() { wait(2.3, 99.7, 102, STATUS_TIMEOUT); }
};

RecordedRun polling() {
  RecordedRun run;
  run.call("EvtDriverDeviceAdd", 0, 0, 0);
  run.call("EvtPowerEnable", 1, 1, 1.2);
  run.call("EvtStartAcquisition", 100000, 2, 2);
  run.wait(0, std::nullopt, 2, STATUS_WAIT_0);
  run.read(2, 2.3);
  return run;
}

struct ScheduleCase {
  const char* name;
  std::function<void(RecordedRun&)> change;
  const char* invariant;  // the one broken, or "" for none
};

class WorkerSchedule : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(WorkerSchedule, IsJudgedFromTheWaits) {
  RecordedRun run = polling();
  GetParam().change(run);
  std::vector<tools::Violation> violations;
  tools::check_worker_schedule(tools::WorkerFacts{run.waits, run.calls, run.readings, run.samples}, violations);
  std::string found;
  for (const tools::Violation& v : violations) found += tools::render(v) + "\n";
  const std::string expected = GetParam().invariant;
  if (expected.empty()) {
    EXPECT_TRUE(violations.empty()) << found;
  } else {
    ASSERT_FALSE(violations.empty()) << "expected " << expected;
    EXPECT_EQ(violations.front().invariant, expected) << found;
  }
}

const ScheduleCase kCases[] = {
    // The grid, to the tick.
    ScheduleCase{"OnTheGrid",
                 [](RecordedRun& r) {
                   r.wait_for_next_grid_point();
                   r.read(102, 102.3);
                   r.wait(102.3, 99.7, 202, STATUS_TIMEOUT);
                 },
                 ""},
    ScheduleCase{"OneTickShort", [](RecordedRun& r) { r.wait(2.3, 99.7 - 0.0001, 102, STATUS_TIMEOUT); },
                 "off the grid"},
    ScheduleCase{"AFullPeriodInsteadOfTheRemainder", [](RecordedRun& r) { r.wait(2.3, 100, 102.3, STATUS_TIMEOUT); },
                 "off the grid"},
    // A power-up queued on the lock ahead of the start's wake-up: the grid is anchored at the wake-up (2 ms),
    // not at the reading that began 0.2 ms later.
    ScheduleCase{"AnchoredAtTheWakeUpNotTheReading",
                 [](RecordedRun& r) {
                   r.readings.clear();
                   r.call("EvtPowerEnable", 1, 2, 2.2);
                   r.read(2.2, 2.5);
                   r.wait(2.5, 99.5, 102, STATUS_TIMEOUT);
                 },
                 ""},
    // A reading that runs to 95 ms leaves 7 ms to the grid point: the worker waits the 10 ms floor.
    ScheduleCase{"TheFloor",
                 [](RecordedRun& r) {
                   r.readings.back().end = ms(95);
                   r.wait(95, 10, 105, STATUS_TIMEOUT);
                 },
                 ""},
    ScheduleCase{"LessThanTheFloor",
                 [](RecordedRun& r) {
                   r.readings.back().end = ms(95);
                   r.wait(95, 7, 102, STATUS_TIMEOUT);
                 },
                 "off the grid"},
    ScheduleCase{"NoTimeOutWhilePolling", [](RecordedRun& r) { r.wait(2.3, std::nullopt, 50, STATUS_WAIT_0 + 1); },
                 "polling stopped"},
    // The power test without the lock: a power-down in flight at the wake-up lets that one reading run.
    ScheduleCase{"APowerDownInFlightAtTheWakeUp",
                 [](RecordedRun& r) {
                   r.wait_for_next_grid_point();
                   r.call("EvtPowerEnable", 0, 102, 102.5);
                   r.read(102, 102.3, true);
                   r.wait(102.3, std::nullopt, 300, STATUS_WAIT_0 + 1);
                 },
                 ""},
    ScheduleCase{"AReadingAfterAPowerDownTheWorkerSaw",
                 [](RecordedRun& r) {
                   r.wait_for_next_grid_point();
                   r.call("EvtPowerEnable", 0, 50, 50.2);
                   r.read(102, 102.3);
                 },
                 "reading while not started"},
    ScheduleCase{"ATimedWaitAfterAPowerDown",
                 [](RecordedRun& r) {
                   r.call("EvtPowerEnable", 0, 2.1, 2.2);
                   r.wait(2.3, 99.7, 102, STATUS_TIMEOUT);
                 },
                 "reading while not started"},
    // A stop is seen under the lock: no reading after it, and its sample is reported too.
    ScheduleCase{"AReadingAfterAStop",
                 [](RecordedRun& r) {
                   r.wait_for_next_grid_point();
                   r.call("EvtStopAcquisition", 0, 50, 50);
                   r.read(102, 102.3, true);
                 },
                 "reading while not started"},
    ScheduleCase{"AStopWaitingForTheReading",
                 [](RecordedRun& r) {
                   r.wait_for_next_grid_point();
                   r.call("EvtStopAcquisition", 0, 102, 102.3);
                   r.read(102, 102.3, true);
                 },
                 ""},
    ScheduleCase{"TwoReadingsAfterOneWakeUp", [](RecordedRun& r) { r.read(2.5, 2.8); }, "readings back to back"},
    ScheduleCase{"AReadingAfterTheExit",
                 [](RecordedRun& r) {
                   r.wait(2.3, 99.7, 50, STATUS_WAIT_0 + 1);
                   r.read(60, 60.3);
                 },
                 "reading while not started"},
    // A new start while polling: a new anchor and the new interval.
    ScheduleCase{"ARestartedGrid",
                 [](RecordedRun& r) {
                   r.call("EvtStartAcquisition", 50000, 40, 40);
                   r.wait(2.3, 99.7, 40, STATUS_WAIT_0);
                   r.read(40, 40.3);
                   r.wait(40.3, 49.7, 90, STATUS_TIMEOUT);
                 },
                 ""},
    ScheduleCase{"ARestartKeptTheOldGrid",
                 [](RecordedRun& r) {
                   r.call("EvtStartAcquisition", 50000, 40, 40);
                   r.wait(2.3, 99.7, 40, STATUS_WAIT_0);
                   r.read(40, 40.3);
                   r.wait(40.3, 61.7, 102, STATUS_TIMEOUT);
                 },
                 "off the grid"}};

INSTANTIATE_TEST_SUITE_P(Cases, WorkerSchedule, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
