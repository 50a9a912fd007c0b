// Real time: every simulated thread is an OS thread of its own, they run side by side, taking the platform lock in
// every service, the clock is the steady clock, and a wait really waits on the thread's condition variable.
#include <chrono>

#include "sim/kernel/scheduler_core.h"

namespace sim {
namespace {

class RealTime final : public Scheduler::Core, public std::enable_shared_from_this<RealTime> {
 public:
  explicit RealTime(SchedulerOptions options) : Core(std::move(options)) {}

  Ticks clock() const override {
    auto elapsed = std::chrono::steady_clock::now() - epoch;
    return options.start_time + std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100;
  }

  void start(SimThread* thread) override {
    // Each thread holds the core, so a thread left running when its scheduler goes still has it.
    thread->os_thread = std::thread([core = shared_from_this(), thread] {
      set_current_thread(thread);
      { Lock wait_for_spawner(core->mutex); }  // the body starts once its spawner has released the platform lock
      thread->body();
      Lock lock(core->mutex);
      core->finish(thread);
      core->controller_cv.notify_all();
    });
  }

  void make_runnable(SimThread* thread) override {
    thread->state = ThreadState::runnable;
    thread->cv.notify_one();
  }

  void block(Lock& lock, SimThread* self) override {
    if (self->deadline) {
      auto until = epoch + std::chrono::nanoseconds((*self->deadline - options.start_time) * 100);
      if (!self->cv.wait_until(lock, until, [&] { return self->woken; })) {
        wake(self, kWaitTimedOut);
      }
    } else {
      self->cv.wait(lock, [&] { return self->woken; });
    }
    // A thread left behind when its simulation was torn down never runs driver code again.
    self->cv.wait(lock, [&] { return !abandoned; });
  }

  void run_foreground(Lock& lock, SimThread* thread) override {
    controller_cv.wait(lock, [&] { return thread->state == ThreadState::finished || !stopped.empty(); });
    result = stopped.empty() ? RunResult{} : RunResult{RunOutcome::stopped, stopped};
  }

  RunResult run_for(Ticks duration) override {
    std::this_thread::sleep_for(std::chrono::nanoseconds(duration * 100));
    return {};
  }

  // Steps are not counted (the time is real), and the threads switch as the OS switches them.
  void step(Lock& lock, SimThread* self) override {
    if (self != nullptr) check_steps_without_blocking(lock, self);
  }
  void preemption_point(Lock& lock, SimThread* self) override { step(lock, self); }

  // The calling thread goes on: the run is marked stopped, and the controller sees it.
  void stop(Lock&, SimThread*, std::string reason) override { mark_stopped(std::move(reason)); }

  void leave_stopped_run(Lock& lock, SimThread* self) override {
    controller_cv.notify_all();
    self->cv.wait(lock, [] { return false; });
  }

  void release_threads() override {
    std::vector<std::thread> to_join;
    {
      std::lock_guard guard(mutex);
      for (auto& thread : threads) {
        if (!thread->os_thread.joinable()) continue;
        if (thread->state == ThreadState::finished) {
          to_join.push_back(std::move(thread->os_thread));
        } else {
          abandoned = true;
          thread->os_thread.detach();  // keeps the core alive through its own reference
        }
      }
    }
    for (auto& thread : to_join) thread.join();
  }

 private:
  const std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
  // The controller waits here for the foreground thread's end.
  std::condition_variable controller_cv;
  bool abandoned = false;
};

}  // namespace

std::shared_ptr<Scheduler::Core> make_real_time(SchedulerOptions options) {
  return std::make_shared<RealTime>(std::move(options));
}

}  // namespace sim
