// The kernel's floating-point state services, standing on the simulated platform: the registers need no saving
// here, so these keep the record of what the driver saved, on which thread, and check the pairing.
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
  if (auto refusal = platform.kernel().float_states().save(FloatSave, sim::Scheduler::current_thread(),
                                                           sim::CallSite::from(Site))) {
    platform.report(refusal->rule, refusal->message, Site);
    return STATUS_INVALID_PARAMETER;
  }
  *FloatSave = KFLOATING_SAVE{};
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI KeRestoreFloatingPointState(PKFLOATING_SAVE FloatSave) {
  const PLATFORM_SITE Site = PLATFORM_CALLER_SITE();
  Platform& platform = Platform::current();
  auto lock = platform.enter();
  if (FloatSave == nullptr) {
    platform.report("float.bad_arguments", "KeRestoreFloatingPointState without a record", Site);
    return STATUS_INVALID_PARAMETER;
  }
  if (auto refusal = platform.kernel().float_states().restore(FloatSave, sim::Scheduler::current_thread())) {
    platform.report(refusal->rule, refusal->message, Site);
    return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

}  // extern "C"
