#include "orientation/acpi_matrix.h"

#include "orientation/fixed_text.h"
#include "orientation/rotation_entry.h"
#include "platform/acpi.h"
#include "platform/kernel.h"
#include "platform/trace.h"

namespace {

// ROTM gives one element per row.
constexpr ULONG kRotationRows = 3;
// The row texts the driver reads: at least "0 0 0" (five bytes with the zero) and at most 20 bytes.
constexpr USHORT kRotationEntryMinDataLength = 5;
constexpr USHORT kRotationEntryMaxDataLength = 20;

ULONG ReadUlong(const UCHAR* Bytes) {
  return static_cast<ULONG>(Bytes[0]) | static_cast<ULONG>(Bytes[1]) << 8 | static_cast<ULONG>(Bytes[2]) << 16 |
         static_cast<ULONG>(Bytes[3]) << 24;
}

USHORT ReadUshort(const UCHAR* Bytes) {
  return static_cast<USHORT>(Bytes[0] | Bytes[1] << 8);
}

BOOLEAN ContainsZero(const UCHAR* Bytes, ULONG Length) {
  for (ULONG Index = 0; Index < Length; ++Index) {
    if (Bytes[Index] == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

VOID InitEvaluationInput(PACPI_EVAL_INPUT_BUFFER_EX Input) {
  PUCHAR Bytes = reinterpret_cast<PUCHAR>(Input);
  for (ULONG Index = 0; Index < sizeof(*Input); ++Index) {
    Bytes[Index] = 0;
  }
  Input->Signature = ACPI_EVAL_INPUT_BUFFER_SIGNATURE_EX;
  Input->MethodName[0] = 'R';
  Input->MethodName[1] = 'O';
  Input->MethodName[2] = 'T';
  Input->MethodName[3] = 'M';
}

// Reads the three elements of ROTM's answer into the rows. Every element, read or passed over, must lie within
// the buffer. A row text runs to its first zero byte, which need not be counted in the element's data length but
// must come before the end of the buffer.
NTSTATUS ReadRotationRows(const UCHAR* Output, FLOAT RotationMatrix[9]) {
  if (ReadUlong(Output) != ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE || ReadUlong(Output + 8) != kRotationRows) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER,
               "GetRotationMatrixFromAcpi ERROR! IOCTL_ACPI_EVAL_METHOD_EX data not valid!\n");
    return STATUS_ACPI_INVALID_DATA;
  }

  ULONG Offset = ACPI_EVAL_OUTPUT_BUFFER_HEADER_LENGTH;
  for (ULONG Row = 0; Row < kRotationRows; ++Row) {
    if (Offset + ACPI_METHOD_ARGUMENT_HEADER_LENGTH > kRotationMatrixOutputLength) {
      TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER,
                 "GetRotationMatrixFromAcpi ERROR! IOCTL_ACPI_EVAL_METHOD_EX data not valid!\n");
      return STATUS_ACPI_INVALID_DATA;
    }
    const USHORT Type = ReadUshort(Output + Offset);
    const USHORT DataLength = ReadUshort(Output + Offset + 2);
    const UCHAR* Data = Output + Offset + ACPI_METHOD_ARGUMENT_HEADER_LENGTH;
    if (Offset + ACPI_METHOD_ARGUMENT_HEADER_LENGTH + DataLength > kRotationMatrixOutputLength) {
      TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER,
                 "GetRotationMatrixFromAcpi ERROR! IOCTL_ACPI_EVAL_METHOD_EX data not valid!\n");
      return STATUS_ACPI_INVALID_DATA;
    }

    if (Type == ACPI_METHOD_ARGUMENT_STRING && DataLength >= kRotationEntryMinDataLength &&
        DataLength <= kRotationEntryMaxDataLength) {
      const ULONG DataOffset = Offset + ACPI_METHOD_ARGUMENT_HEADER_LENGTH;
      if (!ContainsZero(Data, kRotationMatrixOutputLength - DataOffset)) {
        TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER,
                   "GetRotationMatrixFromAcpi ERROR! IOCTL_ACPI_EVAL_METHOD_EX data not valid!\n");
        return STATUS_ACPI_INVALID_DATA;
      }
      ANSI_STRING Entry;
      RtlInitAnsiString(&Entry, reinterpret_cast<PCSZ>(Data));
      // A text longer than a row can be (its zero past the element's 20 bytes) is the parser's to refuse.
      NTSTATUS Status = ParseRotationMatrixEntry(&Entry, &RotationMatrix[Row * 3]);
      if (!NT_SUCCESS(Status)) {
        TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER,
                   "GetRotationMatrixFromAcpi ERROR! Failed to parse RotationEntry %#x!\n", Status);
        return Status;
      }
    }
    // Any other element is passed over; its row keeps what it holds.

    // An element occupies at least the four bytes of its Argument.
    const ULONG Occupied =
        DataLength > sizeof(ULONG) ? static_cast<ULONG>(DataLength) : static_cast<ULONG>(sizeof(ULONG));
    Offset += ACPI_METHOD_ARGUMENT_HEADER_LENGTH + Occupied;
  }
  return STATUS_SUCCESS;
}

