// The virtual-time scheduler's deadlines: the clock jumps to the earliest one, the threads due at one instant are
// released in the order they were made (whatever order they began waiting in), and a wait ended early by its object
// leaves nothing behind that could time it out later.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "sim/kernel/scheduler.h"

namespace {

struct Wake {
  sim::Ticks time;
  std::string thread;
  int result;
  bool operator==(const Wake&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Wake& wake) {
  return out << "{t=" << wake.time << " " << wake.thread << " " << wake.result << "}";
}

// Threads made in the order of the table; each sleeps its pauses in turn and notes every wake-up.
struct Sleeper {
  const char* name;
  std::vector<sim::Ticks> pauses;
};

struct TieCase {
  const char* name;
  std::vector<Sleeper> sleepers;
  std::vector<Wake> wakes;
};

class SchedulerDeadlineTies : public testing::TestWithParam<TieCase> {};

TEST_P(SchedulerDeadlineTies, ThreadsDueTogetherWakeInTheOrderTheyWereMade) {
  const TieCase& test = GetParam();
  sim::Scheduler scheduler;
  std::vector<Wake> wakes;
  const sim::RunResult result = scheduler.run("controller", [&] {
    auto lock = scheduler.lock();
    for (const Sleeper& sleeper : test.sleepers) {
      scheduler.spawn(
          lock, sleeper.name,
          [&scheduler, &wakes, &sleeper] {
            auto inner = scheduler.lock();
            for (sim::Ticks pause : sleeper.pauses) {
              scheduler.sleep(inner, pause, "a pause");
              wakes.push_back({scheduler.now(), sleeper.name, sim::kWaitTimedOut});
            }
          },
          true);
    }
    scheduler.sleep(lock, 1000, "the sleepers");
  });
  EXPECT_EQ(result.outcome, sim::RunOutcome::completed) << result.report;
  EXPECT_EQ(wakes, test.wakes);
}

constexpr int kOut = sim::kWaitTimedOut;

INSTANTIATE_TEST_SUITE_P(
    Cases, SchedulerDeadlineTies,
    testing::Values(
        // c and b reach t=10 first, a joins them later: released a, b, c all the same.
        TieCase{"LaterWaiterMadeFirst",
                {{"a", {5, 5}}, {"b", {10}}, {"c", {3, 7}}},
                {{3, "c", kOut}, {5, "a", kOut}, {10, "a", kOut}, {10, "b", kOut}, {10, "c", kOut}}},
        // Made in reverse order of their deadlines: the earliest first, whatever the order of waiting.
        TieCase{"EarliestFirst",
                {{"a", {30}}, {"b", {20}}, {"c", {10}}},
                {{10, "c", kOut}, {20, "b", kOut}, {30, "a", kOut}}},
        // Ties at several instants in turn, the threads' waits interleaved.
        TieCase{"RepeatedTies",
                {{"a", {4, 4, 4}}, {"b", {2, 6, 4}}, {"c", {8, 4}}, {"d", {2, 2, 2, 6}}},
                {{2, "b", kOut},
                 {2, "d", kOut},
                 {4, "a", kOut},
                 {4, "d", kOut},
                 {6, "d", kOut},
                 {8, "a", kOut},
                 {8, "b", kOut},
                 {8, "c", kOut},
                 {12, "a", kOut},
                 {12, "b", kOut},
                 {12, "c", kOut},
                 {12, "d", kOut}}}),
    [](const testing::TestParamInfo<TieCase>& info) { return std::string(info.param.name); });

// A wait ended early by its event is off the clock: the thread's next, longer wait times out at its own deadline
// and nothing happens at the old one (a third thread would be woken there, or the clock stopped, if it were kept).
TEST(SchedulerDeadlines, AWaitEndedByItsEventNeverTimesOutAtItsOldDeadline) {
  sim::Scheduler scheduler;
  sim::Waitable event("the event", true, false);
  std::vector<Wake> wakes;
  const sim::RunResult result = scheduler.run("waiter", [&] {
    auto lock = scheduler.lock();
    scheduler.spawn(
        lock, "signaller",
        [&] {
          auto inner = scheduler.lock();
          scheduler.sleep(inner, 10, "a pause");
          scheduler.signal(inner, event);
          scheduler.sleep(inner, 200, "a pause");
          wakes.push_back({scheduler.now(), "signaller", kOut});
        },
        true);
    sim::Waitable* objects[] = {&event};
    int index = scheduler.wait(lock, objects, 100, "the event");
    wakes.push_back({scheduler.now(), "waiter", index});
    index = scheduler.wait(lock, objects, 500, "the event again");
    wakes.push_back({scheduler.now(), "waiter", index});
  });
  EXPECT_EQ(result.outcome, sim::RunOutcome::completed) << result.report;
  EXPECT_EQ(wakes, (std::vector<Wake>{{10, "waiter", 0}, {210, "signaller", kOut}, {510, "waiter", kOut}}));
}

// Many threads, each waiting on its own event with its own time-outs, and a signaller ending some waits early: every
// wait that times out returns exactly at its deadline, every signalled one at its signal, and the waits due at one
// instant return in the order of the threads. The deadlines come and go in every order (a heap's inner slots).
TEST(SchedulerDeadlines, ManyWaitsComingAndGoingEachEndAtItsOwnTime) {
  constexpr int kThreads = 40;
  constexpr int kWaitsEach = 30;
  sim::Scheduler scheduler;
  std::vector<std::unique_ptr<sim::Waitable>> events;
  for (int index = 0; index < kThreads; ++index) {
    events.push_back(std::make_unique<sim::Waitable>("event " + std::to_string(index), true, false));
  }
  struct Record {
    sim::Ticks began, timeout, woke;
    int thread, result;
  };
  std::vector<Record> records;
  std::vector<std::tuple<sim::Ticks, int>> signals;  // when each event was signalled
  std::uint64_t state = 12345;
  auto draw = [&state](std::uint64_t range) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % range;
  };
  const sim::RunResult result = scheduler.run("signaller", [&] {
    auto lock = scheduler.lock();
    for (int thread = 0; thread < kThreads; ++thread) {
      scheduler.spawn(
          lock, "waiter " + std::to_string(thread),
          [&, thread] {
            auto inner = scheduler.lock();
            sim::Waitable* objects[] = {events[static_cast<std::size_t>(thread)].get()};
            for (int wait = 0; wait < kWaitsEach; ++wait) {
              const auto timeout = static_cast<sim::Ticks>(1 + draw(40));
              const sim::Ticks began = scheduler.now();
              const int index = scheduler.wait(inner, objects, timeout, "its event");
              records.push_back({began, timeout, scheduler.now(), thread, index});
            }
          },
          true);
    }
    for (int signal = 0; signal < 400; ++signal) {
      scheduler.sleep(lock, static_cast<sim::Ticks>(1 + draw(5)), "a pause");
      const auto thread = static_cast<int>(draw(kThreads));
      if (events[static_cast<std::size_t>(thread)]->has_waiters()) {
        signals.emplace_back(scheduler.now(), thread);
        scheduler.signal(lock, *events[static_cast<std::size_t>(thread)]);
      }
    }
    scheduler.sleep(lock, 10000, "the waiters' end");
  });
  ASSERT_EQ(result.outcome, sim::RunOutcome::completed) << result.report;
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kWaitsEach));
  std::size_t signalled = 0;
  for (std::size_t index = 0; index < records.size(); ++index) {
    const Record& record = records[index];
    SCOPED_TRACE("wait " + std::to_string(index) + " of waiter " + std::to_string(record.thread));
    if (record.result == kOut) {
      EXPECT_EQ(record.woke, record.began + record.timeout);
    } else {
      ++signalled;
      EXPECT_EQ(record.result, 0);
      EXPECT_LT(record.woke, record.began + record.timeout);
      EXPECT_NE(std::find(signals.begin(), signals.end(), std::make_tuple(record.woke, record.thread)), signals.end());
    }
    if (index > 0 && records[index - 1].woke == record.woke && records[index - 1].result == kOut &&
        record.result == kOut) {
      EXPECT_LT(records[index - 1].thread, record.thread);
    }
    if (index > 0) {
      EXPECT_LE(records[index - 1].woke, record.woke);
    }
  }
  EXPECT_EQ(signalled, signals.size());
  EXPECT_GT(signalled, 50u);  // both kinds of ending, many of each
  EXPECT_GT(records.size() - signalled, 50u);
}

}  // namespace
