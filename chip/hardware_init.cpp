/*
 * Brings the chip up in a fixed order: identity check, fuse adjustment, scale factors, calibration
 * start, self-test, soft reset. The self-test converts its reading with the scale factors, so
 * these must be stored in the device context first. A failing step ends the sequence with its own
 * status, except the self-test, whose status the reset's replaces. Most of the work sits in
 * file-local functions, which the public ones wrap with entry and exit traces.
 */
#include "chip/hardware_init.h"

#include "bus/register_access.h"
#include "calibration/hooks.h"
#include "chip/mode_control.h"
#include "chip/reading.h"
#include "chip/registers.h"
#include "chip/self_test.h"
#include "platform/kernel.h"
#include "platform/trace.h"
#include "platform/wdf.h"

namespace {

// Together these make a correction between 128/256 = 0.5 for adjustment 0 and 383/256, about
// 1.496, for 255. An adjustment of 128 leaves the nominal sensitivity unchanged.
constexpr ULONG kAdjustmentOffset = 128;
constexpr ULONG kAdjustmentDivisor = 256;
// CNTL2 normally reads 0 right after the reset write; three reads bound the check.
constexpr UCHAR kSoftResetMaxReads = 3;
constexpr UCHAR kShadowClearedBySoftReset = 0xE0;  // mode 0 and OUTPUT16 cleared, bits 5-7 kept

// The shadow is set before each mode change and not rolled back if the change fails, so it holds
// the mode last asked for, not one confirmed by the chip.
NTSTATUS ReadAxisSensitivityAdjustment(DEVICE_CONTEXT* Context, UCHAR Adjustment[3]) {
  Vyl3310SetShadowMode(Context, VY3310_CNTL1_FUSE_ACCESS);
  NTSTATUS Result = Vyl3310ChangeMode(Context, Vyl3310ShadowMode(Context));
  if (!NT_SUCCESS(Result)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER,
               "Vyl3310ReadAxisSensitivityAdjustment Error! Vyl3310ChangeMode(VY3310_CNTL1_FUSE_ACCESS) failed: "
               "%#X\n",
               Result);
  } else {
    // Has to follow the mode change, as the fuse bytes can be read only in fuse-access mode. One
    // transfer fills the array in the order X, Y, Z.
    Result = I2CSensorReadRegister(Context->I2cTarget, VY3310_REG_ASAX, Adjustment, VY3310_ADJUSTMENT_LENGTH);
    if (!NT_SUCCESS(Result)) {
      TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER,
                 "Vyl3310ReadAxisSensitivityAdjustment Error! I2cRead(VY3310_REG_ASAX) failed: %#X\n", Result);
    } else {
      TracePrint(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DRIVER,
                 "Vyl3310ReadAxisSensitivityAdjustment VY3300 ASA :0x%x 0x%x 0x%x\n", Adjustment[0], Adjustment[1],
                 Adjustment[2]);
    }
  }

  // Fuse access is always left, whatever happened; the first failure stays the result.
  Vyl3310SetShadowMode(Context, VY3310_CNTL1_POWER_DOWN);
  // Also runs when entering fuse access failed. If the chip is already in power-down, the mode
  // change succeeds without a write.
  NTSTATUS PowerDown = Vyl3310ChangeMode(Context, Vyl3310ShadowMode(Context));
  if (!NT_SUCCESS(PowerDown)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER,
               "Vyl3310ReadAxisSensitivityAdjustment Error! Vyl3310ChangeMode(VY3310_CNTL1_POWER_DOWN) failed: "
               "%#X\n",
               PowerDown);
  }
  // A good read followed by a failed power-down is still a failure, so the caller drops the bytes
  // it got.
  return NT_SUCCESS(Result) ? PowerDown : Result;
}

// Nominal x (adjustment + 128) / 256: the product is exact in double precision and the division by 256 is
// exact, so the stored factor is rounded once.
FLOAT AdjustedFactor(FLOAT Nominal, UCHAR Adjustment) {
  // The sum is formed as an unsigned integer of at most 383, so it cannot wrap like a byte. For
  // adjustment 168 and nominal 0.15 the result is 296 x 0.15 / 256, about 0.1734.
  return static_cast<FLOAT>(static_cast<double>(Adjustment + kAdjustmentOffset) * static_cast<double>(Nominal) /
                            kAdjustmentDivisor);
}

// The factors are traced as whole thousandths, so 0.15 shows as 150. The multiplication is
// floating point too and belongs inside the caller's saved state.
VOID TraceFactors(PCSTR Format, const FLOAT Factor[3]) {
  TracePrint(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DRIVER, Format, static_cast<LONG>(Factor[0] * 1000.0),
             static_cast<LONG>(Factor[1] * 1000.0), static_cast<LONG>(Factor[2] * 1000.0));
}

// Only a failed bus transfer makes this fail. The write starts the reset, and the reads after it
// just watch for the bit to clear.
NTSTATUS SoftReset(DEVICE_CONTEXT* Context) {
  const UCHAR Reset = VY3310_CNTL2_SOFT_RESET;
  NTSTATUS Status = I2CSensorWriteRegister(Context->I2cTarget, VY3310_REG_CNTL2, &Reset);
  if (!NT_SUCCESS(Status)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "Vyl3310SoftReset Error! Vyl3310SoftReset Failed: %#X\n", Status);
    return Status;
  }
  // No pause separates the reads. Retry counts those that found the bit still set, so it reaches 3
  // after the third and ends the loop.
  for (UCHAR Retry = 0;;) {
    UCHAR Cntl2 = 0;
    Status = I2CSensorReadRegister(Context->I2cTarget, VY3310_REG_CNTL2, &Cntl2, 1);
    if (!NT_SUCCESS(Status)) {
      TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "Vyl3310SoftReset Cannot verify sensor state: %#X\n", Status);
      return Status;
    }
    if ((Cntl2 & VY3310_CNTL2_SOFT_RESET) == 0) {
      return Status;
    }
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "Vyl3310SoftReset Retry %d: Sensor NOT reset.\n", Retry);
    ++Retry;
    if (Retry >= kSoftResetMaxReads) {
      // Not a failure: the chip is left to finish its reset on its own.
      TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "Vyl3310SoftReset Reach max retries %d: Sensor NOT reset.\n",
                 Retry);
      return Status;
    }
  }
}

