// The simulated kernel through the services the driver imports, in virtual time: exact deadlines, wait
// results, thread ends, determinism for a seed, hangs and the verifier's view of kernel objects.
#include "platform/kernel.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/trace.h"
#include "tests/support/kernel_handles.h"
#include "tests/support/platform_fixture.h"

namespace {

using sim::milliseconds;

// A negative QuadPart is a time relative to now in units of 100 ns, so relative(1000) ends 100 us
// from the call. relative(0) gives plain 0, a time already past, which the tests use to poll
// without blocking.
LARGE_INTEGER relative(sim::Ticks ticks) {
  LARGE_INTEGER value;
  value.QuadPart = -ticks;
  return value;
}

class KernelTest : public testsupport::PlatformTest {};

// Each delay starts where the previous one ended, with no time passing in between: 0, then 0 +
// 1000, then 1000 + 50000 (5 ms) = 51000 ticks.
TEST_F(KernelTest, DelayEndsExactlyAtItsDeadline) {
  std::vector<ULONGLONG> times;
  run([&] {
    times.push_back(KeQueryInterruptTime());
    LARGE_INTEGER interval = relative(1000);  // 100 us
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    times.push_back(KeQueryInterruptTime());
    interval = relative(milliseconds(5));
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    times.push_back(KeQueryInterruptTime());
  });
  EXPECT_EQ(times, (std::vector<ULONGLONG>{0, 1000, 51000}));
}

TEST_F(KernelTest, WaitTimesOutExactlyAndReportsTimeout) {
  KEVENT events[2];
  // Zero equals STATUS_WAIT_0, not STATUS_TIMEOUT, so the expectation below cannot pass on the
  // initial value.
  NTSTATUS status = 0;
  ULONGLONG woke = 0;
  run([&] {
    KeInitializeEvent(&events[0], SynchronizationEvent, FALSE);
    KeInitializeEvent(&events[1], SynchronizationEvent, FALSE);
    PVOID objects[] = {&events[0], &events[1]};
    LARGE_INTEGER timeout = relative(100000);
    status = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, nullptr);
    woke = KeQueryInterruptTime();
  });
  EXPECT_EQ(status, STATUS_TIMEOUT);
  EXPECT_EQ(woke, 100000u);
}

TEST_F(KernelTest, BothEventsSignalledGiveTheLowerIndexFirstThenTheOther) {
  KEVENT events[2];
  std::vector<NTSTATUS> results;
  run([&] {
    KeInitializeEvent(&events[0], SynchronizationEvent, FALSE);
    KeInitializeEvent(&events[1], SynchronizationEvent, FALSE);
    // The events are set in reverse order of their indexes, so the result shows that the position
    // in the array decides, not which event was signalled first.
    KeSetEvent(&events[1], 0, FALSE);
    KeSetEvent(&events[0], 0, FALSE);
    PVOID objects[] = {&events[0], &events[1]};
    LARGE_INTEGER poll = relative(0);
    // Each satisfied wait resets only the event it reports. The first poll consumes index 0, the
    // second finds index 1 still signalled, and the third finds nothing and times out at once.
    for (int i = 0; i < 3; ++i) {
      results.push_back(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &poll, nullptr));
    }
  });
  EXPECT_EQ(results, (std::vector<NTSTATUS>{STATUS_WAIT_0, STATUS_WAIT_1, STATUS_TIMEOUT}));
}

