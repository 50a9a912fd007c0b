/*
 * Switches the chip between measuring and power-down, and turns start and stop requests into the
 * state that paces the worker. Power enable, start and stop take Lock, so device initialization
 * must have created it before they run. Power has to come on before a start: a start made while
 * PowerEnabled is false stores its interval and returns success but wakes nothing, and a later
 * power enable does not signal the worker either.
 */
#include "driver/power.h"

#include "bus/register_access.h"
#include "chip/mode_control.h"
#include "chip/registers.h"
#include "driver/entry.h"
#include "platform/kernel.h"
#include "platform/shared_access.h"
#include "platform/trace.h"

namespace {

constexpr ULONG kTimerResolution = 10000;  // 1 ms in 100-ns units, requested while acquisition is started
constexpr ULONG kMicrosecondsPerMillisecond = 1000;

// Called with Lock held.
NTSTATUS ReprogramChip(DEVICE_CONTEXT* Context, BOOLEAN Enable) {
  if (Enable) {
    // OUTPUT16 goes to the chip with the mode bits it held before, then measurement is asked for.
    Context->Cntl1Shadow |= VY3310_CNTL1_OUTPUT16;
    NTSTATUS Status = I2CSensorWriteRegister(Context->I2cTarget, VY3310_REG_CNTL1, &Context->Cntl1Shadow);
    if (!NT_SUCCESS(Status)) {
      TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_BUS, "Vyl3310PowerEnable Error! Can not update sensor range. %#X\n",
                 Status);
      return Status;
    }
    Vyl3310SetShadowMode(Context, VY3310_CNTL1_MEASURE);
  } else {
    Vyl3310SetShadowMode(Context, VY3310_CNTL1_POWER_DOWN);
  }
  // Both directions end here, with the mode taken back from the shadow, so the shadow has to be
  // set before this call.
  NTSTATUS Status = Vyl3310ChangeMode(Context, Vyl3310ShadowMode(Context));
  if (!NT_SUCCESS(Status)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "Vyl3310PowerEnable Error! ChangeMode failed: %#X\n", Status);
  }
  return Status;
}

// Takes the resolution the system settled on, as ExSetTimerResolution returns it. It can differ
// from the 1 ms asked for, since other requests in the system count too.
VOID TraceTimerResolution(ULONG Resolution) {
  TracePrint(TRACE_LEVEL_INFORMATION, TRACE_FLAG_WORKER, "System timer resolution set to %u (100's ns)\n", Resolution);
}

}  // namespace

NTSTATUS NTAPI Vyl3310PowerEnable(DEVICE_CONTEXT* Context, BOOLEAN Enable, PULONG Out) {
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "+Vyl3310PowerEnable\n");
  NTSTATUS Status;
  if (Out != nullptr) {
    *Out = 0;
  }
  if (Context == nullptr) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "ERROR! Vyl3310PowerEnable, no valid sensor context\n");
    Status = STATUS_INVALID_PARAMETER;
  } else {
    // Waits for a reading in progress to finish, delivery included, so the chip's mode does not
    // change in the middle of one.
    WdfWaitLockAcquire(Context->Lock, nullptr);
    WriteIndivisible(&Context->PowerEnabled, Enable);
    Status = ReprogramChip(Context, Enable);
    WdfWaitLockRelease(Context->Lock);
  }
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "-Vyl3310PowerEnable:%s:%08X\n", TraceResult(Status), Status);
  return Status;
}

// Has nothing to switch, because samples come from the polling worker; the value is ignored and
// only the context is checked.
NTSTATUS NTAPI Vyl3310InterruptEnable(DEVICE_CONTEXT* Context, ULONG) {
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "+Vyl3310InterruptEnable\n");
  NTSTATUS Status = STATUS_SUCCESS;
  if (Context == nullptr) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "Vyl3310InterruptEnable Error! Bad input parameter\n");
    Status = STATUS_INVALID_PARAMETER;
  }
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "-Vyl3310InterruptEnable:%s:%08X\n", TraceResult(Status),
             Status);
  return Status;
}

