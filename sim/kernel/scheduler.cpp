#include "sim/kernel/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "sim/kernel/scheduler_core.h"

namespace sim {

namespace detail {

constinit thread_local SimThread* current_simulated_thread = nullptr;
constinit thread_local ThreadLocals* current_thread_locals = nullptr;

ThreadLocals& controller_locals() {
  thread_local ThreadLocals locals;
  return locals;
}

}  // namespace detail

// --- What both time modes share -----------------------------------------------------------------------------

bool Scheduler::Core::forced_switch() {
  const std::uint64_t index = choices++;
  const auto& forced = options.forced_switches;
  while (next_forced < forced.size() && forced[next_forced] < index) ++next_forced;
  return next_forced < forced.size() && forced[next_forced] == index;
}

void Scheduler::Core::ran_without_blocking(Lock& lock, SimThread* self) {
  park(lock, self,
       fmt::format("\"{}\" took more than {} scheduler steps without blocking once (t={}): a wait that never waits?",
                   self->name, options.bounds.max_steps_without_blocking, clock()));
}

void Scheduler::Core::mark_stopped(std::string reason) {
  if (!stopped.empty()) return;
  stopped = std::move(reason);
  std::fprintf(stderr, "sim: the run was stopped: %s\n", stopped.c_str());
  if (stop_observer) stop_observer(stopped);
}

void Scheduler::Core::halt(std::string reason) {
  mark_stopped(std::move(reason));
  result = RunResult{RunOutcome::stopped, stopped + "\n" + describe_locked()};
}

void Scheduler::Core::park(Lock& lock, SimThread* self, std::string reason) {
  self->state = ThreadState::blocked;
  self->waiting_for = "nothing: the run was stopped here";
  self->deadline.reset();
  halt(std::move(reason));
  leave_stopped_run(lock, self);
}

void Scheduler::Core::unregister_waits(SimThread* thread) {
  for (Waitable* object : thread->waiting_on) {
    auto& waiters = object->waiters_;
    waiters.erase(std::remove(waiters.begin(), waiters.end(), thread), waiters.end());
  }
  thread->waiting_on.clear();
  thread->deadline.reset();
  thread->waiting_for = WaitReason();
}

void Scheduler::Core::wake(SimThread* thread, int result) {
  thread->wake_result = result;
  thread->woken = true;
  unregister_waits(thread);
  make_runnable(thread);
}

void Scheduler::Core::finish(SimThread* thread) {
  thread->state = ThreadState::finished;
  thread->body = nullptr;
  Waitable& exited = thread->exited;
  exited.signalled_ = true;
  while (!exited.waiters_.empty()) wake(exited.waiters_.front(), 0);
}

std::string Scheduler::Core::describe_locked() const {
  std::string text;
  for (const auto& thread : threads) {
    if (thread->state == ThreadState::finished) continue;
    std::string state = thread->state == ThreadState::runnable ? "runnable" : "blocked";
    text += fmt::format("  thread {} \"{}\"{}: {}", thread->id, thread->name, thread->system ? " (system)" : "", state);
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

// --- The scheduler ------------------------------------------------------------------------------------------

Scheduler::Scheduler(SchedulerOptions options)
    : core_(options.mode == TimeMode::virtual_time ? make_virtual_time(std::move(options))
                                                   : make_real_time(std::move(options))) {}

Scheduler::~Scheduler() {
  core_->release_threads();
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

SimThread* Scheduler::spawn(Lock&, std::string name, std::function<void()> body, bool system) {
  auto owned = std::make_unique<SimThread>(static_cast<int>(core_->threads.size()) + 1, std::move(name), system);
  SimThread* thread = owned.get();
  thread->body = std::move(body);
  core_->threads.push_back(std::move(owned));
  core_->start(thread);
  return thread;
}

RunResult Scheduler::run(std::string name, std::function<void()> body) {
  auto core = core_;
  Lock lock(core->mutex);
  SimThread* thread = spawn(lock, std::move(name), std::move(body), false);
  core->foreground = thread;
  core->run_foreground(lock, thread);
  core->foreground = nullptr;
  return core->result;
}

RunResult Scheduler::run_for(Ticks duration) {
  auto core = core_;
  return core->run_for(duration);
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
  self->deadline = timeout ? std::optional<Ticks>(core.clock() + *timeout) : std::nullopt;
  self->waiting_for = std::move(what);
  self->state = ThreadState::blocked;
  self->steps_unblocked = 0;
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
  core_->preemption_point(lock, current_simulated_thread);
}

void Scheduler::stop(Lock& lock, std::string reason) {
  core_->stop(lock, current_simulated_thread, std::move(reason));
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
