// The kernel's floating-point state services, standing on the simulated platform: the registers need no saving
// here, so these keep the record of what the driver saved, on which thread, and check the pairing.
#include <fmt/format.h>

#include "platform/kernel.h"
#include "sim/kernel/float_state.h"
#include "sim/kernel/kernel_objects.h"
#include "sim/platform.h"
#include "sim/verifier/call_site_lookup.h"

using sim::Platform;

extern "C" {

NTSTATUS NTAPI KeSaveFloatingPointState(PKFLOATING_SAVE FloatSave) {
  const PLATFORM_SITE Site = PLATFORM_CALLER_SITE();
  Platform& platform = Platform::current();
  auto lock = platform.enter();
  if (FloatSave == nullptr) {
    platform.report("float.bad_arguments", "KeSaveFloatingPointState without a record", Site);
    return STATUS_INVALID_PARAMETER;
  }
  // A failed save holds nothing: the record is left as it was and nothing is to be restored.
  if (auto failure = platform.inject(sim::Service::float_save, Site)) return *failure;
  if (auto refusal = platform.kernel().float_states().save(FloatSave, sim::Scheduler::current_thread(), Site)) {
    platform.report(refusal->rule, refusal->message, Site);
    return STATUS_INVALID_PARAMETER;
  }
  *FloatSave = KFLOATING_SAVE{};
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI KeRestoreFloatingPointState(PKFLOATING_SAVE FloatSave) {
  // Called once a reading: the caller's site is looked up only for a finding.
  const void* ReturnAddress = __builtin_return_address(0);
  Platform& platform = Platform::current();
  auto lock = platform.enter();
  if (FloatSave == nullptr) {
    platform.report("float.bad_arguments", "KeRestoreFloatingPointState without a record",
                    sim::call_site_of(ReturnAddress));
    return STATUS_INVALID_PARAMETER;
  }
  if (auto refusal = platform.kernel().float_states().restore(FloatSave, sim::Scheduler::current_thread())) {
    platform.report(refusal->rule, refusal->message, sim::call_site_of(ReturnAddress));
    return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

// The driver's floating-point files are compiled, in the simulation's builds, with -finstrument-functions
// (driver/CMakeLists.txt): every function of theirs that may use floating point calls this on entry, and the
// simulated thread it runs on must hold a saved state. The first entry of each function without one is a
// finding at the call. Outside a simulated thread (a test calling the driver directly from its own) nothing is
// checked. Only the outermost such function is named, once. These are no service calls and must not be
// preemption points; the record guards itself, and only a finding takes the platform lock.
__attribute__((no_instrument_function)) void __cyg_profile_func_enter(void* Function, void* CallSite) {
  Platform* platform = Platform::current_or_null();
  if (platform == nullptr) return;
  const sim::SimThread* thread = sim::Scheduler::current_thread();
  if (thread == nullptr) return;
  sim::FloatStates& states = platform->kernel().float_states();
  if (!states.enter_function_unsaved(thread) || !states.first_unsaved_use(Function)) return;
  auto lock = platform->scheduler().lock();
  // The function's own name: the lookup of an address just inside its first instruction.
  const PLATFORM_SITE Entered = sim::call_site_of(static_cast<const char*>(Function) + 1);
  const PLATFORM_SITE Site = sim::call_site_of(CallSite);
  platform->report("float.unsaved",
                   fmt::format("{} uses floating point with no saved floating-point state (KeSaveFloatingPointState)",
                               Entered.Function != nullptr ? Entered.Function : "a driver function"),
                   Site);
}

__attribute__((no_instrument_function)) void __cyg_profile_func_exit(void*, void*) {
  Platform* platform = Platform::current_or_null();
  if (platform == nullptr) return;
  const sim::SimThread* thread = sim::Scheduler::current_thread();
  if (thread == nullptr) return;
  platform->kernel().float_states().leave_function(thread);
}

}  // extern "C"
