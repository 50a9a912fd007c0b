#include "driver/worker.h"

#include "calibration/hooks.h"
#include "chip/reading.h"
#include "chip/registers.h"
#include "driver/entry.h"
#include "platform/kernel.h"
#include "platform/sensors_clx.h"
#include "platform/shared_access.h"
#include "platform/trace.h"
#include "platform/wdf.h"

namespace {

// Readings are never closer than 10 ms, whatever the period.
constexpr ULONGLONG kMinimumWait = 100000;  // 10 ms in 100-ns units
constexpr ULONGLONG kTicksPerMillisecond = 10000;

// The worker's wait objects, in the order it waits on them.
constexpr LONG kWaitIndexInterval = 0;
constexpr LONG kWaitIndexExit = 1;

NTSTATUS ProcessReading(DEVICE_CONTEXT* Context, MAG_SAMPLE* Sample) {
  if (Context == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  UCHAR Block[VY3310_DATA_BLOCK_LENGTH];
  NTSTATUS Status = Vyl3310ReadRegDataWait(Context, Block);
  if (!NT_SUCCESS(Status)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "ProcessMagData Error! VY3300_ReadRegData failed: %#X\n", Status);
    return Status;
  }
  // The conversion and the rotations use floating point: one saved state covers them. A reading whose state
  // cannot be saved is dropped before anything of it is written, and counts as a failed read.
  KFLOATING_SAVE FloatSave;
  Status = KeSaveFloatingPointState(&FloatSave);
  if (!NT_SUCCESS(Status)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "ProcessMagData Error! KeSaveFloatingPointState failed: %#X\n",
               Status);
    return Status;
  }
  Vyl3310RegToMicroTesla(Context, Block, Sample->Field);
  Sample->Size = sizeof(MAG_SAMPLE);
  Sample->SensorType = kSensorType;
  Sample->Timestamp = KeQueryInterruptTime();
  if (Context->RotationValid) {
    TranslateAxes(Context->RotationMatrix, Sample->Field);
  }
  Status = VylProcessSample(Context, Sample);
  if (NT_SUCCESS(Status) && Context->RotationValid) {
    TranslateAxes(Context->RotationMatrix, Sample->Bias);
  }
  KeRestoreFloatingPointState(&FloatSave);
  if (!NT_SUCCESS(Status)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "ProcessMagData Error! VylProcessSample failed: %#X\n", Status);
    return Status;
  }
  Status = SENSOR_CLX_SampleReady(Context->Device, Sample);
  if (!NT_SUCCESS(Status)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "ProcessMagData Error! SENSOR_CLX_SampleReady failed: %#X\n",
               Status);
  }
  return Status;
}

// The wait before the next timed reading: up to the next grid point after now, never less than 10 ms.
LONGLONG NextWait(ULONGLONG Anchor, ULONGLONG Period) {
  const ULONGLONG Now = KeQueryInterruptTime();
  const ULONGLONG Remaining = Period - (Now - Anchor) % Period;
  return -static_cast<LONGLONG>(Remaining >= kMinimumWait ? Remaining : kMinimumWait);
}

}  // namespace

NTSTATUS ProcessMagData(DEVICE_CONTEXT* Context) {
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "+ProcessMagData\n");
  // Every byte of the record is written, the reserved ones included: nothing of this stack reaches the class
  // extension unset.
  MAG_SAMPLE Sample = {};
  NTSTATUS Status = ProcessReading(Context, &Sample);
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "-ProcessMagData:%s:%08X\n", TraceResult(Status), Status);
  return Status;
}

VOID NTAPI VYLThreadProc(PVOID StartContext) {
  DEVICE_CONTEXT* Context = static_cast<DEVICE_CONTEXT*>(StartContext);
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "+VYLThreadProc\n");

  PVOID WaitObjects[2] = {&Context->IntervalEvent, &Context->ExitEvent};
  ULONGLONG Period = 0;  // 0: no timed wake-ups
  ULONGLONG Anchor = KeQueryInterruptTime();

  for (;;) {
    LARGE_INTEGER Timeout;
    PLARGE_INTEGER WaitTimeout = nullptr;
    if (Period != 0 && ReadIndivisible(&Context->PowerEnabled)) {
      Timeout.QuadPart = NextWait(Anchor, Period);
      WaitTimeout = &Timeout;
    }

    NTSTATUS Status =
        KeWaitForMultipleObjects(2, WaitObjects, WaitAny, Executive, KernelMode, FALSE, WaitTimeout, nullptr);
    if (Status == STATUS_WAIT_0 + kWaitIndexInterval) {
      TracePrint(TRACE_LEVEL_INFORMATION, TRACE_FLAG_WORKER, "VYLThreadProc Polling worker thread woke up\n");
      Anchor = KeQueryInterruptTime();
      Period = static_cast<ULONGLONG>(ReadIndivisible(&Context->IntervalMs)) * kTicksPerMillisecond;
    } else if (Status == STATUS_WAIT_0 + kWaitIndexExit) {
      TracePrint(TRACE_LEVEL_INFORMATION, TRACE_FLAG_WORKER, "VYLThreadProc Polling worker thread exiting\n");
      return;
    } else if (Status != STATUS_TIMEOUT) {
      TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "VYLThreadProc Error! KeWaitForMultipleObjects failed %#X\n",
                 Status);
    }

    // Tested without the lock: a power-down that lands between this test and the lock lets one reading run
    // against the powered-down chip, which then fails its data-ready wait.
    if (!ReadIndivisible(&Context->PowerEnabled)) {
      continue;
    }
    WdfWaitLockAcquire(Context->Lock, nullptr);
    if (Context->AcquisitionStopped) {
      // Acquisition was stopped since the last reading: no sample, and no timed wake-ups until a start.
      Period = 0;
    } else {
      Status = ProcessMagData(Context);
      if (!NT_SUCCESS(Status)) {
        TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "VYLThreadProc Failed to read mag data : %#X\n", Status);
      }
    }
    WdfWaitLockRelease(Context->Lock);
  }
}
