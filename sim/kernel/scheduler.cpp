#include "sim/kernel/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "sim/kernel/fiber.h"

namespace sim {

enum class ThreadState { runnable, blocked, finished };

constexpr std::size_t kNotTimed = static_cast<std::size_t>(-1);

namespace {
// The simulated thread running on this OS thread. In virtual time every switch between fibers sets it.
thread_local SimThread* current_simulated_thread = nullptr;
// What the platform keeps for an OS thread outside every simulated thread.
thread_local ThreadLocals controller_locals;
}  // namespace

class SimThread {
 public:
  SimThread(int id, std::string name, bool system)
      : id(id), name(std::move(name)), system(system), exited(this->name + " end", false, false) {}

  int id;
  std::string name;
  bool system;
  ThreadState state = ThreadState::runnable;
  std::condition_variable cv;  // real time: woken
  std::vector<Waitable*> waiting_on;
  std::optional<Ticks> deadline;
  std::size_t timed_slot = kNotTimed;  // virtual time: its place in the core's deadline heap while it has a deadline
  WaitReason waiting_for;
  bool woken = false;
  int wake_result = kWaitTimedOut;
  std::uint64_t runnable_since = 0;
  std::uint64_t steps_unblocked = 0;  // steps since it last blocked
  Waitable exited;
  std::function<void()> body;
  ThreadLocals locals;
  std::unique_ptr<Fiber> fiber;  // virtual time
  std::thread os_thread;         // real time
};

struct Scheduler::Core {
  explicit Core(SchedulerOptions options) : options(options), rng(options.seed), now(options.start_time) {}

  SchedulerOptions options;
  std::mt19937_64 rng;
  mutable std::mutex mutex;
  std::atomic<Ticks> now;
  std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<SimThread>> threads;
  std::vector<SimThread*> runnable;  // virtual time, in the order threads became runnable
  // Virtual time: the blocked threads with a deadline, a binary min-heap by deadline and then by thread id, so the
  // threads due at one instant are woken in the order of their ids, as a walk over every thread would wake them.
  std::vector<SimThread*> timed;
  std::uint64_t runnable_sequence = 0;
  bool abandoned = false;
  std::uint64_t choices = 0;  // choice points met, for bounded preemption
  std::size_t next_forced = 0;

  bool counting_choices() const { return options.count_choices || !options.forced_switches.empty(); }

  // Counts one choice point and says whether the run switches there.
  bool forced_switch() {
    const std::uint64_t index = choices++;
    const auto& forced = options.forced_switches;
    while (next_forced < forced.size() && forced[next_forced] < index) ++next_forced;
    return next_forced < forced.size() && forced[next_forced] == index;
  }

  // The controller's side of a run: in virtual time the context of the OS thread that called run() or run_for(),
  // in real time that thread waiting for the foreground thread's end.
  std::unique_ptr<Fiber> controller;
  std::condition_variable controller_cv;
  SimThread* foreground = nullptr;
  std::optional<Ticks> limit;
  RunResult result;

  // The run's bounds: steps taken, and why the run was stopped (empty while it runs).
  std::uint64_t steps = 0;
  Ticks still_since = 0;          // the time of the latest steps
  std::uint64_t steps_still = 0;  // steps taken since the clock last moved
  std::string stopped;
  std::function<void(const std::string&)> stop_observer;

  // Marks the run stopped for good and makes the reason the controller's result (the caller hands over to it).
  void halt(std::string reason) {
    if (stopped.empty()) {
      stopped = std::move(reason);
      std::fprintf(stderr, "sim: the run was stopped: %s\n", stopped.c_str());
      if (stop_observer) stop_observer(stopped);
    }
    result = RunResult{RunOutcome::stopped, stopped + "\n" + describe_locked()};
  }

