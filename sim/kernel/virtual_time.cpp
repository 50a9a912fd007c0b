// Virtual time: every simulated thread is a fiber on the OS thread that runs the simulation, and exactly one of
// them runs at a time. A thread that blocks hands the processor to the next runnable one (the first in line, or
// one the seed picks); when none is runnable the clock jumps to the earliest deadline, and a run with no deadline
// left and its foreground thread still blocked is a hang.
#include <fmt/format.h>

#include <algorithm>

#include "sim/kernel/scheduler_core.h"

namespace sim {
namespace {

class VirtualTime final : public Scheduler::Core {
 public:
  explicit VirtualTime(SchedulerOptions options) : Core(std::move(options)), now(this->options.start_time) {}

  Ticks clock() const override { return now.load(); }

  void start(SimThread* thread) override {
    make_runnable(thread);
    // The core outlives every fiber that runs again.
    thread->fiber = std::make_unique<Fiber>(Fiber::kDefaultStackBytes, [this, thread]() -> Fiber* {
      set_current_thread(thread);
      thread->body();
      Lock lock(mutex);
      finish(thread);
      SimThread* next = next_to_run();
      lock.unlock();
      set_current_thread(next);
      return &context_of(next);
    });
  }

  void make_runnable(SimThread* thread) override {
    thread->state = ThreadState::runnable;
    thread->runnable_since = runnable_sequence++;
    runnable.push_back(thread);
  }

  void block(Lock& lock, SimThread* self) override { hand_over(lock, self); }

  void run_foreground(Lock& lock, SimThread*) override {
    controller = Fiber::for_this_thread();
    hand_over(lock, nullptr);
  }

  RunResult run_for(Ticks duration) override {
    Lock lock(mutex);
    limit = now.load() + duration;
    controller = Fiber::for_this_thread();
    hand_over(lock, nullptr);
    limit.reset();
    return result;
  }

  void step(Lock& lock, SimThread* self) override {
    if (self == nullptr) return;
    check_steps_without_blocking(lock, self);
    count_step(lock, self);
  }

  void preemption_point(Lock& lock, SimThread* self) override {
    step(lock, self);
    if (self == nullptr || runnable.empty()) return;
    if (options.explore) {
      if (rng() % 1'000'000 >= static_cast<std::uint64_t>(options.preempt_probability * 1'000'000)) return;
    } else if (!counting_choices() || !forced_switch()) {
      return;
    }
    make_runnable(self);
    hand_over(lock, self);
  }

  void stop(Lock& lock, SimThread* self, std::string reason) override {
    if (self != nullptr) {
      park(lock, self, std::move(reason));
    } else {
      mark_stopped(std::move(reason));
    }
  }

  void leave_stopped_run(Lock& lock, SimThread* self) override {
    // The controller never hands the processor back to a stopped run: this fiber is left as it is.
    lock.unlock();
    self->fiber->switch_to(*controller);
    lock.lock();
    self->cv.wait(lock, [] { return false; });
  }

  void release_threads() override {
    // A thread that has not ended is blocked (or was never run): its fiber is abandoned, never run again.
    for (auto& thread : threads) thread->fiber.reset();
  }

 private:
  // The bounds on steps: at one time, and in all. A step is taken at every platform call: the checks stay here,
  // what they report out of the way.
  void count_step(Lock& lock, SimThread* self) {
    ++steps;
    const Ticks time = now.load();
    if (time != still_since) {
      still_since = time;
      steps_still = 0;
    }
    const RunBounds& bounds = options.bounds;
    if (bounds.max_steps_at_one_time != 0 && ++steps_still > bounds.max_steps_at_one_time)
      spun_at_one_time(lock, self, time);
    if (bounds.max_steps != 0 && steps > bounds.max_steps) ran_without_end(lock, self);
  }
  void spun_at_one_time(Lock& lock, SimThread* self, Ticks time);
  void ran_without_end(Lock& lock, SimThread* self);

