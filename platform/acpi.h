// ACPI method evaluation through the device's own stack: the input and output records of
// IOCTL_ACPI_EVAL_METHOD_EX.
#pragma once

#include "platform/ntdef.h"

constexpr ULONG IOCTL_ACPI_EVAL_METHOD_EX = 0x0032C018;
constexpr ULONG ACPI_EVAL_INPUT_BUFFER_SIGNATURE_EX = 0x41696541;  // bytes "AeiA"
constexpr ULONG ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE = 0x426F6541;    // bytes "AeoB"
constexpr ULONG ACPI_METHOD_NAME_LENGTH_EX = 256;

constexpr USHORT ACPI_METHOD_ARGUMENT_INTEGER = 0;
constexpr USHORT ACPI_METHOD_ARGUMENT_STRING = 1;
constexpr USHORT ACPI_METHOD_ARGUMENT_BUFFER = 2;
constexpr USHORT ACPI_METHOD_ARGUMENT_PACKAGE = 3;     // a package whose elements are arguments of their own
constexpr USHORT ACPI_METHOD_ARGUMENT_PACKAGE_EX = 4;  // the same, in the answer of an _EX evaluation

typedef struct _ACPI_EVAL_INPUT_BUFFER_EX {
  ULONG Signature;
  CHAR MethodName[ACPI_METHOD_NAME_LENGTH_EX];  // zero-terminated path of the method under the device
} ACPI_EVAL_INPUT_BUFFER_EX, *PACPI_EVAL_INPUT_BUFFER_EX;

// One element of a method's result. Data holds DataLength bytes; an element occupies at least the four bytes
// of Argument, so the next one starts 4 + max(DataLength, 4) bytes after this one. A string's DataLength counts
// its terminating zero.
typedef struct _ACPI_METHOD_ARGUMENT {
  USHORT Type;
  USHORT DataLength;
  union {
    ULONG Argument;
    UCHAR Data[4];
  };
} ACPI_METHOD_ARGUMENT, *PACPI_METHOD_ARGUMENT;

constexpr ULONG ACPI_METHOD_ARGUMENT_HEADER_LENGTH = 4;

typedef struct _ACPI_EVAL_OUTPUT_BUFFER {
  ULONG Signature;
  ULONG Length;  // bytes of the whole answer, header included
  ULONG Count;   // elements that follow
  ACPI_METHOD_ARGUMENT Argument[1];
} ACPI_EVAL_OUTPUT_BUFFER, *PACPI_EVAL_OUTPUT_BUFFER;

constexpr ULONG ACPI_EVAL_OUTPUT_BUFFER_HEADER_LENGTH = 12;