  // The calling simulated thread ends its part in the run: it is left blocked for good, and the controller told.
  void park(Lock& lock, SimThread* self, std::string reason) {
    self->state = ThreadState::blocked;
    self->waiting_for = "nothing: the run was stopped here";
    set_deadline(self, std::nullopt);
    halt(std::move(reason));
    if (virtual_time()) {
      // The controller never hands the processor back to a stopped run: this fiber is left as it is.
      lock.unlock();
      self->fiber->switch_to(*controller);
      lock.lock();
    }
    controller_cv.notify_all();
    self->cv.wait(lock, [] { return false; });
  }

  // One step of a simulated thread in virtual time: stops the run there when a bound is passed.
  void step(Lock& lock, SimThread* self) {
    if (self == nullptr) return;
    if (options.bounds.max_steps_without_blocking != 0 &&
        ++self->steps_unblocked > options.bounds.max_steps_without_blocking) {
      park(lock, self,
           fmt::format("\"{}\" took more than {} scheduler steps without blocking once (t={}): a wait that never "
                       "waits?",
                       self->name, options.bounds.max_steps_without_blocking, clock()));
    }
    if (!virtual_time()) return;
    ++steps;
    const Ticks time = now.load();
    if (time != still_since) {
      still_since = time;
      steps_still = 0;
    }
    if (options.bounds.max_steps_at_one_time != 0 && ++steps_still > options.bounds.max_steps_at_one_time) {
      park(lock, self,
           fmt::format("more than {} scheduler steps at t={} without the clock moving (\"{}\" spins: a wait that "
                       "never waits?)",
                       options.bounds.max_steps_at_one_time, time, self->name));
    }
    if (options.bounds.max_steps != 0 && steps > options.bounds.max_steps) {
      park(lock, self,
           fmt::format("more than {} scheduler steps at t={} (\"{}\" runs without end: a wait that never waits?)",
                       options.bounds.max_steps, now.load(), self->name));
    }
  }

  bool virtual_time() const { return options.mode == TimeMode::virtual_time; }

  Ticks real_now() const {
    auto elapsed = std::chrono::steady_clock::now() - epoch;
    return options.start_time + std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100;
  }

  Ticks clock() const { return virtual_time() ? now.load() : real_now(); }

  static bool due_before(const SimThread* a, const SimThread* b) {
    return *a->deadline != *b->deadline ? *a->deadline < *b->deadline : a->id < b->id;
  }

  void place(std::size_t slot, SimThread* thread) {
    timed[slot] = thread;
    thread->timed_slot = slot;
  }

  // Moves the thread at slot up or down the heap to where its deadline belongs.
  void settle(std::size_t slot) {
    SimThread* thread = timed[slot];
    while (slot > 0 && due_before(thread, timed[(slot - 1) / 2])) {
      place(slot, timed[(slot - 1) / 2]);
      slot = (slot - 1) / 2;
    }
    for (;;) {
      std::size_t child = 2 * slot + 1;
      if (child >= timed.size()) break;
      if (child + 1 < timed.size() && due_before(timed[child + 1], timed[child])) ++child;
      if (!due_before(timed[child], thread)) break;
      place(slot, timed[child]);
      slot = child;
    }
    place(slot, thread);
  }

  // Gives the thread its deadline (or none), keeping the deadline heap in step in virtual time.
  void set_deadline(SimThread* thread, std::optional<Ticks> deadline) {
    thread->deadline = deadline;
    if (!virtual_time()) return;
    if (thread->timed_slot != kNotTimed) {
      const std::size_t slot = thread->timed_slot;
      thread->timed_slot = kNotTimed;
      SimThread* last = timed.back();
      timed.pop_back();
      if (last != thread) {
        place(slot, last);
        settle(slot);
      }
    }
    if (deadline) {
      timed.push_back(thread);
      settle(timed.size() - 1);
    }
  }

  void make_runnable(SimThread* thread) {
    thread->state = ThreadState::runnable;
    if (virtual_time()) {
      thread->runnable_since = runnable_sequence++;
      runnable.push_back(thread);
    } else {
      thread->cv.notify_one();
    }
  }

