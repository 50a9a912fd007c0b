// Inside the scheduler (scheduler.h): the simulated threads, the platform lock and the run's bounds, which both
// time modes share (scheduler.cpp), and what each mode does its own way, behind Scheduler::Core's hooks:
//   virtual time (virtual_time.cpp)  fibers on the OS thread that runs the simulation, a queue of runnable
//                                    threads, a clock that is a counter and jumps to the earliest deadline
//   real time (real_time.cpp)        an OS thread per simulated thread, condition variables, the steady clock
// Private to the scheduler's files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim/kernel/fiber.h"
#include "sim/kernel/scheduler.h"

namespace sim {

enum class ThreadState { runnable, blocked, finished };

class SimThread {
 public:
  SimThread(int id, std::string name, bool system)
      : id(id), name(std::move(name)), system(system), exited(this->name + " end", false, false) {}

  int id;
  std::string name;
  bool system;
  ThreadState state = ThreadState::runnable;
  std::vector<Waitable*> waiting_on;
  std::optional<Ticks> deadline;
  WaitReason waiting_for;
  bool woken = false;
  int wake_result = kWaitTimedOut;
  std::uint64_t steps_unblocked = 0;  // steps since it last blocked
  Waitable exited;
  std::function<void()> body;
  ThreadLocals locals;
  // Virtual time.
  std::unique_ptr<Fiber> fiber;
  std::uint64_t runnable_since = 0;
  // Real time.
  std::condition_variable cv;  // woken
  std::thread os_thread;
};

using Lock = Scheduler::Lock;
using detail::current_simulated_thread;

// The simulated thread that runs on this OS thread from now on (none: the controller). In virtual time every
// switch between fibers sets it.
inline void set_current_thread(SimThread* thread) {
  detail::current_simulated_thread = thread;
  detail::current_thread_locals = thread != nullptr ? &thread->locals : nullptr;
}

struct Scheduler::Core {
  explicit Core(SchedulerOptions options) : options(std::move(options)), rng(this->options.seed) {}
  virtual ~Core() = default;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // --- What each time mode does its own way ---

  virtual Ticks clock() const = 0;
  // A thread just made, with the platform lock held: it runs once the mode lets it.
  virtual void start(SimThread* thread) = 0;
  virtual void make_runnable(SimThread* thread) = 0;
  // Blocks the calling simulated thread until it is woken (or, in real time, its deadline passes).
  virtual void block(Lock& lock, SimThread* self) = 0;
  // The controller's side: until the foreground thread has ended (its result in `result`), or for a span.
  virtual void run_foreground(Lock& lock, SimThread* thread) = 0;
  virtual RunResult run_for(Ticks duration) = 0;
  // One step of a simulated thread (none: the controller, which takes no steps): stops the run there when a
  // bound is passed.
  virtual void step(Lock& lock, SimThread* self) = 0;
  // A step at a platform call, where the mode may switch to another runnable thread.
  virtual void preemption_point(Lock& lock, SimThread* self) = 0;
  // A service stops the run: the calling simulated thread (none: the controller) ends its part or goes on.
  virtual void stop(Lock& lock, SimThread* self, std::string reason) = 0;
  // The calling simulated thread, blocked for good in a stopped run, leaves it.
  virtual void leave_stopped_run(Lock& lock, SimThread* self) = 0;
  // The scheduler goes: what becomes of the threads that have not ended.
  virtual void release_threads() = 0;

  // --- Shared ---

  bool counting_choices() const { return options.count_choices || !options.forced_switches.empty(); }
  // Counts one choice point and says whether the run switches there.
  bool forced_switch();
  // The bound both modes keep: a thread that takes too many steps without blocking once stops the run.
  void check_steps_without_blocking(Lock& lock, SimThread* self) {
    if (options.bounds.max_steps_without_blocking != 0 &&
        ++self->steps_unblocked > options.bounds.max_steps_without_blocking) {
      ran_without_blocking(lock, self);
    }
  }
  void ran_without_blocking(Lock& lock, SimThread* self);
  // Marks the run stopped for good (once) and tells the stop observer.
  void mark_stopped(std::string reason);
  // Marks the run stopped and makes the reason the controller's result (the caller hands over to it).
  void halt(std::string reason);
  // The calling simulated thread ends its part in the run: it is left blocked for good, and the controller told.
  void park(Lock& lock, SimThread* self, std::string reason);
  void wake(SimThread* thread, int result);
  void unregister_waits(SimThread* thread);
  // A thread's body has returned: it is finished and whoever waits for its end is woken.
  void finish(SimThread* thread);
  std::string describe_locked() const;

  SchedulerOptions options;
  std::mt19937_64 rng;
  mutable std::mutex mutex;
  std::vector<std::unique_ptr<SimThread>> threads;
  std::uint64_t choices = 0;  // choice points met, for bounded preemption
  std::size_t next_forced = 0;

  SimThread* foreground = nullptr;
  RunResult result;
  // The run's bounds: steps taken, and why the run was stopped (empty while it runs).
  std::uint64_t steps = 0;
  std::string stopped;
  std::function<void(const std::string&)> stop_observer;
};

std::shared_ptr<Scheduler::Core> make_virtual_time(SchedulerOptions options);
std::shared_ptr<Scheduler::Core> make_real_time(SchedulerOptions options);

}  // namespace sim
