// The device's mounting rotation, as the board's firmware gives it: the ACPI method ROTM under the device returns
// a package of three strings, one row of the matrix each (see rotation_entry.h for the row text).
#pragma once

#include "platform/wdf.h"

// The output buffer for ROTM's answer: the answer's header and three elements, room for rows of the usual size.
constexpr ULONG kRotationMatrixOutputLength = 83;
constexpr ULONG kRotationMatrixPoolTag = 0x784C5455;  // "UTLx"

// Evaluates ROTM through the device's own I/O target and reads its three elements into the rows of
// RotationMatrix (row-major). A string element of data length 5 to 20 is read into its row; any other element is
// passed over and its row keeps what it holds. An answer that is not a package of exactly three elements, or whose
// elements reach past the end of the output buffer, is STATUS_ACPI_INVALID_DATA. STATUS_OBJECT_NAME_NOT_FOUND,
// without a message, when the firmware has no ROTM.
NTSTATUS GetRotationMatrixFromAcpi(WDFDEVICE Device, FLOAT RotationMatrix[9]);

// Reads the rotation from the firmware into RotationMatrix. The first row is cleared beforehand; the other rows
// keep what they hold unless the firmware gives them.
NTSTATUS InitTransformationMatrix(WDFDEVICE Device, FLOAT RotationMatrix[9]);