  void unregister_waits(SimThread* thread) {
    for (Waitable* object : thread->waiting_on) {
      auto& waiters = object->waiters_;
      waiters.erase(std::remove(waiters.begin(), waiters.end(), thread), waiters.end());
    }
    thread->waiting_on.clear();
    set_deadline(thread, std::nullopt);
    thread->waiting_for = WaitReason();
  }

  void wake(SimThread* thread, int result) {
    thread->wake_result = result;
    thread->woken = true;
    unregister_waits(thread);
    make_runnable(thread);
  }

  // A thread whose body has returned: its exit object is signalled, releasing every thread that waits on it.
  void finish(SimThread* thread) {
    thread->state = ThreadState::finished;
    thread->body = nullptr;
    Waitable& exited = thread->exited;
    exited.signalled_ = true;
    while (!exited.waiters_.empty()) wake(exited.waiters_.front(), 0);
  }

  SimThread* pick_runnable() {
    if (runnable.empty()) return nullptr;
    std::size_t index = 0;
    if (options.explore && runnable.size() > 1) index = static_cast<std::size_t>(rng() % runnable.size());
    if (!options.explore && runnable.size() > 1 && counting_choices() && forced_switch()) index = 1;
    SimThread* next = runnable[index];
    runnable.erase(runnable.begin() + static_cast<std::ptrdiff_t>(index));
    return next;
  }

  std::string describe_locked() const {
    std::string text;
    for (const auto& thread : threads) {
      if (thread->state == ThreadState::finished) continue;
      std::string state = thread->state == ThreadState::runnable ? "runnable" : "blocked";
      text +=
          fmt::format("  thread {} \"{}\"{}: {}", thread->id, thread->name, thread->system ? " (system)" : "", state);
      if (thread->state == ThreadState::blocked) {
        const std::string what = thread->waiting_for.text();
        text += fmt::format(" waiting for {}", what.empty() ? "?" : what);
        if (thread->deadline) {
          text += fmt::format(" until t={}", *thread->deadline);
        } else {
          text += " with no time-out";
        }
      }
      text += "\n";
    }
    return text;
  }

  // Virtual time: the thread to run next, advancing the clock while none is runnable; none (the controller) when
  // the run is over, with its result set.
  SimThread* next_to_run() {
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
      const std::optional<Ticks> earliest = timed.empty() ? std::nullopt : timed.front()->deadline;
      if (limit && (!earliest || *earliest > *limit)) {
        now = std::max(now.load(), *limit);
        result = RunResult{RunOutcome::time_limit, {}};
        return nullptr;
      }
      if (!earliest) {
        if (foreground != nullptr) {
          result = RunResult{RunOutcome::hang, "every thread is blocked with no time-out:\n" + describe_locked()};
        } else {
          result = RunResult{RunOutcome::completed, {}};
        }
        return nullptr;
      }
      if (options.bounds.max_time != 0 && *earliest > options.start_time + options.bounds.max_time) {
        halt(fmt::format("virtual time would pass its bound of {} s (the next deadline is t={}): a run without end",
                         static_cast<double>(options.bounds.max_time) / kTicksPerSecond, *earliest));
        return nullptr;
      }
      now = std::max(now.load(), *earliest);
      while (!timed.empty() && *timed.front()->deadline <= now) wake(timed.front(), kWaitTimedOut);
    }
  }

  Fiber& context_of(SimThread* thread) { return thread != nullptr ? *thread->fiber : *controller; }

  // Virtual time: hands the processor from the caller (a simulated thread, or the controller for none) to the next
  // to run, and returns when it is the caller's turn again.
  void hand_over(Lock& lock, SimThread* self) {
    SimThread* next = next_to_run();
    if (next == self) return;
    lock.unlock();
    context_of(self).switch_to(context_of(next));
    current_simulated_thread = self;
    lock.lock();
  }

