// The floating-point states the driver saves (KeSaveFloatingPointState) and restores, per thread: a driver may
// use the x87 or SSE registers only between the two, on one thread, the saves nested and undone in reverse order.
#pragma once

#include <optional>
#include <string>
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
  // The driver's instrumented functions entered and not yet left on the thread: entering returns how many were
  // active before (only the outermost entry without a saved state is a finding, not each function it calls).
  int enter_function(const SimThread* thread);
  void leave_function(const SimThread* thread);
  // Every state still saved is unbalanced: a finding at its save.
  void check_teardown(Verifier& verifier, Ticks now) const;

 private:
  std::vector<Saved> saved_;  // in the order saved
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
