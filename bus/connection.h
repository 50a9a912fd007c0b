// Finding and opening the chip's I2C connection among the device's translated hardware resources. These run
// inside Vyl3310InitializeDevice, whose name their messages carry; they have no traces of their own.
#pragma once

#include "platform/wdf.h"

// Room for the target path: "\Device\RESOURCE_HUB\" and 16 hexadecimal digits, in 76 wide characters.
constexpr USHORT kTargetPathBytes = 152;

// The one I2C connection's 64-bit id. STATUS_UNSUCCESSFUL unless there is exactly one; a missing or second
// interrupt is only a warning.
NTSTATUS I2CSensorFindConnection(WDFCMRESLIST Resources, ULONGLONG* ConnectionId);

// A remote I/O target with the device as its parent, created but not open.
NTSTATUS I2CSensorCreateTarget(WDFDEVICE Device, WDFIOTARGET* Target);

// "\Device\RESOURCE_HUB\" and the id as 16 lowercase hexadecimal digits, into Path's caller-supplied buffer of
// kTargetPathBytes bytes.
NTSTATUS I2CSensorBuildTargetPath(ULONGLONG ConnectionId, PUNICODE_STRING Path);

// Opens the target by that path; the path need only live for the call.
NTSTATUS I2CSensorOpenTarget(WDFIOTARGET Target, PUNICODE_STRING Path);
