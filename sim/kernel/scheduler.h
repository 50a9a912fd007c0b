// Threads and time of the simulated kernel, in one of two modes behind one interface.
//
// Virtual time: one simulated thread runs at a time; the clock is a counter that jumps to the earliest deadline
// when every thread is blocked. Each simulated thread is a fiber (sim/kernel/fiber.h) on the OS thread that runs the
// simulation: a hand-over is a switch of stacks, never a wake-up of another OS thread. Runs are deterministic: the
// same options give the same interleaving. With exploration on, a seed picks among runnable threads at every
// blocking point and may switch threads at platform calls. Every thread blocked with no deadline while a run is
// still going is a hang.
//
// Real time: simulated threads are plain OS threads running side by side, the clock is the steady clock, and
// waits really wait.
//
// All state is guarded by one platform lock. Simulated threads take it in every platform service and give it up
// only while they are blocked; the scheduler's operations are called with it held.
//
// State that belongs to one simulated thread lives in its ThreadLocals, never in thread_local variables: in virtual
// time every simulated thread runs on the same OS thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/run_bounds.h"
#include "sim/time.h"

namespace sim {

enum class TimeMode { virtual_time, real_time };

struct SchedulerOptions {
  TimeMode mode = TimeMode::virtual_time;
  bool explore = false;  // let the seed choose among runnable threads
  std::uint64_t seed = 0;
  double preempt_probability = 0.0;  // with explore: chance of a switch at each platform call
  // Bounded preemption (without explore): the run is FIFO except at the choice points listed here, numbered from 0
  // in the order the run meets them. A choice point is a platform call made while another thread is runnable (the
  // switch: the caller yields to it) or a dispatch with several threads runnable (the switch: the second in line
  // runs first). Listing k of them forces k switches; a run with none counts its choice points.
  std::vector<std::uint64_t> forced_switches{};
  bool count_choices = false;  // count choice points (implied by forced_switches)
  Ticks start_time = 0;        // interrupt time when the simulation starts
  // Virtual time: the run stops, with its reason, once it passes one of these (time and steps only).
  RunBounds bounds = RunBounds::process_default();
};

class SimThread;

// Something a thread can wait for: an event, a lock, a thread's end.
class Waitable {
 public:
  Waitable(std::string name, bool auto_reset, bool signalled)
      : name_(std::move(name)), auto_reset_(auto_reset), signalled_(signalled) {}
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;

  const std::string& name() const { return name_; }
  void rename(std::string name) { name_ = std::move(name); }
  bool signalled() const { return signalled_; }
  bool auto_reset() const { return auto_reset_; }
  void reset() { signalled_ = false; }
  void reinitialize(bool auto_reset, bool signalled) {
    auto_reset_ = auto_reset;
    signalled_ = signalled;
  }
  bool has_waiters() const { return !waiters_.empty(); }

 private:
  friend class Scheduler;
  std::string name_;
  bool auto_reset_;
  bool signalled_;
  std::vector<SimThread*> waiters_;
};

// What a blocked thread waits for, as a hang report says it. A wait is described for every wait and reported
// almost never, so the text can be made only when a report asks for it: lazy() takes a callable that makes it,
// which must live as long as the wait (a local of the waiting service does).
class WaitReason {
 public:
  WaitReason() = default;
  WaitReason(std::string text) : text_(std::move(text)) {}  // NOLINT: a ready-made text converts
  WaitReason(const char* text) : literal_(text) {}          // NOLINT
  template <class Describe>
  static WaitReason lazy(const Describe& describe) {
    WaitReason reason;
    reason.context_ = &describe;
    reason.make_ = [](const void* context) -> std::string { return (*static_cast<const Describe*>(context))(); };
    return reason;
  }
  std::string text() const {
    if (make_ != nullptr) return make_(context_);
    return literal_ != nullptr ? std::string(literal_) : text_;
  }

 private:
  std::string text_;
  const char* literal_ = nullptr;
  const void* context_ = nullptr;
  std::string (*make_)(const void*) = nullptr;
};

// What the platform keeps for each simulated thread (and, outside every simulated thread, for each OS thread).
struct ThreadLocals {
  const void* served_request_site = nullptr;  // the driver's site of the request being served (sim/platform.cpp)
  const void* call_site_override = nullptr;   // a call site given by hand (sim/verifier/call_site_lookup.cpp)
  // A wait's objects and their names, kept from wait to wait: a polling driver waits for every reading.
  std::vector<Waitable*> wait_objects;
  std::vector<const std::string*> wait_names;
};

// stopped: the run passed one of its bounds (or a service stopped it); nothing runs again on this scheduler.
enum class RunOutcome { completed, hang, time_limit, stopped };

struct RunResult {
  RunOutcome outcome = RunOutcome::completed;
  std::string report;  // for a hang: every thread and what it waits for
};

constexpr int kWaitTimedOut = -1;

class Scheduler {
 public:
  using Lock = std::unique_lock<std::mutex>;

  explicit Scheduler(SchedulerOptions options = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  TimeMode mode() const;
  const SchedulerOptions& options() const;
  Ticks now() const;
  Lock lock();

  // Controller side: called from outside every simulated thread.
  // Runs body on a new simulated thread until it returns and no thread is left runnable at that time.
  RunResult run(std::string name, std::function<void()> body);
  // Lets the simulation run for a span of time with no foreground thread.
  RunResult run_for(Ticks duration);

  // Simulated-thread side: the caller holds the platform lock.
  SimThread* spawn(Lock& lock, std::string name, std::function<void()> body, bool system);
  // Blocks until one of the objects is signalled (the lowest index wins when several are) or the relative
  // timeout passes. Returns the index, or kWaitTimedOut. An auto-reset object is consumed by the wait.
  int wait(Lock& lock, std::span<Waitable* const> objects, std::optional<Ticks> timeout, WaitReason what);
  void sleep(Lock& lock, Ticks duration, WaitReason what);
  void signal(Lock& lock, Waitable& object);
  // A place where an exploring scheduler may switch to another runnable thread.
  void preemption_point(Lock& lock);
  // Ends the run for good with a reason (a bound passed): the controller gets RunOutcome::stopped, and the
  // calling simulated thread never runs again. Called from the controller, it only marks the scheduler stopped.
  void stop(Lock& lock, std::string reason);
  // Why the run was stopped; empty while it was not.
  std::string stop_reason() const;
  // Called once, with the platform lock held, when the run is stopped (the platform records a finding).
  void set_stop_observer(std::function<void(const std::string&)> observer);
  // Scheduler steps taken so far.
  std::uint64_t steps() const;

  // The simulated thread the caller runs on, or none for the controller.
  static SimThread* current_thread();
  // The calling simulated thread's own state (the OS thread's, outside every simulated thread).
  static ThreadLocals& thread_locals();
  bool on_simulated_thread() const;
  Waitable& exit_object(SimThread& thread);
  bool finished(const SimThread& thread) const;
  std::string thread_name(const SimThread& thread) const;
  // Threads that have not ended, with what each waits for.
  std::vector<std::string> live_threads(bool system_only) const;
  std::string describe() const;
  // Choice points met so far (counted when forced_switches is set or count_choices is on).
  std::uint64_t choice_points() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace sim
