#include "platform/trace.h"

#include "platform/kernel.h"

const ULONG TraceLevelMask[TRACE_LEVEL_COUNT] = {
    0x00000000,  // level 0: printed without consulting the mask
    0xFFFFFFFF,  // level 1
    0xFFFFFFFE,  // level 2: errors
    0xFFFFFFFE,  // level 3
    0x00000000,  // level 4: informational traces stay silent
    0x00000000,  // level 5: entry, exit and conversion traces stay silent
};

PTRACE_OBSERVER TraceObserver = nullptr;

VOID TracePrint(LONG Level, ULONG Flags, PCSTR Format, ...) {
  if (TraceObserver != nullptr) {
    va_list Observed;
    va_start(Observed, Format);
    TraceObserver(Level, Flags, Format, Observed);
    va_end(Observed);
  }
  if (Level < 0 || Level >= TRACE_LEVEL_COUNT) {
    return;
  }
  if (Level != 0 && (Flags & TraceLevelMask[Level]) == 0) {
    return;
  }
  va_list Arguments;
  va_start(Arguments, Format);
  vDbgPrintEx(DPFLTR_DEFAULT_ID, 0, Format, Arguments);
  va_end(Arguments);
}
