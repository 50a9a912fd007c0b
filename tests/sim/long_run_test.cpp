// What long runs and benchmarks rely on: samples and bus transfers can be counted instead of kept, and the kernel
// notes each timed wait of the driver's worker — which in virtual time wakes exactly at its deadline.
#include <gtest/gtest.h>

#include "driver/device_context.h"
#include "sim/kernel/kernel_objects.h"
#include "sim/simulation.h"
#include "tests/support/driver_image.h"

namespace {

// The fixture runs one simulated second of the driver before each test, and the tests only inspect
// what that run left behind. SetUp switches off the keeping of samples and bus entries and turns
// on the recording of timed waits before it loads the driver, so the settings already hold during
// bring-up. It then subscribes a counter to the sample events and runs the default script. What
// remains to check is the report, the simulation's own counters, the recorded waits and observed_.
class LongRun : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::SimulationOptions options;
    options.class_extension.client_context_size = sizeof(DEVICE_CONTEXT);
    options.class_extension.keep_samples = false;
    sim::SimulationBuild built = sim::Simulation::create(options);
    ASSERT_TRUE(built.simulation) << built.error;
    sim_ = std::move(built.simulation);
    sim_->board().bus_log()->keep_entries(false);
    {
      auto lock = sim_->platform().scheduler().lock();
      sim_->platform().kernel().record_timed_waits(true);
    }
    ASSERT_TRUE(sim_->load_shared(testsupport::driver_image()).ok());
    // The subscription is held in a local of SetUp that stays in scope until run_script has
    // returned, so the counter is attached for the whole run.
    sim::Subscription observing =
        sim_->events().samples.subscribe([this](const sim::CollectedSample&) { ++observed_; });
    sim::DefaultScriptOptions script;
    // One second of acquisition at 100,000 us per sample gives the 10 samples the tests expect.
    script.interval_us = 100'000;
    script.acquisition = sim::seconds(1);
    report_ = sim_->run_script(sim::default_script(script));
  }

  std::unique_ptr<sim::Simulation> sim_;
  sim::RunReport report_;
  std::size_t observed_ = 0;
};

TEST_F(LongRun, SamplesAreCountedAndObservedButNotKept) {
  ASSERT_TRUE(report_.clean()) << report_.run.report;
  EXPECT_TRUE(report_.samples.empty());
  EXPECT_EQ(sim_->class_extension().samples_received(), 10u);
  EXPECT_EQ(observed_, 10u);
}

TEST_F(LongRun, BusTransfersAreCountedButNotKept) {
  EXPECT_TRUE(report_.bus_log.empty());
  EXPECT_TRUE(sim_->board().bus_log()->entries().empty());
  EXPECT_GT(sim_->board().bus_log()->appended(), 10u) << "bring-up and one reading per sample";
}

TEST_F(LongRun, EveryTimedWakeUpOfTheWorkerIsOnItsDeadline) {
  auto lock = sim_->platform().scheduler().lock();
  const std::vector<sim::TimedWait>& waits = sim_->platform().kernel().timed_waits();
  std::size_t timed_out = 0;
  for (const sim::TimedWait& wait : waits) {
    // A wait that ended for another reason than its time-out has no reason to end on the deadline,
    // so it is left out.
    if (!wait.timed_out) continue;
    ++timed_out;
    EXPECT_EQ(wait.woke, wait.deadline);
  }
  EXPECT_GE(timed_out, 9u) << "the first reading follows the start, the other nine a time-out";
}

}  // namespace