TEST_F(KernelTest, SynchronizationEventWakesOneWaiterAndResetsNotificationEventStays) {
  KEVENT sync_event, notification;
  int sync_wakes = 0, notification_wakes = 0;
  run([&] {
    KeInitializeEvent(&sync_event, SynchronizationEvent, FALSE);
    KeInitializeEvent(&notification, NotificationEvent, FALSE);
    KeSetEvent(&sync_event, 0, FALSE);
    KeSetEvent(&sync_event, 0, FALSE);  // several signals before a wait count as one
    KeSetEvent(&notification, 0, FALSE);
    LARGE_INTEGER poll = relative(0);
    // The first pass consumes the synchronization event, so its second poll times out. The
    // notification event satisfies both passes because a wait does not reset it, hence the counts
    // 1 and 2.
    for (int i = 0; i < 2; ++i) {
      if (KeWaitForSingleObject(&sync_event, Executive, KernelMode, FALSE, &poll) == STATUS_WAIT_0) ++sync_wakes;
      if (KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &poll) == STATUS_WAIT_0) {
        ++notification_wakes;
      }
    }
  });
  EXPECT_EQ(sync_wakes, 1);
  EXPECT_EQ(notification_wakes, 2);
  // Only the NotificationEvent initialization counts as a finding, so one of the two events here
  // is reported.
  EXPECT_EQ(platform().verifier().take("event.type").size(), 1u) << "the driver's events are auto-reset";
}

// Shared between a test and its worker thread. The test must initialize go before it creates the
// thread, and the state has to outlive the thread, which holds because the test waits for the
// thread's end inside run.
struct WorkerState {
  KEVENT go;
  ULONGLONG started = 0;
  ULONGLONG finished = 0;
};

// Blocks without a time-out until the test sets go, then delays 3 ms. finished is therefore the
// time of the signal plus 3 ms, which lets a test tell when the thread was released and when it
// ended.
VOID NTAPI worker_routine(PVOID context) {
  auto* state = static_cast<WorkerState*>(context);
  state->started = KeQueryInterruptTime();
  KeWaitForSingleObject(&state->go, Executive, KernelMode, FALSE, nullptr);
  LARGE_INTEGER interval = relative(milliseconds(3));
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
  state->finished = KeQueryInterruptTime();
}

TEST_F(KernelTest, SystemThreadCanBeWaitedForUntilItEnds) {
  WorkerState state;
  ULONGLONG joined = 0;
  run([&] {
    KeInitializeEvent(&state.go, SynchronizationEvent, FALSE);
    HANDLE handle = nullptr;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    // A failed ASSERT_EQ returns from this lambda only, so the expectations after run are still
    // evaluated.
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, worker_routine, &state),
              STATUS_SUCCESS);
    PVOID thread = nullptr;
    // The wait takes an object pointer, not a handle. The reference taken here keeps the thread
    // object valid after the handle is closed, until ObfDereferenceObject gives it back.
    ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    ZwClose(handle);
    // Lets the worker run at time 0 and block on go before the signal comes at 2 ms.
    LARGE_INTEGER interval = relative(milliseconds(2));
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    KeSetEvent(&state.go, 0, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    joined = KeQueryInterruptTime();
    ObfDereferenceObject(thread);
  });
  // Virtual time stands still while threads run, so the worker starts at 0. It is released at 2
  // ms, delays 3 ms and ends at 5 ms (50000 ticks), and the join returns at that same instant.
  EXPECT_EQ(state.started, 0u);
  EXPECT_EQ(state.finished, static_cast<ULONGLONG>(milliseconds(5)));
  EXPECT_EQ(joined, static_cast<ULONGLONG>(milliseconds(5)));
}

// A notification event stays signalled until it is reset, so one KeSetEvent releases every thread waiting on it.
struct NotificationWaiter {
  // Points to the one event that both waiters share; the test owns it.
  KEVENT* event;
  NTSTATUS status = STATUS_UNSUCCESSFUL;  // until its wait returns
  ULONGLONG woke = 0;
};

// Records the wait result and the time of waking, so the test can check that both threads were
// released by the same signal at the same virtual time.
VOID NTAPI notification_waiter_routine(PVOID context) {
  auto* waiter = static_cast<NotificationWaiter*>(context);
  waiter->status = KeWaitForSingleObject(waiter->event, Executive, KernelMode, FALSE, nullptr);
  waiter->woke = KeQueryInterruptTime();
}