  // Blocks the calling simulated thread until it is woken (or, in real time, its deadline passes).
  void block(Lock& lock, SimThread* self) {
    self->state = ThreadState::blocked;
    self->steps_unblocked = 0;
    if (virtual_time()) {
      hand_over(lock, self);
      return;
    }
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
};

Scheduler::Scheduler(SchedulerOptions options) : core_(std::make_shared<Core>(options)) {}

Scheduler::~Scheduler() {
  if (core_->virtual_time()) {
    // A thread that has not ended is blocked (or was never run): its fiber is abandoned, never run again.
    for (auto& thread : core_->threads) thread->fiber.reset();
    return;
  }
  std::vector<std::thread> to_join;
  {
    std::lock_guard guard(core_->mutex);
    for (auto& thread : core_->threads) {
      if (!thread->os_thread.joinable()) continue;
      if (thread->state == ThreadState::finished) {
        to_join.push_back(std::move(thread->os_thread));
      } else {
        core_->abandoned = true;
        thread->os_thread.detach();  // keeps the core alive through its own reference
      }
    }
  }
  for (auto& thread : to_join) thread.join();
}

TimeMode Scheduler::mode() const {
  return core_->options.mode;
}
const SchedulerOptions& Scheduler::options() const {
  return core_->options;
}
Ticks Scheduler::now() const {
  return core_->clock();
}
Scheduler::Lock Scheduler::lock() {
  return Lock(core_->mutex);
}

SimThread* Scheduler::current_thread() {
  return current_simulated_thread;
}
bool Scheduler::on_simulated_thread() const {
  return current_simulated_thread != nullptr;
}
ThreadLocals& Scheduler::thread_locals() {
  return current_simulated_thread != nullptr ? current_simulated_thread->locals : controller_locals;
}

SimThread* Scheduler::spawn(Lock&, std::string name, std::function<void()> body, bool system) {
  auto core = core_;
  auto owned = std::make_unique<SimThread>(static_cast<int>(core->threads.size()) + 1, std::move(name), system);
  SimThread* thread = owned.get();
  thread->body = std::move(body);
  core->threads.push_back(std::move(owned));
  if (core->virtual_time()) {
    thread->runnable_since = core->runnable_sequence++;
    core->runnable.push_back(thread);
    Core* raw = core.get();  // the core outlives every fiber that runs again
    thread->fiber = std::make_unique<Fiber>(Fiber::kDefaultStackBytes, [raw, thread]() -> Fiber* {
      current_simulated_thread = thread;
      thread->body();
      Lock lock(raw->mutex);
      raw->finish(thread);
      SimThread* next = raw->next_to_run();
      lock.unlock();
      current_simulated_thread = next;
      return &raw->context_of(next);
    });
    return thread;
  }
  thread->os_thread = std::thread([core, thread] {
    current_simulated_thread = thread;
    { Lock wait_for_spawner(core->mutex); }  // the body starts once its spawner has released the platform lock
    thread->body();
    Lock lock(core->mutex);
    core->finish(thread);
    core->controller_cv.notify_all();
  });
  return thread;
}

RunResult Scheduler::run(std::string name, std::function<void()> body) {
  auto core = core_;
  Lock lock(core->mutex);
  SimThread* thread = spawn(lock, std::move(name), std::move(body), false);
  core->foreground = thread;
  if (core->virtual_time()) {
    core->controller = Fiber::for_this_thread();
    core->hand_over(lock, nullptr);
  } else {
    core->controller_cv.wait(lock, [&] { return thread->state == ThreadState::finished || !core->stopped.empty(); });
    core->result = core->stopped.empty() ? RunResult{} : RunResult{RunOutcome::stopped, core->stopped};
  }
  core->foreground = nullptr;
  return core->result;
}

RunResult Scheduler::run_for(Ticks duration) {
  auto core = core_;
  if (!core->virtual_time()) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(duration * 100));
    return {};
  }
  Lock lock(core->mutex);
  core->limit = core->now.load() + duration;
  core->controller = Fiber::for_this_thread();
  core->hand_over(lock, nullptr);
  core->limit.reset();
  return core->result;
}

