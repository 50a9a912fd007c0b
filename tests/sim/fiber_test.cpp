// Fibers, the contexts the virtual-time scheduler runs simulated threads on: switches in any order, bodies that end
// into the context they name, abandoned fibers that never run again, a guard page under every stack, and the
// sanitizers still seeing what happens on a fiber's stack.
#include "sim/kernel/fiber.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/host/process.h"
#include "sim/kernel/scheduler.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VY_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define VY_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VY_TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define VY_TEST_TSAN 1
#endif
#if defined(VY_TEST_ASAN) || defined(VY_TEST_TSAN)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

using sim::Fiber;

// Each frame keeps a buffer the compiler cannot drop, so the recursion uses the stack it says.
int use_stack(int depth) {
  volatile char buffer[1024];
  std::memset(const_cast<char*>(buffer), depth, sizeof buffer);
  return depth == 0 ? buffer[7] : use_stack(depth - 1) + buffer[depth % sizeof buffer];
}

#if defined(VY_TEST_ASAN)
// A write through a pointer whose object the callee cannot see: only AddressSanitizer's shadow tells its bounds.
[[gnu::noinline]] void poke(char* bytes, int index) {
  bytes[index] = 1;
}
#endif

// A death test's child writes its sanitizer report where the test reads it, whatever log the run asks for.
void report_to_stderr() {
#if defined(VY_TEST_ASAN) || defined(VY_TEST_TSAN)
  __sanitizer_set_report_path("stderr");
#endif
}

TEST(Fiber, SwitchesInAnyOrderAndEachBodyEndsIntoTheContextItNames) {
  auto main = Fiber::for_this_thread();
  std::vector<std::string> log;
  std::unique_ptr<Fiber> a, b;
  a = std::make_unique<Fiber>(Fiber::kDefaultStackBytes, [&]() -> Fiber* {
    log.push_back("a1");
    a->switch_to(*b);
    log.push_back("a2");
    return b.get();  // a ends; b goes on where it switched away
  });
  b = std::make_unique<Fiber>(Fiber::kDefaultStackBytes, [&]() -> Fiber* {
    log.push_back("b1");
    b->switch_to(*a);
    log.push_back("b2");
    return main.get();
  });
  EXPECT_FALSE(a->started());
  main->switch_to(*a);
  log.push_back("main");
  EXPECT_EQ(log, (std::vector<std::string>{"a1", "b1", "a2", "b2", "main"}));
  EXPECT_TRUE(a->ended());
  EXPECT_TRUE(b->ended());
}

TEST(Fiber, ManyFibersInTurnWithDeepFramesLeaveNothingBehind) {
  // Stacks come and go at the same addresses; a sanitizer build would report any shadow left by an earlier one.
  auto main = Fiber::for_this_thread();
  int total = 0;
  for (int round = 0; round < 200; ++round) {
    std::unique_ptr<Fiber> fiber;
    fiber = std::make_unique<Fiber>(Fiber::kDefaultStackBytes, [&]() -> Fiber* {
      total += use_stack(64) != 0 ? 1 : 0;
      return main.get();
    });
    main->switch_to(*fiber);
    ASSERT_TRUE(fiber->ended());
  }
  EXPECT_EQ(total, 200);
}

TEST(Fiber, AnAbandonedFiberNeverRunsAgainAndItsFramesAreNotUnwound) {
  struct Mark {
    bool* destroyed;
    ~Mark() { *destroyed = true; }
  };
  auto main = Fiber::for_this_thread();
  bool destroyed = false;
  bool resumed = false;
  std::unique_ptr<Fiber> fiber;
  fiber = std::make_unique<Fiber>(Fiber::kDefaultStackBytes, [&]() -> Fiber* {
    Mark mark{&destroyed};
    auto held = std::make_unique<std::vector<int>>(1000, 7);  // only this frame points to it: no leak is reported
    fiber->switch_to(*main);
    resumed = true;
    return main.get();
  });
  main->switch_to(*fiber);
  EXPECT_TRUE(fiber->started());
  EXPECT_FALSE(fiber->ended());
  fiber.reset();
  EXPECT_FALSE(destroyed);
  EXPECT_FALSE(resumed);
}

// In virtual time every simulated thread runs on one OS thread: what the platform keeps per thread must not leak
// from one to the other across a switch.
TEST(SchedulerThreadLocals, EachSimulatedThreadKeepsItsOwnAcrossSwitches) {
  sim::Scheduler scheduler;
  const int first_site = 1, second_site = 2;
  std::vector<const void*> seen;
  sim::RunResult result = scheduler.run("first", [&] {
    auto lock = scheduler.lock();
    sim::Scheduler::thread_locals().served_request_site = &first_site;
    scheduler.spawn(
        lock, "second",
        [&] {
          auto inner = scheduler.lock();
          EXPECT_EQ(sim::Scheduler::thread_locals().served_request_site, nullptr);
          sim::Scheduler::thread_locals().served_request_site = &second_site;
          scheduler.sleep(inner, 10, "a pause");
          seen.push_back(sim::Scheduler::thread_locals().served_request_site);
        },
        true);
    scheduler.sleep(lock, 5, "a pause");  // the second thread runs and sets its own
    seen.push_back(sim::Scheduler::thread_locals().served_request_site);
    scheduler.sleep(lock, 10, "a pause");
  });
  EXPECT_EQ(result.outcome, sim::RunOutcome::completed);
  EXPECT_EQ(seen, (std::vector<const void*>{&first_site, &second_site}));
  EXPECT_EQ(sim::Scheduler::thread_locals().served_request_site, nullptr);  // the controller's own
}

