/*
 * Changes the operating mode by reading CNTL1 and writing it back with new mode bits. The mode
 * found there decides the path: the same mode needs no write, power-down needs one, and any other
 * mode is first left for power-down. Cntl1Shadow is neither read nor updated, so callers maintain
 * it themselves.
 */
#include "chip/mode_control.h"

#include "bus/register_access.h"
#include "chip/registers.h"
#include "platform/kernel.h"
#include "platform/trace.h"

namespace {

// The chip needs 100 us in power-down before it accepts another mode.
constexpr LONGLONG kPowerDownSettle = -1000;  // 100 us, relative, 100-ns units

BOOLEAN IsKnownMode(UCHAR Mode) {
  return (Mode == VY3310_CNTL1_POWER_DOWN || Mode == VY3310_CNTL1_MEASURE || Mode == VY3310_CNTL1_SELF_TEST ||
          Mode == VY3310_CNTL1_FUSE_ACCESS)
             ? TRUE
             : FALSE;
}

NTSTATUS ChangeMode(DEVICE_CONTEXT* Context, UCHAR Mode) {
  // Rejecting other values before the bus is used also keeps Mode within bits 0-3, so combining it
  // with the upper bits below cannot alter them.
  if (!IsKnownMode(Mode)) {
    return STATUS_INVALID_PARAMETER;
  }

  UCHAR Cntl1 = 0;
  NTSTATUS Status = I2CSensorReadRegister(Context->I2cTarget, VY3310_REG_CNTL1, &Cntl1, 1);
  if (!NT_SUCCESS(Status)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "Vyl3310ChangeMode Error! I2cRead(CNTL1) failed: %#X\n", Status);
    return Status;
  }

  const UCHAR Current = Cntl1 & VY3310_CNTL1_MODE_MASK;
  const UCHAR Upper = Cntl1 & VY3310_CNTL1_UPPER_MASK;
  if (Current == Mode) {
    return STATUS_SUCCESS;
  }

  // Any mode other than power-down, known or not, is left through power-down first.
  if (Current != VY3310_CNTL1_POWER_DOWN) {
    // The upper bits alone mean mode 0, which is power-down: from 0x16 this writes 0x10.
    Status = I2CSensorWriteRegister(Context->I2cTarget, VY3310_REG_CNTL1, &Upper);
    if (!NT_SUCCESS(Status)) {
      TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "Vyl3310ChangeMode Error! I2cWrite(CNTL1) failed: %#X\n",
                 Status);
      return Status;
    }
    // The write above was the whole change, so neither the pause nor a second write follows.
    if (Mode == VY3310_CNTL1_POWER_DOWN) {
      return Status;
    }
    LARGE_INTEGER Settle;
    Settle.QuadPart = kPowerDownSettle;
    // This blocks the thread, so callers must run at APC_LEVEL or below. If the wait fails, the
    // chip stays in power-down.
    Status = KeDelayExecutionThread(KernelMode, FALSE, &Settle);
    if (!NT_SUCCESS(Status)) {
      TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "Vyl3310ChangeMode Error! KeDelayExecutionThread failed: %#X\n",
                 Status);
      return Status;
    }
  }

  // Continuing from 0x16 towards self-test, the upper bits 0x10 and mode 0x08 give 0x18, so the
  // output width survives the change.
  const UCHAR Requested = static_cast<UCHAR>(Upper | Mode);
  Status = I2CSensorWriteRegister(Context->I2cTarget, VY3310_REG_CNTL1, &Requested);
  if (!NT_SUCCESS(Status)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "Vyl3310ChangeMode Error! I2cWrite(CNTL) failed: %#X\n", Status);
  }
  return Status;
}

}  // namespace

NTSTATUS Vyl3310ChangeMode(DEVICE_CONTEXT* Context, UCHAR Mode) {
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "+Vyl3310ChangeMode\n");
  NTSTATUS Status = ChangeMode(Context, Mode);
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "-Vyl3310ChangeMode:%s:%08X\n", TraceResult(Status), Status);
  return Status;
}
