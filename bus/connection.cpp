/*
 * Leads from a device's assigned resources to an open I/O target on its I2C connection. The
 * connection id found in the resource list is turned into a path, and the path opens the target
 * that was created under the device. Each step reports failure through its status and a trace
 * line, and keeps no state of its own.
 */
#include "bus/connection.h"

#include "platform/resources.h"
#include "platform/trace.h"

namespace {

constexpr ULONG kIdTextCharacters = 17;  // 16 digits and the terminating zero
constexpr ULONG kIdDigits = 16;

}  // namespace

// ConnectionId is written as connections are found, even if the count then proves wrong, and stays
// untouched if there is none. Use it only on success.
NTSTATUS I2CSensorFindConnection(WDFCMRESLIST Resources, ULONGLONG* ConnectionId) {
  const ULONG Count = WdfCmResourceListGetCount(Resources);
  LONG Interrupts = 0;
  LONG I2cConnections = 0;
  for (ULONG Index = 0; Index < Count; ++Index) {
    PCM_PARTIAL_RESOURCE_DESCRIPTOR Descriptor = WdfCmResourceListGetDescriptor(Resources, Index);
    if (Descriptor == nullptr) {
      continue;
    }
    if (Descriptor->Type == CmResourceTypeInterrupt) {
      ++Interrupts;
    } else if (Descriptor->Type == CmResourceTypeConnection &&
               Descriptor->u.Connection.Class == CM_RESOURCE_CONNECTION_CLASS_SERIAL &&
               Descriptor->u.Connection.Type == CM_RESOURCE_CONNECTION_TYPE_SERIAL_I2C) {
      // The high half is widened before the shift, as 32 bits cannot be shifted by 32. High 1 and
      // low 0x20 give 0x100000020.
      ++I2cConnections;
      *ConnectionId =
          (static_cast<ULONGLONG>(Descriptor->u.Connection.IdHighPart) << 32) | Descriptor->u.Connection.IdLowPart;
    }
  }
  // With two connections the later id would have overwritten the earlier one, so anything but
  // exactly one is refused.
  if (I2cConnections != 1) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER,
               "Vyl3310InitializeDevice ERROR! Unexpected I2C connection count: %d", I2cConnections);
    return STATUS_UNSUCCESSFUL;
  }
  // The interrupt is never connected: a missing or extra one is worth a warning, not a failure.
  if (Interrupts != 1) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER,
               "Vyl3310InitializeDevice ERROR! Unexpected interrupt connection count: %d", Interrupts);
  }
  return STATUS_SUCCESS;
}

NTSTATUS I2CSensorCreateTarget(WDFDEVICE Device, WDFIOTARGET* Target) {
  *Target = nullptr;
  WDF_OBJECT_ATTRIBUTES Attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&Attributes);
  // Parented to the device, the target is deleted along with it by the framework.
  Attributes.ParentObject = Device;
  NTSTATUS Status = WdfIoTargetCreate(Device, &Attributes, Target);
  if (!NT_SUCCESS(Status)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "Vyl3310InitializeDevice ERROR! WdfIoTargetCreate failed %#x )",
               Status);
  }
  return Status;
}

NTSTATUS I2CSensorBuildTargetPath(ULONGLONG ConnectionId, PUNICODE_STRING Path) {
  WCHAR IdText[kIdTextCharacters];
  // Padded with zeros to the full 16 digits: id 0x1f becomes 000000000000001f.
  NTSTATUS Status =
      RtlStringCchPrintfW(IdText, kIdTextCharacters, u"%0*I64x", static_cast<int>(kIdDigits), ConnectionId);
  if (NT_SUCCESS(Status)) {
    // Only the lengths are set here. The caller must have pointed Path->Buffer at kTargetPathBytes
    // or more of writable memory.
    Path->Length = 0;
    Path->MaximumLength = kTargetPathBytes;
    Status = RtlUnicodeStringPrintf(Path, u"%s%s", u"\\Device\\RESOURCE_HUB\\", IdText);
  }
  if (!NT_SUCCESS(Status)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "Vyl3310InitializeDevice ERROR! Target String Creation Failed %#x",
               Status);
  }
  return Status;
}

NTSTATUS I2CSensorOpenTarget(WDFIOTARGET Target, PUNICODE_STRING Path) {
  WDF_IO_TARGET_OPEN_PARAMS Params = {};
  Params.Size = sizeof(WDF_IO_TARGET_OPEN_PARAMS);
  Params.Type = WdfIoTargetOpenByName;
  // Copies the descriptor, not the characters, so the path's buffer must stay valid during the
  // open.
  Params.TargetDeviceName = *Path;
  Params.DesiredAccess = FILE_ALL_ACCESS;
  // Zero shares the connection with no other opener.
  Params.ShareAccess = 0;
  Params.FileAttributes = 0;
  // Opens what exists and fails otherwise; nothing is created.
  Params.CreateDisposition = FILE_OPEN;
  Params.CreateOptions = FILE_NON_DIRECTORY_FILE;
  NTSTATUS Status = WdfIoTargetOpen(Target, &Params);
  if (!NT_SUCCESS(Status)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "Vyl3310InitializeDevice ERROR! WdfIoTargetOpen failed. %#x",
               Status);
  }
  return Status;
}
