/*
 * Waits for a reading, converts its counts to microtesla and rotates a vector by a 3x3 matrix. The
 * data block links the first two steps: the wait fills it, and the conversion takes from it both
 * the axis counts and the resolution bit. The conversion also needs the scale factors already
 * stored in the device context. The rotation works in place and touches neither the chip nor the
 * context.
 */
#include "chip/reading.h"

#include "bus/register_access.h"
#include "chip/registers.h"
#include "platform/kernel.h"
#include "platform/trace.h"

// Both rows span the same nominal field: 8190 x 0.6 and 32760 x 0.15 are each 4914 microtesla.
const OUTPUT_RESOLUTION OutputResolutionTable[2] = {
    {-8190, 8190, 0.6f},     // 14-bit output
    {-32760, 32760, 0.15f},  // 16-bit output
};

namespace {

// DRDY normally rises within one measurement period; give up after 101 pauses of 5 ms (102 reads).
constexpr ULONG kDataReadyMaxPauses = 100;
// The pauses add up to at least 505 ms when no reading comes, with the transfers on top, and the
// calling thread is blocked throughout.
constexpr LONGLONG kDataReadyPause = -50000;  // 5 ms, relative, 100-ns units

NTSTATUS ReadRegDataWait(DEVICE_CONTEXT* Context, UCHAR Block[8]) {
  for (ULONG Pauses = 0;; ++Pauses) {
    // Reading through to STATUS2 also ends the reading on the chip, so no separate acknowledgement
    // is needed.
    NTSTATUS Status = I2CSensorReadRegister(Context->I2cTarget, VY3310_REG_STATUS1, Block, VY3310_DATA_BLOCK_LENGTH);
    if (!NT_SUCCESS(Status)) {
      TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER,
                 "Vyl3310ReadRegDataWait Error! I2CReadRegister(registers) failed: %#X\n", Status);
      return Status;
    }
    if ((Block[VY3310_BLOCK_STATUS1] & VY3310_STATUS1_DRDY) != 0) {
      return STATUS_SUCCESS;
    }
    // Tested after the read, so data that became ready during the last pause is still accepted.
    // Pauses counts those already taken: 0 to 100 allow another, 101 gives up.
    if (Pauses > kDataReadyMaxPauses) {
      TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER,
                 "Vyl3310ReadRegDataWait Error! Failed waiting for DRDY to be set\n");
      return STATUS_DEVICE_NOT_READY;
    }
    LARGE_INTEGER Pause;
    Pause.QuadPart = kDataReadyPause;
    KeDelayExecutionThread(KernelMode, FALSE, &Pause);  // its status does not change the wait
  }
}

LONG RawAxis(const UCHAR Block[8], ULONG Offset) {
  // The cast to SHORT restores the sign before the value widens to LONG: bytes FE FF form 0xFFFE,
  // which is -2 and not 65534.
  return static_cast<SHORT>(static_cast<USHORT>(Block[Offset] | (Block[Offset + 1] << 8)));
}

}  // namespace

NTSTATUS Vyl3310ReadRegDataWait(DEVICE_CONTEXT* Context, UCHAR Block[8]) {
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "+Vyl3310ReadRegDataWait\n");
  NTSTATUS Status = ReadRegDataWait(Context, Block);
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "-Vyl3310ReadRegDataWait:%s:%08X\n", TraceResult(Status),
             Status);
  return Status;
}

VOID Vyl3310RegToMicroTesla(DEVICE_CONTEXT* Context, const UCHAR Block[8], FLOAT Field[3]) {
  const LONG Raw[3] = {RawAxis(Block, VY3310_BLOCK_X), RawAxis(Block, VY3310_BLOCK_Y), RawAxis(Block, VY3310_BLOCK_Z)};
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_CONVERSION, "Vyl3310RegToMicroTesla RegToMicroTesla Reg:(%d, %d, %d)\n",
             Raw[0], Raw[1], Raw[2]);

  // The width comes from the reading itself and not from Cntl1Shadow, so a reading made before a
  // change of output width is still scaled correctly.
  const BOOLEAN Resolution16 = (Block[VY3310_BLOCK_STATUS2] & VY3310_STATUS2_RESOLUTION16) != 0 ? TRUE : FALSE;
  const OUTPUT_RESOLUTION& Resolution = OutputResolutionTable[Resolution16 ? 1 : 0];
  const FLOAT* Factor = Resolution16 ? Context->ScaleFactor16 : Context->ScaleFactor14;
  for (int Axis = 0; Axis < 3; ++Axis) {
    // Counts beyond the limits are pulled to the nearest one: a 16-bit -32768 becomes -32760, and
    // a 14-bit 8191 becomes 8190.
    LONG Clamped = Raw[Axis];
    if (Clamped > Resolution.Highest) {
      Clamped = Resolution.Highest;
    }
    if (Clamped < Resolution.Lowest) {
      Clamped = Resolution.Lowest;
    }
    // The product of a single-precision factor and a 16-bit integer is exact in double precision; it is rounded
    // once, when stored.
    Field[Axis] = static_cast<FLOAT>(static_cast<double>(Factor[Axis]) * static_cast<double>(Clamped));
  }

  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_CONVERSION, "Vyl3310RegToMicroTesla RegToMicroTesla uT:(%d, %d, %d)\n",
             static_cast<LONG>(Field[0]), static_cast<LONG>(Field[1]), static_cast<LONG>(Field[2]));
}

VOID TranslateAxes(const FLOAT* Matrix, FLOAT* Vector) {
  // With a null argument the vector stays as it was, and the log is the only sign, since there is
  // no status to return.
  if (Matrix == nullptr || Vector == nullptr) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "TranslateAxes ERROR! Invalid parameter!\n");
  } else {
    // Taken before any result is stored; writing row 0 straight into the vector would feed the new
    // X into rows 1 and 2.
    const double X = Vector[0], Y = Vector[1], Z = Vector[2];
    FLOAT Result[3];
    for (int Row = 0; Row < 3; ++Row) {
      // The matrix is stored row by row, so row 1 starts at element 3. Rows (0, 1, 0), (-1, 0, 0),
      // (0, 0, 1) turn (10, 20, 30) into (20, -10, 30).
      const FLOAT* M = &Matrix[3 * Row];
      Result[Row] = static_cast<FLOAT>((static_cast<double>(M[1]) * Y + static_cast<double>(M[0]) * X) +
                                       static_cast<double>(M[2]) * Z);
    }
    Vector[0] = Result[0];
    Vector[1] = Result[1];
    Vector[2] = Result[2];
  }
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "-TranslateAxes:%s:%08X\n", TraceResult(STATUS_SUCCESS),
             STATUS_SUCCESS);
}