  SimThread* pick_runnable();
  // The thread to run next, advancing the clock while none is runnable; none (the controller) when the run is
  // over, with its result set.
  SimThread* next_to_run();
  // Runs the threads whose deadlines have come, or ends the run when none can: true when there is one to run.
  bool advance_clock();
  Fiber& context_of(SimThread* thread) { return thread != nullptr ? *thread->fiber : *controller; }
  // Hands the processor from the caller (a simulated thread, or the controller for none) to the next to run, and
  // returns when it is the caller's turn again.
  void hand_over(Lock& lock, SimThread* self) {
    SimThread* next = next_to_run();
    if (next == self) return;
    lock.unlock();
    context_of(self).switch_to(context_of(next));
    set_current_thread(self);
    lock.lock();
  }

  std::atomic<Ticks> now;
  std::vector<SimThread*> runnable;  // in the order threads became runnable
  std::uint64_t runnable_sequence = 0;
  // The controller's context: the OS thread that called run() or run_for().
  std::unique_ptr<Fiber> controller;
  std::optional<Ticks> limit;     // run_for's end
  Ticks still_since = 0;          // the time of the latest steps
  std::uint64_t steps_still = 0;  // steps taken since the clock last moved
};

void VirtualTime::spun_at_one_time(Lock& lock, SimThread* self, Ticks time) {
  park(lock, self,
       fmt::format("more than {} scheduler steps at t={} without the clock moving (\"{}\" spins: a wait that never "
                   "waits?)",
                   options.bounds.max_steps_at_one_time, time, self->name));
}

void VirtualTime::ran_without_end(Lock& lock, SimThread* self) {
  park(lock, self,
       fmt::format("more than {} scheduler steps at t={} (\"{}\" runs without end: a wait that never waits?)",
                   options.bounds.max_steps, now.load(), self->name));
}

SimThread* VirtualTime::pick_runnable() {
  if (runnable.empty()) return nullptr;
  std::size_t index = 0;
  if (options.explore && runnable.size() > 1) index = static_cast<std::size_t>(rng() % runnable.size());
  if (!options.explore && runnable.size() > 1 && counting_choices() && forced_switch()) index = 1;
  SimThread* next = runnable[index];
  runnable.erase(runnable.begin() + static_cast<std::ptrdiff_t>(index));
  return next;
}

SimThread* VirtualTime::next_to_run() {
  for (;;) {
    if (!stopped.empty()) {
      result = RunResult{RunOutcome::stopped, stopped + "\n" + describe_locked()};
      return nullptr;
    }
    if (SimThread* next = pick_runnable()) return next;
    if (foreground != nullptr && foreground->state == ThreadState::finished) {
      result = RunResult{RunOutcome::completed, {}};
      return nullptr;
    }
    if (!advance_clock()) return nullptr;
  }
}

bool VirtualTime::advance_clock() {
  std::optional<Ticks> earliest;
  for (const auto& thread : threads) {
    if (thread->state == ThreadState::blocked && thread->deadline) {
      earliest = earliest ? std::min(*earliest, *thread->deadline) : *thread->deadline;
    }
  }
  if (limit && (!earliest || *earliest > *limit)) {
    now = std::max(now.load(), *limit);
    result = RunResult{RunOutcome::time_limit, {}};
    return false;
  }
  if (!earliest) {
    if (foreground != nullptr) {
      result = RunResult{RunOutcome::hang, "every thread is blocked with no time-out:\n" + describe_locked()};
    } else {
      result = RunResult{RunOutcome::completed, {}};
    }
    return false;
  }
  if (options.bounds.max_time != 0 && *earliest > options.start_time + options.bounds.max_time) {
    halt(fmt::format("virtual time would pass its bound of {} s (the next deadline is t={}): a run without end",
                     static_cast<double>(options.bounds.max_time) / kTicksPerSecond, *earliest));
    return false;
  }
  now = std::max(now.load(), *earliest);
  for (const auto& thread : threads) {
    if (thread->state == ThreadState::blocked && thread->deadline && *thread->deadline <= now) {
      wake(thread.get(), kWaitTimedOut);
    }
  }
  return true;
}

}  // namespace

std::shared_ptr<Scheduler::Core> make_virtual_time(SchedulerOptions options) {
  return std::make_shared<VirtualTime>(std::move(options));
}

}  // namespace sim