NTSTATUS NTAPI Vyl3310QueryDeviceInformation(DEVICE_CONTEXT*, PDEVICE_INFORMATION Information) {
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "+Vyl3310QueryDeviceInformation\n");
  NTSTATUS Status = STATUS_SUCCESS;
  if (Information == nullptr) {
    // Refused rather than written through: the class extension always passes a record.
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "Vyl3310QueryDeviceInformation Error! Bad input parameter\n");
    Status = STATUS_INVALID_PARAMETER;
  } else {
    Information->Version = 1;
    Information->Size = sizeof(DEVICE_INFORMATION);
    Information->SensorType = kSensorType;
    // Has to stay the size the worker fills and delivers, which is also sizeof(MAG_SAMPLE).
    Information->SampleSize = sizeof(MAG_SAMPLE);
    Information->Flags = 0;
    Information->ReportingType = 2;
    Information->Reserved = 0;
  }
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "-Vyl3310QueryDeviceInformation:%s:%08X\n",
             TraceResult(Status), Status);
  return Status;
}

NTSTATUS NTAPI Vyl3310GetSensorTiming(DEVICE_CONTEXT* Context, PSENSOR_TIMING Timing) {
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "+Vyl3310GetSensorTiming\n");
  NTSTATUS Status = STATUS_SUCCESS;
  if (Context == nullptr || Timing == nullptr) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "ERROR! Vyl3310GetSensorTiming\n");
    Status = STATUS_INVALID_PARAMETER;
  } else {
    Timing->Flags = 0;
    Timing->Reserved = 0;
    // Matches the worker's own floor of 100000 units of 100 ns, so change the two together. A
    // start does not enforce it: 5000 us is stored as 5 ms, a period of 50000 units, and the
    // worker then stretches each timed wait to 100000 units, or 10 ms.
    Timing->MinimumIntervalMs = 10;
  }
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "-Vyl3310GetSensorTiming:%s:%08X\n", TraceResult(Status),
             Status);
  return Status;
}

NTSTATUS NTAPI Vyl3310StartAcquisition(DEVICE_CONTEXT* Context, ULONG IntervalUs) {
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "+Vyl3310StartAcquisition\n");
  NTSTATUS Status = STATUS_SUCCESS;
  if (Context == nullptr) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "Vyl3310StartAcquisition Error! Bad input parameter\n");
    Status = STATUS_INVALID_PARAMETER;
  } else {
    WdfWaitLockAcquire(Context->Lock, nullptr);
    // The division drops the remainder: 20500 us is stored as 20 ms, which the worker turns into a
    // period of 200000 units of 100 ns.
    WriteIndivisible(&Context->IntervalMs, IntervalUs / kMicrosecondsPerMillisecond);
    // With a coarser system tick the worker's short timed waits would end late. The request is
    // made even when the test below wakes nobody, and stop withdraws it just as unconditionally,
    // so starts and stops have to come in pairs.
    TraceTimerResolution(ExSetTimerResolution(kTimerResolution, TRUE));
    // The test is on the argument: 1 to 999 us store an interval of 0 ms and still wake the worker for one
    // reading.
    if (Context->PowerEnabled && IntervalUs != 0) {
      Context->AcquisitionStopped = FALSE;
      // The event stays signalled until the worker's wait consumes it, so two starts in quick
      // succession can merge into one wake-up that uses the later interval. The first reading
      // still waits for Lock, released below.
      KeSetEvent(&Context->IntervalEvent, 0, FALSE);
    }
    WdfWaitLockRelease(Context->Lock);
  }
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "-Vyl3310StartAcquisition:%s:%08X\n", TraceResult(Status),
             Status);
  return Status;
}

NTSTATUS NTAPI Vyl3310StopAcquisition(DEVICE_CONTEXT* Context) {
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "+Vyl3310StopAcquisition\n");
  NTSTATUS Status = STATUS_SUCCESS;
  if (Context == nullptr) {
    // Refused rather than written through: the class extension always passes its context.
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "Vyl3310StopAcquisition Error! Bad input parameter\n");
    Status = STATUS_INVALID_PARAMETER;
  } else {
    // Can block for as long as a reading takes. The lock is not recursive, so a stop made on the
    // worker's own thread during sample delivery would wait for itself.
    WdfWaitLockAcquire(Context->Lock, nullptr);
    // If the wake-up of an earlier start is still pending, the worker picks up this 0 as its
    // period and so sets no timed wait.
    WriteIndivisible(&Context->IntervalMs, static_cast<ULONG>(0));
    // The worker is not woken: it sees the stop under the lock at its next wake-up, takes no reading and goes
    // idle, so the stop causes no reading of its own.
    Context->AcquisitionStopped = TRUE;
    TraceTimerResolution(ExSetTimerResolution(kTimerResolution, FALSE));
    WdfWaitLockRelease(Context->Lock);
  }
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "-Vyl3310StopAcquisition:%s:%08X\n", TraceResult(Status),
             Status);
  return Status;
}