TEST_F(KernelTest, OneSetOfANotificationEventReleasesBothThreadsWaitingOnIt) {
  KEVENT event;
  NotificationWaiter waiters[2] = {{&event}, {&event}};
  NTSTATUS later_wait = STATUS_UNSUCCESSFUL;
  run([&] {
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PVOID threads[2] = {};
    for (int i = 0; i < 2; ++i) {
      HANDLE handle = nullptr;
      OBJECT_ATTRIBUTES attributes;
      InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
      ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr,
                                     notification_waiter_routine, &waiters[i]),
                STATUS_SUCCESS);
      ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &threads[i], nullptr),
                STATUS_SUCCESS);
      ZwClose(handle);
    }
    LARGE_INTEGER interval = relative(milliseconds(2));
    KeDelayExecutionThread(KernelMode, FALSE, &interval);  // both are waiting by now
    KeSetEvent(&event, 0, FALSE);
    // The order of the joins does not matter: a thread object stays signalled once its thread has
    // ended, so waiting for one that is already gone returns at once.
    for (PVOID thread : threads) {
      EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
      ObfDereferenceObject(thread);
    }
    LARGE_INTEGER poll = relative(0);
    // Polls after both waiters were released. With a synchronization event the first release would
    // have consumed the signal and this would time out.
    later_wait = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll);
  });
  for (const NotificationWaiter& waiter : waiters) {
    EXPECT_EQ(waiter.status, STATUS_WAIT_0);
    EXPECT_EQ(waiter.woke, static_cast<ULONGLONG>(milliseconds(2)));
  }
  EXPECT_EQ(later_wait, STATUS_WAIT_0) << "the event stays signalled after releasing its waiters";
  // The notification event is a finding here too. It is taken without a check, since the earlier
  // event test covers its count.
  platform().verifier().take("event.type");
}

TEST_F(KernelTest, HangNamesEveryBlockedThreadAndWhatItWaitsFor) {
  KEVENT never;
  // Goes to the scheduler directly to get the RunResult, whose outcome and report are what this
  // test examines. The name passed here is the one the report puts in quotes for the blocked
  // thread.
  sim::RunResult result = platform().scheduler().run("stuck test", [&] {
    KeInitializeEvent(&never, SynchronizationEvent, FALSE);
    KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
  });
  EXPECT_EQ(result.outcome, sim::RunOutcome::hang);
  EXPECT_NE(result.report.find("\"stuck test\""), std::string::npos) << result.report;
  EXPECT_NE(result.report.find("synchronization event"), std::string::npos) << result.report;
  EXPECT_NE(result.report.find("with no time-out"), std::string::npos) << result.report;
  // The text is made at the report from the waiting service's own frame, which is still there: the object and the
  // function that waits, on the thread's line.
  const std::size_t what = result.report.find("waiting for synchronization event at 0x");
  ASSERT_NE(what, std::string::npos) << result.report;
  // Cuts the text from the match to the end of its line, so that the searches below cannot match
  // words from another thread's line. Without a newline, substr stops at the end of the report.
  const std::string line = result.report.substr(what, result.report.find('\n', what) - what);
  const std::size_t in = line.find(" in ");
  ASSERT_NE(in, std::string::npos) << line;
  // The 4 is the length of " in ". Requiring a position beyond it means that at least one
  // character of a function name stands between " in " and the time-out text.
  EXPECT_GT(line.find(" with no time-out"), in + 4) << line;
}

// Values are in 100 ns units: 10000 is 1 ms and 156250 is 15.625 ms. The first release still
// returns 10000 because one request is outstanding; only the second brings back 156250.
TEST_F(KernelTest, TimerResolutionRequestsAreCountedAndReportTheResolutionInEffect) {
  std::vector<ULONG> results;
  run([&] {
    results.push_back(ExSetTimerResolution(10000, TRUE));
    results.push_back(ExSetTimerResolution(10000, TRUE));
    results.push_back(ExSetTimerResolution(10000, FALSE));
    results.push_back(ExSetTimerResolution(10000, FALSE));
  });
  EXPECT_EQ(results, (std::vector<ULONG>{10000, 10000, 10000, 156250}));
  EXPECT_EQ(platform().kernel().timer_resolution_requests(), 2);
  EXPECT_EQ(platform().kernel().timer_resolution_releases(), 2);
}

