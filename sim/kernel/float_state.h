// The floating-point states the driver saves (KeSaveFloatingPointState) and restores, per thread: a driver may
// use the x87 or SSE registers only between the two, on one thread, the saves nested and undone in reverse order.
// The record guards itself (any thread may call, with or without the platform lock): the driver's floating-point
// functions enter and leave it several times a reading, so the guard is a flag held for a few instructions, not
// the platform lock.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/kernel.h"
#include "sim/kernel/scheduler.h"
#include "sim/verifier/call_site_lookup.h"
#include "sim/verifier/verifier.h"

namespace sim {

class FloatStates {
 public:
  struct Saved {
    PKFLOATING_SAVE record = nullptr;
    const SimThread* thread = nullptr;
    PLATFORM_SITE saved_at;  // its texts live as long as the program
  };

  // Each returns the finding's rule and message when the call breaks the rules; the call is then not recorded.
  struct Refusal {
    std::string rule;
    std::string message;
  };
  std::optional<Refusal> save(PKFLOATING_SAVE record, const SimThread* thread, const PLATFORM_SITE& site);
  std::optional<Refusal> restore(PKFLOATING_SAVE record, const SimThread* thread);

  // Whether the thread holds a saved state now.
  bool held_by(const SimThread* thread) const;
  // Whether a finding for floating-point work in this function is still to be made: one per function.
  bool first_unsaved_use(const void* function);
  // The driver's instrumented functions entered and not yet left on the thread. Entering says whether this is the
  // thread's outermost one and the thread holds no saved state: only such an entry may be a finding, not each
  // function it calls.
  bool enter_function_unsaved(const SimThread* thread);
  void leave_function(const SimThread* thread);
  // Every state still saved is unbalanced: a finding at its save.
  void check_teardown(Verifier& verifier, Ticks now) const;

 private:
  class Guard {
   public:
    explicit Guard(std::atomic_flag& busy) : busy_(busy) {
      while (busy_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    ~Guard() { busy_.clear(std::memory_order_release); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    std::atomic_flag& busy_;
  };
  bool held_by_locked(const SimThread* thread) const;
  int enter_function_locked(const SimThread* thread);  // how many were active before

  mutable std::atomic_flag busy_;  // set while one thread reads or changes the lists below
  std::vector<Saved> saved_;       // in the order saved
  std::vector<const void*> unsaved_reported_;
  std::vector<std::pair<const SimThread*, int>> active_;  // per thread, threads with none left out
};

// For tests and tools that call the driver's floating-point functions directly, as the driver's own callers
// do: holds a saved floating-point state on the current simulated thread for its lifetime.
class SavedFloatState {
 public:
  SavedFloatState() : status_(KeSaveFloatingPointState(&save_)) {}
  ~SavedFloatState() {
    if (NT_SUCCESS(status_)) KeRestoreFloatingPointState(&save_);
  }
  SavedFloatState(const SavedFloatState&) = delete;
  SavedFloatState& operator=(const SavedFloatState&) = delete;
  NTSTATUS status() const { return status_; }

 private:
  KFLOATING_SAVE save_;
  NTSTATUS status_;
};

}  // namespace sim
