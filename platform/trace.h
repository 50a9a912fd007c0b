// Leveled debug print. A fixed mask per level decides which calls reach the kernel's debug output: with the
// masks below only level-2 messages (errors) are printed.
#pragma once

#include "platform/ntdef.h"

constexpr LONG TRACE_LEVEL_ERROR = 2;
constexpr LONG TRACE_LEVEL_INFORMATION = 4;
constexpr LONG TRACE_LEVEL_VERBOSE = 5;

constexpr ULONG TRACE_FLAG_ENTRY_EXIT = 0x4;
constexpr ULONG TRACE_FLAG_CONVERSION = 0x8;
constexpr ULONG TRACE_FLAG_WORKER = 0x10;
constexpr ULONG TRACE_FLAG_BUS = 0x2000;
constexpr ULONG TRACE_FLAG_DRIVER = 0x4000;

constexpr LONG TRACE_LEVEL_COUNT = 6;
extern const ULONG TraceLevelMask[TRACE_LEVEL_COUNT];  // entry 0 is never consulted

VOID TracePrint(LONG Level, ULONG Flags, PCSTR Format, ...) __attribute__((format(printf, 3, 4)));

// Sees every call of TracePrint, whatever its level and flags, before the masks decide what is printed. None by
// default: only a host that links the trace facility into itself can set it (white-box tests record the traces
// that never reach the debug print); the driver image never has one.
using PTRACE_OBSERVER = VOID (*)(LONG Level, ULONG Flags, PCSTR Format, va_list Arguments);
extern PTRACE_OBSERVER TraceObserver;

// "Success" or "Fail" for an exit trace.
inline PCSTR TraceResult(NTSTATUS Status) {
  return NT_SUCCESS(Status) ? "Success" : "Fail";
}
