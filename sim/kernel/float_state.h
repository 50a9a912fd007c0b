// The floating-point states the driver saves (KeSaveFloatingPointState) and restores, per thread: a driver may
// use the x87 or SSE registers only between the two, on one thread, the saves nested and undone in reverse order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "sim/kernel/scheduler.h"
#include "sim/verifier/verifier.h"

namespace sim {

class FloatStates {
 public:
  struct Saved {
    PKFLOATING_SAVE record = nullptr;
    const SimThread* thread = nullptr;
    CallSite saved_at;
  };

  // Each returns the finding's rule and message when the call breaks the rules; the call is then not recorded.
  struct Refusal {
    std::string rule;
    std::string message;
  };
  std::optional<Refusal> save(PKFLOATING_SAVE record, const SimThread* thread, const CallSite& site);
  std::optional<Refusal> restore(PKFLOATING_SAVE record, const SimThread* thread);

  // Whether the thread holds a saved state now.
  bool held_by(const SimThread* thread) const;
  // Every state still saved is unbalanced: a finding at its save.
  void check_teardown(Verifier& verifier, Ticks now) const;

 private:
  std::vector<Saved> saved_;  // in the order saved
};

}  // namespace sim
