// The fault plan's failures by chance and its record of calls, and the scheduler's forced switches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/faults.h"
#include "sim/kernel/scheduler.h"

namespace {

std::vector<bool> decisions(sim::FaultPlan& plan, sim::Service service, int calls, sim::Ticks now = 0) {
  std::vector<bool> failed;
  for (int i = 0; i < calls; ++i) failed.push_back(plan.next_call(service, now).has_value());
  return failed;
}

TEST(RandomFaults, ASeedGivesTheSameFailuresAndTheRateIsKept) {
  sim::FaultPlan a, b, c;
  a.set_random({0.06, 7, std::nullopt, {}});
  b.set_random({0.06, 7, std::nullopt, {}});
  c.set_random({0.06, 8, std::nullopt, {}});
  for (auto* plan : {&a, &b, &c}) plan->arm_random(true);
  const auto first = decisions(a, sim::Service::bus_transfer, 20000);
  EXPECT_EQ(first, decisions(b, sim::Service::bus_transfer, 20000));
  EXPECT_NE(first, decisions(c, sim::Service::bus_transfer, 20000));
  const auto failed = std::count(first.begin(), first.end(), true);
  EXPECT_NEAR(static_cast<double>(failed) / 20000.0, 0.06, 0.01);
  EXPECT_EQ(a.injected(sim::Service::bus_transfer), static_cast<std::uint64_t>(failed));
}

TEST(RandomFaults, EachServiceHasItsOwnStream) {
  // Calls of another service in between do not change which calls of this one fail.
  sim::FaultPlan alone, mixed;
  for (auto* plan : {&alone, &mixed}) {
    plan->set_random({0.2, 3, std::nullopt, {}});
    plan->arm_random(true);
  }
  std::vector<bool> interleaved;
  for (int i = 0; i < 500; ++i) {
    mixed.next_call(sim::Service::pool_allocate);
    interleaved.push_back(mixed.next_call(sim::Service::request_create).has_value());
  }
  EXPECT_EQ(decisions(alone, sim::Service::request_create, 500), interleaved);
}

TEST(RandomFaults, OnlyWhileArmedBeforeTheEndAndForTheServicesNamed) {
  sim::FaultPlan plan;
  plan.set_random({1.0, 1, sim::milliseconds(10), {sim::Service::bus_transfer}});
  EXPECT_FALSE(plan.next_call(sim::Service::bus_transfer, 0));  // not armed yet
  plan.arm_random(true);
  EXPECT_EQ(plan.next_call(sim::Service::bus_transfer, sim::milliseconds(9)), STATUS_IO_TIMEOUT);
  EXPECT_FALSE(plan.next_call(sim::Service::bus_transfer, sim::milliseconds(10)));  // past the end
  EXPECT_FALSE(plan.next_call(sim::Service::pool_allocate, 0));                     // not named
  plan.arm_random(false);
  EXPECT_FALSE(plan.next_call(sim::Service::bus_transfer, 0));
}

TEST(FaultRecord, KeepsEveryCallWithItsSitePhaseAndFailure) {
  sim::FaultPlan plan;
  plan.fail_call(sim::Service::request_create, 2);
  plan.next_call(sim::Service::request_create, 5, nullptr, "ignored: not recording");
  plan.record_calls(true);
  sim::CallSite site{"I2CSensorReadRegister", "bus/register_access.cpp", 39};
  plan.next_call(sim::Service::request_create, 7, &site, "initialize_hardware");
  const auto records = plan.call_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].call, 2u);
  EXPECT_EQ(records[0].time, 7);
  EXPECT_EQ(records[0].site.function, "I2CSensorReadRegister");
  EXPECT_EQ(records[0].phase, "initialize_hardware");
  EXPECT_EQ(records[0].failed, STATUS_INSUFFICIENT_RESOURCES);
}

// With nothing that can fail and nothing recorded, a plan counts calls without its lock; anything that can make a
// call fail or must see it ends that, and the count goes on across the change.
TEST(QuietPlan, CountsAloneUntilACallCanFailOrIsRecorded) {
  struct Case {
    const char* name;
    void (*change)(sim::FaultPlan&);
    bool third_call_fails;
  };
  const Case cases[] = {
      {"a rule for the third call", [](sim::FaultPlan& plan) { plan.fail_call(sim::Service::bus_transfer, 3); }, true},
      {"random failures armed",
       [](sim::FaultPlan& plan) {
         plan.set_random({1.0, 1, std::nullopt, {}});
         plan.arm_random(true);
       },
       true},
      {"a record of calls", [](sim::FaultPlan& plan) { plan.record_calls(true); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::FaultPlan plan;
    EXPECT_TRUE(plan.count_if_quiet(sim::Service::bus_transfer));
    EXPECT_TRUE(plan.count_if_quiet(sim::Service::bus_transfer));
    EXPECT_EQ(plan.calls(sim::Service::bus_transfer), 2u);
    c.change(plan);
    EXPECT_FALSE(plan.count_if_quiet(sim::Service::bus_transfer));
    EXPECT_EQ(plan.calls(sim::Service::bus_transfer), 2u) << "a call it leaves to next_call is not counted";
    EXPECT_EQ(plan.next_call(sim::Service::bus_transfer).has_value(), c.third_call_fails);
    EXPECT_EQ(plan.calls(sim::Service::bus_transfer), 3u);
    plan.clear();
    plan.record_calls(false);
    EXPECT_TRUE(plan.count_if_quiet(sim::Service::bus_transfer)) << "quiet again";
    EXPECT_EQ(plan.calls(sim::Service::bus_transfer), 4u);
  }
}

TEST(QuietPlan, RandomFailuresSetButNotArmedFailNothing) {
  sim::FaultPlan plan;
  plan.set_random({1.0, 1, std::nullopt, {}});
  EXPECT_TRUE(plan.count_if_quiet(sim::Service::pool_allocate));
  plan.arm_random(true);
  EXPECT_FALSE(plan.count_if_quiet(sim::Service::pool_allocate));
  plan.arm_random(false);
  EXPECT_TRUE(plan.count_if_quiet(sim::Service::pool_allocate));
  EXPECT_EQ(plan.injected(), 0u);
}

// Two threads each append their name at a platform call; a forced switch at a choice point changes the order.
std::string order_with(std::vector<std::uint64_t> switches, std::uint64_t* choices = nullptr) {
  sim::SchedulerOptions options;
  options.forced_switches = std::move(switches);
  options.count_choices = true;
  sim::Scheduler scheduler(options);
  std::string order;
  scheduler.run("main", [&] {
    auto lock = scheduler.lock();
    scheduler.spawn(
        lock, "other",
        [&] {
          auto inner = scheduler.lock();
          order += 'o';
          scheduler.preemption_point(inner);
          order += 'o';
          inner.unlock();
        },
        false);
    order += 'm';
    scheduler.preemption_point(lock);
    order += 'm';
    lock.unlock();
  });
  if (choices != nullptr) *choices = scheduler.choice_points();
  return order;
}

TEST(ForcedSwitches, FifoWithoutThemAndASwitchAtEachListedChoicePoint) {
  std::uint64_t choices = 0;
  EXPECT_EQ(order_with({}, &choices), "mmoo");
  EXPECT_EQ(choices, 1u);  // main's platform call while the other thread is runnable
  EXPECT_EQ(order_with({0}), "moom");
  EXPECT_EQ(order_with({5}), "mmoo");  // a point the run never meets changes nothing
}

}  // namespace
