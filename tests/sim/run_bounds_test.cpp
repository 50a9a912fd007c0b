// The bounds of a run: a thread that never blocks, a run whose clock never stops and a driver that keeps
// allocating each end the run at once, with a finding that says which bound and where, and nothing runs after.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/kernel.h"
#include "sim/kernel/kernel_objects.h"
#include "tests/support/platform_fixture.h"

namespace {

sim::PlatformOptions bounded(sim::RunBounds bounds) {
  sim::PlatformOptions options;
  options.scheduler.bounds = bounds;
  return options;
}

struct BoundCase {
  const char* name;
  sim::RunBounds bounds;
  std::function<void()> runaway;
  const char* reason;  // in the finding and the run's report
};

class RunBoundTest : public testsupport::PlatformTest, public ::testing::WithParamInterface<BoundCase> {
 protected:
  RunBoundTest() : PlatformTest(bounded(GetParam().bounds)) {}
};

TEST_P(RunBoundTest, StopsTheRunWithItsReasonAndNothingRunsAfter) {
  const BoundCase& bound = GetParam();
  sim::RunResult result = platform().scheduler().run("runaway", bound.runaway);
  EXPECT_EQ(result.outcome, sim::RunOutcome::stopped);
  EXPECT_NE(result.report.find(bound.reason), std::string::npos) << result.report;
  EXPECT_NE(result.report.find("\"runaway\""), std::string::npos) << "the report names the threads: " << result.report;
  auto findings = platform().verifier().take("run.stopped");
  ASSERT_EQ(findings.size(), 1u) << platform().verifier().report_text();
  EXPECT_NE(findings[0].message.find(bound.reason), std::string::npos) << findings[0].message;
  if (bound.bounds.max_time != 0) {
    EXPECT_LE(now(), bound.bounds.max_time);
  }

  bool ran = false;
  EXPECT_EQ(platform().scheduler().run("after", [&] { ran = true; }).outcome, sim::RunOutcome::stopped);
  EXPECT_FALSE(ran);
  EXPECT_EQ(platform().scheduler().run_for(sim::seconds(1)).outcome, sim::RunOutcome::stopped);
  // What the runaway holds is left as it is; the bound already failed the test.
  platform().verifier().take("");
  check_teardown();
  platform().verifier().take("");
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, RunBoundTest,
    ::testing::Values(
        // A loop of platform calls that never blocks: virtual time stands still.
        BoundCase{"Steps", sim::RunBounds{0, 1000, 0, 0, 0},
                  [] {
                    for (;;) KeQueryInterruptTime();
                  },
                  "more than 1000 scheduler steps"},
        // A wait that is always satisfied at once (an event that stays signalled) is a step each time too.
        BoundCase{"WaitThatNeverWaits", sim::RunBounds{0, 1000, 0, 0, 0},
                  [] {
                    static KEVENT event;
                    KeInitializeEvent(&event, NotificationEvent, TRUE);
                    PVOID objects[] = {&event};
                    for (;;)
                      KeWaitForMultipleObjects(1, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
                  },
                  "more than 1000 scheduler steps"},
        BoundCase{"VirtualTime", sim::RunBounds{sim::seconds(10), 0, 0, 0, 0},
                  [] {
                    LARGE_INTEGER second;
                    second.QuadPart = -sim::seconds(1);
                    for (;;) KeDelayExecutionThread(KernelMode, FALSE, &second);
                  },
                  "virtual time would pass its bound of 10 s"},
        BoundCase{"Pool", sim::RunBounds{0, 0, 4096, 0, 0},
                  [] {
                    for (;;) ExAllocatePoolWithTag(NonPagedPoolNx, 1000, 0x74736554);
                  },
                  "an allocation of 1000 bytes"},
        // Steps with the clock standing still are bounded on their own, in every run (the tool's too); a thread
        // that lets time pass meets only the other bounds.
        BoundCase{"StepsWithoutTheClockMoving", sim::RunBounds{0, 0, 0, 500, 0},
                  [] {
                    LARGE_INTEGER tick;
                    tick.QuadPart = -1;
                    for (int i = 0; i < 2000; ++i) {
                      KeQueryInterruptTime();
                      KeDelayExecutionThread(KernelMode, FALSE, &tick);
                    }
                    for (;;) KeQueryInterruptTime();
                  },
                  "more than 500 scheduler steps at t=2000 without the clock moving"}),
    [](const auto& info) { return std::string(info.param.name); });

// In real time the clock runs whatever a thread does: a thread that never blocks is stopped by its own count.
TEST(RunBoundsInRealTime, AThreadThatNeverBlocksIsStopped) {
  sim::PlatformOptions options;
  options.scheduler.mode = sim::TimeMode::real_time;
  options.scheduler.bounds = sim::RunBounds{0, 0, 0, 0, 1000};
  sim::Platform platform(options);
  sim::RunResult result = platform.scheduler().run("spinner", [] {
    for (;;) KeQueryInterruptTime();
  });
  EXPECT_EQ(result.outcome, sim::RunOutcome::stopped);
  EXPECT_NE(result.report.find("\"spinner\" took more than 1000 scheduler steps without blocking once"),
            std::string::npos)
      << result.report;
  EXPECT_EQ(platform.verifier().take("run.stopped").size(), 1u);
}

// The bounds the whole suite runs under are what a fixture's platform gets without asking.
TEST(RunBounds, EveryTestPlatformIsBounded) {
  sim::Platform platform;
  const sim::RunBounds& bounds = platform.scheduler().options().bounds;
  EXPECT_NE(bounds.max_time, 0);
  EXPECT_NE(bounds.max_steps, 0u);
  EXPECT_NE(bounds.max_pool_bytes, 0u);
  EXPECT_NE(bounds.max_steps_at_one_time, 0u);
  EXPECT_NE(bounds.max_steps_without_blocking, 0u);
  EXPECT_NE(sim::RunBounds{}.max_steps_at_one_time, 0u) << "a platform without bounds of its own still has this one";
}

}  // namespace
