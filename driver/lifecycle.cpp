#include "driver/lifecycle.h"

#include "bus/connection.h"
#include "calibration/hooks.h"
#include "driver/worker.h"
#include "orientation/acpi_matrix.h"
#include "platform/kernel.h"
#include "platform/shared_access.h"
#include "platform/trace.h"
#include "platform/wdf.h"

namespace {

// Starts the worker and keeps a reference to its thread object in WorkerThread. A thread whose reference cannot
// be taken is ended and waited for here, through its handle, so it never outlives the context.
NTSTATUS StartWorker(DEVICE_CONTEXT* Context) {
  OBJECT_ATTRIBUTES Attributes;
  // A kernel handle: it lives in the system's handle table, out of reach of whatever process the caller runs in.
  InitializeObjectAttributes(&Attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE Thread = nullptr;
  NTSTATUS Status =
      PsCreateSystemThread(&Thread, THREAD_ALL_ACCESS, &Attributes, nullptr, nullptr, VYLThreadProc, Context);
  if (!NT_SUCCESS(Status)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER,
               "Vyl3310InitializeDevice Error! Worker thread creation failed:%#x\n", Status);
    return Status;
  }
  PVOID Object = nullptr;
  Status = ObReferenceObjectByHandle(Thread, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &Object, nullptr);
  if (!NT_SUCCESS(Status)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER,
               "Vyl3310InitializeDevice Error! failed to get thread object ref:%#x\n", Status);
    KeSetEvent(&Context->ExitEvent, 0, FALSE);
    ZwWaitForSingleObject(Thread, FALSE, nullptr);
  } else {
    Context->WorkerThread = static_cast<PKTHREAD>(Object);
  }
  ZwClose(Thread);
  return Status;
}

NTSTATUS InitializeDevice(WDFDEVICE Device, DEVICE_CONTEXT* Context, WDFCMRESLIST ResourcesTranslated) {
  Context->Lock = nullptr;
  Context->Device = Device;

  // A device without a mounting matrix is not a failed device: its samples go out unrotated.
  NTSTATUS Status = InitTransformationMatrix(Device, Context->RotationMatrix);
  if (!NT_SUCCESS(Status)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER,
               "Vyl3310InitializeDeviceERROR! InitTransformationMatrix() failed %#x\n", Status);
    Context->RotationValid = FALSE;
  } else {
    Context->RotationValid = TRUE;
  }

  ULONGLONG ConnectionId = 0;
  Status = I2CSensorFindConnection(ResourcesTranslated, &ConnectionId);
  if (!NT_SUCCESS(Status)) {
    return Status;
  }
  Status = I2CSensorCreateTarget(Device, &Context->I2cTarget);
  if (!NT_SUCCESS(Status)) {
    return Status;
  }
  Status = WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &Context->Lock);
  if (!NT_SUCCESS(Status)) {
    Context->Lock = nullptr;
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "Vyl3310InitializeDevice ERROR! initing Lock 0x%08X!\n", Status);
    return Status;
  }
  WCHAR PathBuffer[kTargetPathBytes / sizeof(WCHAR)];
  UNICODE_STRING Path = {0, kTargetPathBytes, PathBuffer};
  Status = I2CSensorBuildTargetPath(ConnectionId, &Path);
  if (!NT_SUCCESS(Status)) {
    return Status;
  }
  Status = I2CSensorOpenTarget(Context->I2cTarget, &Path);
  if (!NT_SUCCESS(Status)) {
    return Status;
  }

  // Everything the worker uses is in place before it starts.
  WriteIndivisible(&Context->IntervalMs, static_cast<ULONG>(0));
  KeInitializeEvent(&Context->ExitEvent, SynchronizationEvent, FALSE);
  KeInitializeEvent(&Context->IntervalEvent, SynchronizationEvent, FALSE);
  return StartWorker(Context);
}

}  // namespace

NTSTATUS NTAPI Vyl3310InitializeDevice(WDFDEVICE Device, DEVICE_CONTEXT* Context, WDFCMRESLIST,
                                       WDFCMRESLIST ResourcesTranslated) {
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "+Vyl3310InitializeDevice\n");
  NTSTATUS Status = STATUS_INVALID_PARAMETER;
  if (Context == nullptr) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "Vyl3310InitializeDevice ERROR! no valid sensor context\n");
  } else {
    Status = InitializeDevice(Device, Context, ResourcesTranslated);
  }
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "-Vyl3310InitializeDevice:%s:%08X\n", TraceResult(Status),
             Status);
  return Status;
}

NTSTATUS NTAPI Vyl3310UnInitializeDevice(WDFDEVICE, DEVICE_CONTEXT* Context) {
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "+Vyl3310UnInitializeDevice\n");
  NTSTATUS Status = STATUS_INVALID_PARAMETER;
  if (Context == nullptr) {
    // Refused rather than read through: the class extension always passes its context.
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "Vyl3310UnInitializeDevice Error! no valid sensor context\n");
  } else {
    // The worker ends first: a reading in progress completes, and only then does the lock go.
    if (Context->WorkerThread != nullptr) {
      KeSetEvent(&Context->ExitEvent, 0, FALSE);
      KeWaitForSingleObject(Context->WorkerThread, Executive, KernelMode, FALSE, nullptr);
      ObfDereferenceObject(Context->WorkerThread);
      Context->WorkerThread = nullptr;
    }
    if (Context->Lock != nullptr) {
      WdfObjectDelete(Context->Lock);
      Context->Lock = nullptr;
    }
    Status = VylCalibrationDeInit(Context);
    if (!NT_SUCCESS(Status)) {
      TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER,
                 "Vyl3310UnInitializeDevice Error! VylCalibrationDeInit failed: %#X\n", Status);
    }
  }
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "-Vyl3310UnInitializeDevice:%s:%08X\n", TraceResult(Status),
             Status);
  return Status;
}