// The rows are parsed in a saved floating-point state, the only floating-point work of reading the matrix. A state
// that cannot be saved fails the read, the rows unwritten.
NTSTATUS ReadRotationRowsSaved(const UCHAR* Output, FLOAT RotationMatrix[9]) {
  KFLOATING_SAVE FloatSave;
  NTSTATUS Status = KeSaveFloatingPointState(&FloatSave);
  if (!NT_SUCCESS(Status)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER,
               "GetRotationMatrixFromAcpi ERROR! KeSaveFloatingPointState failed %#x!\n", Status);
    return Status;
  }
  Status = ReadRotationRows(Output, RotationMatrix);
  KeRestoreFloatingPointState(&FloatSave);
  return Status;
}

NTSTATUS ReadRotationMatrix(WDFDEVICE Device, FLOAT RotationMatrix[9]) {
  if (Device == nullptr || RotationMatrix == nullptr) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "GetRotationMatrixFromAcpi ERROR! Invalid parameter %#x!\n",
               STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }

  WDFIOTARGET Target = WdfDeviceGetIoTarget(Device);

  ACPI_EVAL_INPUT_BUFFER_EX Input;
  InitEvaluationInput(&Input);

  PUCHAR Output =
      static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, kRotationMatrixOutputLength, kRotationMatrixPoolTag));
  if (Output == nullptr) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER,
               "GetRotationMatrixFromAcpi ERROR! Failed to allocate memory for out buffer!\n");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  for (ULONG Index = 0; Index < kRotationMatrixOutputLength; ++Index) {
    Output[Index] = 0;
  }

  WDF_MEMORY_DESCRIPTOR InputDescriptor;
  WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&InputDescriptor, &Input, sizeof(Input));
  WDF_MEMORY_DESCRIPTOR OutputDescriptor;
  WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&OutputDescriptor, Output, kRotationMatrixOutputLength);

  // No time-out: the evaluation takes as long as the firmware needs. The byte count is not examined.
  ULONG_PTR BytesReturned = 0;
  NTSTATUS Status = WdfIoTargetSendIoctlSynchronously(Target, nullptr, IOCTL_ACPI_EVAL_METHOD_EX, &InputDescriptor,
                                                      &OutputDescriptor, nullptr, &BytesReturned);
  if (!NT_SUCCESS(Status)) {
    // A firmware without ROTM is not an error of this function; the caller decides.
    if (Status != STATUS_OBJECT_NAME_NOT_FOUND) {
      TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER,
                 "GetRotationMatrixFromAcpi ERROR! IOCTL_ACPI_EVAL_METHOD_EX call failed %#x!\n", Status);
    }
  } else {
    Status = ReadRotationRowsSaved(Output, RotationMatrix);
  }

  ExFreePoolWithTag(Output, kRotationMatrixPoolTag);
  return Status;
}

NTSTATUS InitMatrix(WDFDEVICE Device, FLOAT RotationMatrix[9]) {
  if (RotationMatrix == nullptr) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "InitTransformationMatrix ERROR! Invalid parameter %#x!\n",
               STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }

  RotationMatrix[0] = 0.0f;
  RotationMatrix[1] = 0.0f;
  RotationMatrix[2] = 0.0f;

  NTSTATUS Status = GetRotationMatrixFromAcpi(Device, RotationMatrix);
  if (!NT_SUCCESS(Status)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER,
               "InitTransformationMatrix Error! Failed to read rotation matrix from ACPI. %#X\n", Status);
    return Status;
  }

  // The kernel's debug print formats no floating point: each element goes out as the text "%f" gives it.
  for (ULONG Row = 0; Row < kRotationRows; ++Row) {
    CHAR Text[3][kFixedTextLength];
    for (ULONG Column = 0; Column < 3; ++Column) {
      FormatFixedText(&RotationMatrix[Row * 3 + Column], Text[Column]);
    }
    TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DRIVER,
               "InitTransformationMatrix RotationMatrix axis [%d]:[%s, %s, %s]\n", static_cast<int>(Row), Text[0],
               Text[1], Text[2]);
  }
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS GetRotationMatrixFromAcpi(WDFDEVICE Device, FLOAT RotationMatrix[9]) {
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "+GetRotationMatrixFromAcpi\n");
  NTSTATUS Status = ReadRotationMatrix(Device, RotationMatrix);
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "-GetRotationMatrixFromAcpi:%s:%08X\n", TraceResult(Status),
             Status);
  return Status;
}

NTSTATUS InitTransformationMatrix(WDFDEVICE Device, FLOAT RotationMatrix[9]) {
  NTSTATUS Status = InitMatrix(Device, RotationMatrix);
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "-InitTransformationMatrix:%s:%08X\n", TraceResult(Status),
             Status);
  return Status;
}
