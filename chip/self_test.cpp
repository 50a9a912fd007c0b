#include "chip/self_test.h"

#include "bus/register_access.h"
#include "chip/mode_control.h"
#include "chip/reading.h"
#include "chip/registers.h"
#include "platform/kernel.h"
#include "platform/trace.h"

namespace {

// The pass window, bounds excluded, in microtesla.
struct SELF_TEST_WINDOW {
  FLOAT Lower;
  FLOAT Upper;
};
constexpr SELF_TEST_WINDOW kSelfTestWindow[3] = {{-30.0f, 30.0f}, {-30.0f, 30.0f}, {-480.0f, -120.0f}};

NTSTATUS WriteAstc(DEVICE_CONTEXT* Context, UCHAR Value) {
  NTSTATUS Status = I2CSensorWriteRegister(Context->I2cTarget, VY3310_REG_ASTC, &Value);
  if (!NT_SUCCESS(Status)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER,
               "Vyl3310RunSelfTest Error! I2cWrite(VY3310_REG_ASTC) failed: %#X\n", Status);
  }
  return Status;
}

NTSTATUS PowerDown(DEVICE_CONTEXT* Context) {
  Vyl3310SetShadowMode(Context, VY3310_CNTL1_POWER_DOWN);
  NTSTATUS Status = Vyl3310ChangeMode(Context, Vyl3310ShadowMode(Context));
  if (!NT_SUCCESS(Status)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER,
               "Vyl3310RunSelfTest Error! ChangeMode(VY3310_CNTL1_POWER_DOWN) failed: %#X\n", Status);
  }
  return Status;
}

NTSTATUS RunSelfTest(DEVICE_CONTEXT* Context) {
  NTSTATUS Status = PowerDown(Context);
  if (!NT_SUCCESS(Status)) {
    return Status;
  }
  Status = WriteAstc(Context, VY3310_ASTC_SELF_FIELD);
  if (!NT_SUCCESS(Status)) {
    return Status;
  }
  Vyl3310SetShadowMode(Context, VY3310_CNTL1_SELF_TEST);
  Status = Vyl3310ChangeMode(Context, Vyl3310ShadowMode(Context));
  if (!NT_SUCCESS(Status)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER,
               "Vyl3310RunSelfTest Error! ChangeMode(VY3310_CNTL1_SELF_TEST) failed: %#X\n", Status);
    return Status;
  }
  UCHAR Block[VY3310_DATA_BLOCK_LENGTH];
  Status = Vyl3310ReadRegDataWait(Context, Block);
  if (!NT_SUCCESS(Status)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "Vyl3310RunSelfTest Error! VY3300_ReadRegData failed: %#X\n",
               Status);
    return Status;
  }
  // The reading is converted and judged in a saved floating-point state; only the verdict and the whole
  // microtesla leave it. A state that cannot be saved leaves the self-test unjudged, and fails it.
  BOOLEAN Passed = FALSE;
  LONG Whole[3] = {0, 0, 0};
  KFLOATING_SAVE FloatSave;
  NTSTATUS Judged = KeSaveFloatingPointState(&FloatSave);
  if (!NT_SUCCESS(Judged)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "Vyl3310RunSelfTest Error! KeSaveFloatingPointState failed: %#X\n",
               Judged);
  } else {
    Passed = Vyl3310JudgeSelfTest(Context, Block, Whole);
    KeRestoreFloatingPointState(&FloatSave);
  }

  // The self field is turned off and the chip returned to power-down whatever the verdict. An unjudged reading is
  // the first failure, and stays the result if the clean-up then fails too.
  Status = WriteAstc(Context, 0x00);
  if (!NT_SUCCESS(Status)) {
    return NT_SUCCESS(Judged) ? Status : Judged;
  }
  Status = PowerDown(Context);
  if (!NT_SUCCESS(Status)) {
    return NT_SUCCESS(Judged) ? Status : Judged;
  }
  if (!NT_SUCCESS(Judged)) {
    return Judged;
  }
  if (!Passed) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "Vyl3310RunSelfTest ERROR! SelfTest failed: %d, %d, %d\n",
               Whole[0], Whole[1], Whole[2]);
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

}  // namespace

BOOLEAN Vyl3310JudgeSelfTest(DEVICE_CONTEXT* Context, const UCHAR Block[8], LONG Whole[3]) {
  FLOAT Field[3];
  Vyl3310RegToMicroTesla(Context, Block, Field);
  BOOLEAN Passed = TRUE;
  for (int Axis = 0; Axis < 3; ++Axis) {
    Whole[Axis] = static_cast<LONG>(Field[Axis]);
    if (!(kSelfTestWindow[Axis].Lower < Field[Axis] && Field[Axis] < kSelfTestWindow[Axis].Upper)) {
      Passed = FALSE;
    }
  }
  return Passed;
}

NTSTATUS Vyl3310RunSelfTest(DEVICE_CONTEXT* Context) {
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "+Vyl3310RunSelfTest\n");
  NTSTATUS Status = RunSelfTest(Context);
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "-Vyl3310RunSelfTest:%s:%08X\n", TraceResult(Status), Status);
  return Status;
}