NTSTATUS InitializeHardware(DEVICE_CONTEXT* Context) {
  UCHAR Identity = 0;
  // The identity is read before anything is written, so a different chip at this address gets no
  // mode change or reset.
  NTSTATUS Status = I2CSensorReadRegister(Context->I2cTarget, VY3310_REG_WIA, &Identity, 1);
  if (!NT_SUCCESS(Status)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER,
               "Vyl3310InitializeHardware Error! Can not read VY3310_REG_WIA register. %#X\n", Status);
    return Status;
  }
  if (Identity != VY3310_WIA_VALUE) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER,
               "Vyl3310InitializeHardware Error! DeviceId unexpected: %2.2x != %2.2x\n", Identity, VY3310_WIA_VALUE);
    // Status still holds the successful read at this point, so a mismatch needs a failure code of
    // its own.
    return STATUS_UNSUCCESSFUL;
  }

  UCHAR Adjustment[VY3310_ADJUSTMENT_LENGTH] = {};
  Status = Vyl3310ReadAxisSensitivityAdjustment(Context, Adjustment);
  if (!NT_SUCCESS(Status)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER,
               "Vyl3310InitializeHardware Error! Vyl3310ReadAxisSensitivityAdjustment failed: %#X\n", Status);
    return Status;
  }
  // The scale factors are computed in a saved floating-point state; without one the bring-up fails, the
  // factors unwritten.
  KFLOATING_SAVE FloatSave;
  Status = KeSaveFloatingPointState(&FloatSave);
  if (!NT_SUCCESS(Status)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER,
               "Vyl3310InitializeHardware Error! KeSaveFloatingPointState failed: %#X\n", Status);
    return Status;
  }
  // Nothing between the save and the restore can return early; keep it so, or a saved state would
  // go unrestored.
  Vyl3310InitScaleFactor(Context, Adjustment);
  KeRestoreFloatingPointState(&FloatSave);

  PCWSTR RegistryPath = WdfDriverGetRegistryPath(WdfGetDriver());
  // A failure here returns before the self-test and the reset, with the chip in the power-down
  // mode that the adjustment read left.
  Status = VylCalibrationInit(Context, RegistryPath);
  if (!NT_SUCCESS(Status)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER,
               "Vyl3310InitializeHardware Error! VylCalibrationInit failed: %#X\n", Status);
    return Status;
  }

  // A failed self-test is reported and the bring-up goes on.
  Status = Vyl3310RunSelfTest(Context);
  if (!NT_SUCCESS(Status)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER,
               "Vyl3310InitializeHardware Error! Vyl3310RunSelfTest failed: %#X\n", Status);
  }

  // The self-test can return early with the chip still in self-test mode. The reset is issued in
  // either case, to bring the mode back to 0.
  Status = Vyl3310SoftReset(Context);
  if (!NT_SUCCESS(Status)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "Vyl3310InitializeHardware Error! Vyl3310SoftReset Failed: %#X\n",
               Status);
  }
  return Status;
}

}  // namespace

NTSTATUS Vyl3310ReadAxisSensitivityAdjustment(DEVICE_CONTEXT* Context, UCHAR Adjustment[3]) {
  return ReadAxisSensitivityAdjustment(Context, Adjustment);
}

VOID Vyl3310InitScaleFactor(DEVICE_CONTEXT* Context, const UCHAR Adjustment[3]) {
  // Both sets are computed now because each reading later picks its own by its resolution bit.
  // Table row 0 serves 14-bit output and row 1 serves 16-bit, the same indexing the conversion
  // uses.
  for (int Axis = 0; Axis < 3; ++Axis) {
    Context->ScaleFactor14[Axis] = AdjustedFactor(OutputResolutionTable[0].NominalSensitivity, Adjustment[Axis]);
  }
  TraceFactors("Vyl3310InitScaleFactor rawToUT for 14 bit (%d, %d, %d)\n", Context->ScaleFactor14);
  for (int Axis = 0; Axis < 3; ++Axis) {
    Context->ScaleFactor16[Axis] = AdjustedFactor(OutputResolutionTable[1].NominalSensitivity, Adjustment[Axis]);
  }
  TraceFactors("Vyl3310InitScaleFactor rawToUT for 16 bit (%d, %d, %d)\n", Context->ScaleFactor16);
}

NTSTATUS Vyl3310SoftReset(DEVICE_CONTEXT* Context) {
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "+Vyl3310SoftReset\n");
  NTSTATUS Status = SoftReset(Context);
  // Follows what the reset does to CNTL1: a shadow of 0x16, 16-bit output in measure mode, becomes
  // 0x00. Code that wants 16-bit output afterwards has to set bit 4 again.
  Context->Cntl1Shadow &= kShadowClearedBySoftReset;
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "-Vyl3310SoftReset:%s:%08X\n", TraceResult(Status), Status);
  return Status;
}

NTSTATUS NTAPI Vyl3310InitializeHardware(DEVICE_CONTEXT* Context) {
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "+Vyl3310InitializeHardware\n");
  NTSTATUS Status = InitializeHardware(Context);
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "-Vyl3310InitializeHardware:%s:%08X\n", TraceResult(Status),
             Status);
  return Status;
}