TEST(FiberDeathTest, AnOverflowingStackFaultsOnItsGuardPage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        report_to_stderr();
        auto main = Fiber::for_this_thread();
        std::unique_ptr<Fiber> fiber;
        fiber = std::make_unique<Fiber>(64 * 1024, [&]() -> Fiber* {
          use_stack(1000);  // about 1 MB of frames on a 64 KiB stack
          return main.get();
        });
        main->switch_to(*fiber);
      },
      "");
}

// The end of the mapping that holds `address`, from the process's own map.
std::uintptr_t mapping_end_holding(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return 0;
  unsigned long low = 0, high = 0;
  char line[512];
  std::uintptr_t found = 0;
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    if (std::sscanf(line, "%lx-%lx", &low, &high) == 2 && low <= at && at < high) found = high;
  }
  std::fclose(maps);
  return found;
}

// An overrun of a few pages, not only a runaway one, faults on the guard page: the test maps writable pages of its
// own right below the guard, so nothing but the guard stands between the overrun and memory it would overwrite.
TEST(FiberDeathTest, AnOverrunOfAFewPagesFaultsOnTheGuardPageAboveWritableMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        report_to_stderr();
        constexpr std::size_t kStack = 64 * 1024;
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        auto main = Fiber::for_this_thread();
        std::unique_ptr<Fiber> fiber;
        fiber = std::make_unique<Fiber>(kStack, [&]() -> Fiber* {
          volatile char here = 0;
          // The stack's mapping ends at its top; the guard page lies just below its kStack usable bytes.
          const std::uintptr_t guard = mapping_end_holding(const_cast<char*>(&here)) - kStack - page;
          void* below = ::mmap(reinterpret_cast<void*>(guard - 4 * page), 4 * page, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
          if (below != MAP_FAILED && reinterpret_cast<std::uintptr_t>(below) != guard - 4 * page) {
            ::munmap(below, 4 * page);  // an old kernel placed it elsewhere
          }
          use_stack(68);  // about 70 KiB of frames: through the guard page into the pages below by a few KiB
          return here == 0 ? main.get() : nullptr;
        });
        main->switch_to(*fiber);
      },
      "");
}

#if defined(VY_TEST_ASAN)
TEST(FiberDeathTest, AddressSanitizerReportsAnOverflowOfAFrameOnAFiber) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        report_to_stderr();
        auto main = Fiber::for_this_thread();
        std::unique_ptr<Fiber> fiber;
        fiber = std::make_unique<Fiber>(Fiber::kDefaultStackBytes, [&]() -> Fiber* {
          char buffer[8] = {};
          poke(buffer, 8);
          return buffer[0] == 0 ? main.get() : nullptr;
        });
        main->switch_to(*fiber);
      },
      "AddressSanitizer: stack-buffer-overflow");
}
#endif

#if defined(VY_TEST_TSAN)
// The race itself: a simulated thread and an OS thread write one variable with nothing ordering the writes. Run
// only as a child of the test below, which sets VY_TSAN_RACE_CHILD.
TEST(FiberRaceChild, ASimulatedThreadAndAnOsThreadRace) {
  if (std::getenv("VY_TSAN_RACE_CHILD") == nullptr) GTEST_SKIP() << "the child of FiberSanitizer's race test";
  report_to_stderr();
  // Apart, not side by side: ThreadSanitizer keeps four records of the last accesses per 8 bytes, and the racer's
  // spinning loads of `stage` in the same 8 bytes as `shared` could push its write out of them before the other
  // thread's write was checked, a race missed on a loaded machine.
  alignas(64) int shared = 0;
  alignas(64) std::atomic<int> stage{0};  // relaxed: orders nothing, so the two writes race
  std::thread other([&] {
    while (stage.load(std::memory_order_relaxed) == 0) {
    }
    shared = 2;
    stage.store(2, std::memory_order_relaxed);
  });
  sim::Scheduler scheduler;
  scheduler.run("racer", [&] {
    shared = 1;
    stage.store(1, std::memory_order_relaxed);
    while (stage.load(std::memory_order_relaxed) != 2) {
    }
  });
  other.join();
  std::abort();  // dies either way: the parent reads the report
}

// ThreadSanitizer does not promise to see every race, so the race runs in up to eight children, each a fresh
// process; the test passes at the first report and fails if none reports it.
TEST(FiberSanitizer, ThreadSanitizerReportsARaceBetweenASimulatedThreadAndAnOsThread) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string last;
  for (int attempt = 1; attempt <= 8; ++attempt) {
    sim::host::ProcessOptions options;
    options.work_dir = std::filesystem::temp_directory_path();
    options.time_limit = std::chrono::seconds(60);
    // Not one of the suite's shards: the child runs the one test it is given.
    const sim::host::ProcessOutput child = sim::host::run_process(
        {"/usr/bin/env", "-u", "GTEST_TOTAL_SHARDS", "-u", "GTEST_SHARD_INDEX", "VY_TSAN_RACE_CHILD=1",
         "TSAN_OPTIONS=halt_on_error=1", self, "--gtest_filter=FiberRaceChild.*"},
        options);
    if (child.err.find("ThreadSanitizer: data race") != std::string::npos) return;
    last = child.failure + "\n" + child.out + child.err;
  }
  FAIL() << "no child reported the race; the last one wrote:\n" << last;
}
#endif

}  // namespace