TEST_F(KernelTest, PoolBlocksAreTrackedWithTheirTags) {
  constexpr ULONG kTag = 0x784C5455;  // "UTLx"
  run([&] {
    void* block = ExAllocatePoolWithTag(NonPagedPoolNx, 83, kTag);
    ASSERT_NE(block, nullptr);
    // Only the driver's allocation is in the pool list, so the size goes from 1 to 0 with the
    // matching free.
    EXPECT_EQ(platform().kernel().pool().size(), 1u);
    ExFreePoolWithTag(block, kTag);
  });
  EXPECT_TRUE(platform().kernel().pool().empty());
}

// Two threads that print in turns, with delays: the interleaving is the scheduler's choice.
struct Chatter {
  int id;
};

// Steps 0, 1 and 3 end in a zero delay, which gives the other thread a chance to run without
// moving the clock. Step 2 delays 10 ticks (1 us), so step 3 prints a later time than the steps
// before it.
VOID NTAPI chatter_routine(PVOID context) {
  auto* chatter = static_cast<Chatter*>(context);
  for (int i = 0; i < 4; ++i) {
    // The cast makes the argument match %llu whichever integer type ULONGLONG is on the host.
    TracePrint(2, 0x4000, "thread %d step %d at %llu\n", chatter->id, i,
               static_cast<unsigned long long>(KeQueryInterruptTime()));
    LARGE_INTEGER interval = relative(i == 2 ? 10 : 0);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  }
}

// Builds a new platform for each call, so nothing carries over between runs and the returned debug
// text depends on the seed alone. Both threads are created before either is joined, which leaves
// the scheduler free to interleave them.
std::string run_chatter(std::uint64_t seed) {
  sim::PlatformOptions options;
  options.scheduler.explore = true;
  options.scheduler.seed = seed;
  options.scheduler.preempt_probability = 0.5;
  sim::Platform platform(options);
  Chatter first{1}, second{2};
  std::vector<PVOID> threads;
  platform.scheduler().run("main", [&] {
    for (Chatter* chatter : {&first, &second}) {
      HANDLE handle = nullptr;
      PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, testsupport::kernel_handle_attributes(), nullptr, nullptr,
                           chatter_routine, chatter);
      PVOID thread = nullptr;
      ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr);
      ZwClose(handle);
      threads.push_back(thread);
    }
    for (PVOID thread : threads) {
      KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
      ObfDereferenceObject(thread);
    }
  });
  return platform.debug_text();
}

TEST(KernelDeterminism, SameSeedGivesTheSameOutputByteForByte) {
  for (std::uint64_t seed : {1u, 7u, 12345u}) {
    // Two complete runs are compared, so both the order of the lines and the times printed in them
    // must agree.
    EXPECT_EQ(run_chatter(seed), run_chatter(seed)) << "seed " << seed;
  }
}

TEST(KernelDeterminism, SeedsChooseDifferentInterleavings) {
  std::set<std::string> outputs;
  // The set keeps one copy of equal outputs. The test asks for at least two different ones among
  // 16 seeds, not for a different one per seed, since two seeds may lead to the same order.
  for (std::uint64_t seed = 1; seed <= 16; ++seed) outputs.insert(run_chatter(seed));
  EXPECT_GT(outputs.size(), 1u) << *outputs.begin();
}

// The verifier's groundwork on kernel objects: each planted misuse is reported at the driver's call site.
class KernelVerifierTest : public testsupport::PlatformTest {};