int Scheduler::wait(Lock& lock, std::span<Waitable* const> objects, std::optional<Ticks> timeout, WaitReason what) {
  auto& core = *core_;
  core.step(lock, current_simulated_thread);
  for (std::size_t index = 0; index < objects.size(); ++index) {
    Waitable* object = objects[index];
    if (object->signalled_) {
      if (object->auto_reset_) object->signalled_ = false;
      return static_cast<int>(index);
    }
  }
  if (timeout && *timeout <= 0) return kWaitTimedOut;
  SimThread* self = current_simulated_thread;
  self->woken = false;
  self->wake_result = kWaitTimedOut;
  self->waiting_on.assign(objects.begin(), objects.end());
  for (Waitable* object : objects) object->waiters_.push_back(self);
  core.set_deadline(self, timeout ? std::optional<Ticks>(core.clock() + *timeout) : std::nullopt);
  self->waiting_for = std::move(what);
  core.block(lock, self);
  return self->wake_result;
}

void Scheduler::sleep(Lock& lock, Ticks duration, WaitReason what) {
  if (duration <= 0) {
    preemption_point(lock);
    return;
  }
  wait(lock, {}, duration, std::move(what));
}

void Scheduler::signal(Lock&, Waitable& object) {
  object.signalled_ = true;
  while (object.signalled_ && !object.waiters_.empty()) {
    SimThread* waiter = object.waiters_.front();
    auto position = std::find(waiter->waiting_on.begin(), waiter->waiting_on.end(), &object);
    int index = static_cast<int>(position - waiter->waiting_on.begin());
    core_->wake(waiter, index);
    if (object.auto_reset_) object.signalled_ = false;
  }
}

void Scheduler::preemption_point(Lock& lock) {
  auto& core = *core_;
  SimThread* self = current_simulated_thread;
  core.step(lock, self);
  if (!core.virtual_time() || self == nullptr || core.runnable.empty()) return;
  if (core.options.explore) {
    if (core.rng() % 1'000'000 >= static_cast<std::uint64_t>(core.options.preempt_probability * 1'000'000)) return;
  } else if (!core.counting_choices() || !core.forced_switch()) {
    return;
  }
  core.make_runnable(self);
  core.hand_over(lock, self);
}

void Scheduler::stop(Lock& lock, std::string reason) {
  auto& core = *core_;
  SimThread* self = current_simulated_thread;
  if (self != nullptr && core.virtual_time()) {
    core.park(lock, self, std::move(reason));
  } else if (core.stopped.empty()) {
    core.stopped = std::move(reason);
    std::fprintf(stderr, "sim: the run was stopped: %s\n", core.stopped.c_str());
    if (core.stop_observer) core.stop_observer(core.stopped);
  }
}

std::string Scheduler::stop_reason() const {
  return core_->stopped;
}

void Scheduler::set_stop_observer(std::function<void(const std::string&)> observer) {
  core_->stop_observer = std::move(observer);
}

std::uint64_t Scheduler::steps() const {
  return core_->steps;
}

std::uint64_t Scheduler::choice_points() const {
  std::lock_guard guard(core_->mutex);
  return core_->choices;
}

Waitable& Scheduler::exit_object(SimThread& thread) {
  return thread.exited;
}
bool Scheduler::finished(const SimThread& thread) const {
  return thread.state == ThreadState::finished;
}
std::string Scheduler::thread_name(const SimThread& thread) const {
  return thread.name;
}

std::vector<std::string> Scheduler::live_threads(bool system_only) const {
  std::vector<std::string> names;
  for (const auto& thread : core_->threads) {
    if (thread->state != ThreadState::finished && (!system_only || thread->system)) names.push_back(thread->name);
  }
  return names;
}

std::string Scheduler::describe() const {
  return core_->describe_locked();
}

}  // namespace sim
