/*
 * Keeps three lists behind one spin flag: the saved states in the order they were made, the
 * functions already named in a finding, and a count of entered functions for each thread. A save
 * appends, and a restore removes only the calling thread's own latest entry, so saves nest within
 * a thread while those of different threads may interleave. Function entry weighs the count
 * against the saved states, and teardown reports what is left.
 */
#include "sim/kernel/float_state.h"

#include <fmt/format.h>

#include <algorithm>

namespace sim {

std::optional<FloatStates::Refusal> FloatStates::save(PKFLOATING_SAVE record, const SimThread* thread,
                                                      const PLATFORM_SITE& site) {
  Guard guard(busy_);
  for (const Saved& saved : saved_) {
    // The address identifies a record whichever thread saved it. Refusing a second save into it
    // keeps addresses unique in the list, so restore's search by address has one possible match.
    if (saved.record == record) {
      return Refusal{"float.save_twice",
                     fmt::format("KeSaveFloatingPointState into a record that holds a state saved at {}",
                                 CallSite::from(saved.saved_at).to_string())};
    }
  }
  saved_.push_back(Saved{record, thread, site});
  return std::nullopt;
}

std::optional<FloatStates::Refusal> FloatStates::restore(PKFLOATING_SAVE record, const SimThread* thread) {
  Guard guard(busy_);
  auto found = std::find_if(saved_.begin(), saved_.end(), [&](const Saved& saved) { return saved.record == record; });
  if (found == saved_.end()) {
    return Refusal{"float.unbalanced", "KeRestoreFloatingPointState of a record that holds no saved state"};
  }
  if (found->thread != thread) {
    return Refusal{"float.cross_thread",
                   fmt::format("KeRestoreFloatingPointState on another thread than the save at {}",
                               CallSite::from(found->saved_at).to_string())};
  }
  // The thread's latest save is the one to undo first.
  auto latest =
      std::find_if(saved_.rbegin(), saved_.rend(), [&](const Saved& saved) { return saved.thread == thread; });
  // Addresses are compared because one iterator runs forward and the other backward. If a thread
  // saves A and then B, restoring A finds B as the latest and is refused; B and then A passes.
  if (&*latest != &*found) {
    return Refusal{
        "float.unbalanced",
        fmt::format("KeRestoreFloatingPointState of the state saved at {} while a later save at {} is "
                    "still in force",
                    CallSite::from(found->saved_at).to_string(), CallSite::from(latest->saved_at).to_string())};
  }
  saved_.erase(found);
  return std::nullopt;
}

bool FloatStates::held_by(const SimThread* thread) const {
  Guard guard(busy_);
  return held_by_locked(thread);
}

bool FloatStates::held_by_locked(const SimThread* thread) const {
  return std::any_of(saved_.begin(), saved_.end(), [&](const Saved& saved) { return saved.thread == thread; });
}

bool FloatStates::first_unsaved_use(const void* function) {
  Guard guard(busy_);
  if (std::find(unsaved_reported_.begin(), unsaved_reported_.end(), function) != unsaved_reported_.end()) {
    return false;
  }
  unsaved_reported_.push_back(function);
  return true;
}

bool FloatStates::enter_function_unsaved(const SimThread* thread) {
  Guard guard(busy_);
  // The count comes first in the condition because it must rise even when the thread holds a
  // state; otherwise the matching leave_function would take off an entry that was not counted.
  return enter_function_locked(thread) == 0 && !held_by_locked(thread);
}

int FloatStates::enter_function_locked(const SimThread* thread) {
  for (auto& [owner, count] : active_) {
    if (owner == thread) return count++;
  }
  active_.emplace_back(thread, 1);
  return 0;
}

void FloatStates::leave_function(const SimThread* thread) {
  Guard guard(busy_);
  auto found = std::find_if(active_.begin(), active_.end(), [&](const auto& entry) { return entry.first == thread; });
  if (found == active_.end()) return;
  // Dropping the entry at zero makes the thread's next entry an outermost one again.
  if (--found->second == 0) active_.erase(found);
}

void FloatStates::check_teardown(Verifier& verifier, Ticks now) const {
  Guard guard(busy_);
  for (const Saved& saved : saved_) {
    verifier.report("float.unbalanced", "a floating-point state saved and never restored",
                    CallSite::from(saved.saved_at), now);
  }
}

}  // namespace sim