// The free with the wrong tag leaves the block allocated, so the next free is the valid one and
// only the third counts as a double free. The last allocation stays behind as the leak of 8 bytes.
TEST_F(KernelVerifierTest, PoolMisuseIsReportedWithTheCallSite) {
  constexpr ULONG kTag = 0x784C5455;
  run([&] {
    void* block = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag);
    ExFreePoolWithTag(block, 0x67614D53);  // wrong tag: not freed
    ExFreePoolWithTag(block, kTag);
    ExFreePoolWithTag(block, kTag);                  // double free
    ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);  // never freed
  });
  // A leak can be known only once the run is over, so the teardown check is made here, before the
  // findings are taken.
  check_teardown();
  auto mismatch = platform().verifier().take("pool.tag_mismatch");
  ASSERT_EQ(mismatch.size(), 1u);
  EXPECT_NE(mismatch[0].message.find("\"UTLx\" freed with tag \"SMag\""), std::string::npos);
  // The calls are made inside the lambda given to run, whose function name is operator().
  EXPECT_EQ(mismatch[0].site.function, "operator()");
  EXPECT_EQ(platform().verifier().take("pool.double_free").size(), 1u);
  auto leaks = platform().verifier().take("pool.leak");
  ASSERT_EQ(leaks.size(), 1u);
  EXPECT_NE(leaks[0].message.find("8 bytes with tag \"UTLx\""), std::string::npos);
  platform().verifier().take("pool.outstanding_by_tag");
}

// One thread gives three separate findings: it never ends because nothing sets its event, its
// object reference is never dropped, and its handle is never closed.
TEST_F(KernelVerifierTest, ThreadLeftRunningAndReferencesKeptAreReported) {
  KEVENT never;
  run([&] {
    KeInitializeEvent(&never, SynchronizationEvent, FALSE);
    HANDLE handle = nullptr;
    // The lambda captures nothing, so it converts to a plain thread routine; the event reaches it
    // through the context argument.
    PsCreateSystemThread(
        &handle, THREAD_ALL_ACCESS, testsupport::kernel_handle_attributes(), nullptr, nullptr,
        [](PVOID event) NTAPI { KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr); }, &never);
    PVOID thread = nullptr;
    ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr);
  });
  check_teardown();
  EXPECT_EQ(platform().verifier().take("thread.still_running").size(), 1u);
  EXPECT_EQ(platform().verifier().take("thread.reference_leak").size(), 1u);
  EXPECT_EQ(platform().verifier().take("thread.handle_leak").size(), 1u);
}

// The wait has no time-out and nobody signals the event, so the test can end only because the
// service refuses the all-zero object with an error instead of blocking.
TEST_F(KernelVerifierTest, WaitOnAnEventThatWasNeverInitializedIsReported) {
  KEVENT zeroed{};
  NTSTATUS status = 0;
  run([&] { status = KeWaitForSingleObject(&zeroed, Executive, KernelMode, FALSE, nullptr); });
  EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
  auto findings = platform().verifier().take("wait.uninitialized_object");
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].site.function, "operator()");
}

// Real time: the same services on OS threads and the steady clock.
class RealTimeKernelTest : public testsupport::PlatformTest {
 protected:
  RealTimeKernelTest() : PlatformTest(sim::PlatformOptions{sim::SchedulerOptions{.mode = sim::TimeMode::real_time}}) {}
};

TEST_F(RealTimeKernelTest, ThreadsAndEventsWorkOnOsThreads) {
  WorkerState state;
  run([&] {
    KeInitializeEvent(&state.go, SynchronizationEvent, FALSE);
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, testsupport::kernel_handle_attributes(), nullptr,
                                   nullptr, worker_routine, &state),
              STATUS_SUCCESS);
    PVOID thread = nullptr;
    ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr);
    ZwClose(handle);
    // There is no delay before this signal. If the worker is not waiting yet, the synchronization
    // event stays signalled until the worker's wait consumes it, so either order works.
    KeSetEvent(&state.go, 0, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    ObfDereferenceObject(thread);
  });
  // Only a lower bound can be checked here, since an OS thread may wake later than its 3 ms (30000
  // ticks) but not earlier.
  EXPECT_GE(state.finished, state.started + static_cast<ULONGLONG>(milliseconds(3)));
}

}  // namespace
