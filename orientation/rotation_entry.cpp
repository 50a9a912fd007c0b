#include "orientation/rotation_entry.h"

#include "platform/kernel.h"
#include "platform/trace.h"

namespace {

// The weight of the first, second and third fraction digit: the floats nearest 0.1, 0.01 and 0.001.
const FLOAT FractionWeights[3] = {0.1f, 0.01f, 0.001f};
static_assert(__builtin_bit_cast(ULONG, 0.1f) == 0x3DCCCCCD);
static_assert(__builtin_bit_cast(ULONG, 0.01f) == 0x3C23D70A);
static_assert(__builtin_bit_cast(ULONG, 0.001f) == 0x3A83126F);

constexpr ULONG kFractionDigits = 3;

// Room for a whole row text and its terminating zero.
constexpr USHORT kEntryBufferLength = kRotationEntryMaxLength + 1;

// Whether the number is negative, decided the way the integer conversion reads its sign: white space (every
// character up to ' ') is skipped, then a '-' makes it negative.
BOOLEAN IsNegativeNumber(PCSTR Text) {
  ULONG Index = 0;
  while (Text[Index] != 0 && static_cast<UCHAR>(Text[Index]) <= ' ') {
    ++Index;
  }
  return Text[Index] == '-' ? TRUE : FALSE;
}

NTSTATUS ReadFloat(PCSTR Text, FLOAT* Value) {
  if (Text == nullptr || Text[0] == 0 || Value == nullptr) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "StringToFloat ERROR! Invalid parameter %#x!\n",
               STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }

  *Value = 0.0f;

  ANSI_STRING Ansi;
  RtlInitAnsiString(&Ansi, Text);
  WCHAR Wide[kEntryBufferLength];
  UNICODE_STRING Unicode;
  Unicode.Length = 0;
  Unicode.MaximumLength = sizeof(Wide);
  Unicode.Buffer = Wide;
  NTSTATUS Status = RtlAnsiStringToUnicodeString(&Unicode, &Ansi, FALSE);
  if (!NT_SUCCESS(Status)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "StringToFloat ERROR! Failed to convert to unicode %#x!\n",
               Status);
    return Status;
  }

  ULONG Integer = 0;
  Status = RtlUnicodeStringToInteger(&Unicode, 10, &Integer);
  if (!NT_SUCCESS(Status)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "StringToFloat ERROR! Failed to convert unicode to integer %#x!\n",
               Status);
    return Status;
  }
  *Value = static_cast<FLOAT>(static_cast<LONG>(Integer));

  // The fraction follows the text's first '.', wherever it is.
  PCSTR Point = Text;
  while (*Point != 0 && *Point != '.') {
    ++Point;
  }
  if (*Point == 0) {
    return STATUS_SUCCESS;
  }

  // The integer part's sign carries into the fraction: "-1.5" is -1 - 0.5, and "-0.5" is -0.5.
  const BOOLEAN Negative = IsNegativeNumber(Text);
  PCSTR Digit = Point + 1;
  for (ULONG Index = 0; Index < kFractionDigits; ++Index) {
    if (Digit[Index] < '0' || Digit[Index] > '9') {
      break;
    }
    const double Part = static_cast<double>(FractionWeights[Index]) * static_cast<double>(Digit[Index] - '0');
    *Value = static_cast<FLOAT>(Negative ? static_cast<double>(*Value) - Part : static_cast<double>(*Value) + Part);
  }
  return STATUS_SUCCESS;
}

NTSTATUS ParseEntry(PCANSI_STRING Entry, FLOAT Row[3]) {
  if (Entry == nullptr || Row == nullptr || Entry->Length > kRotationEntryMaxLength ||
      (Entry->Buffer == nullptr && Entry->Length != 0)) {
    TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "ParseRotationMatrixEntry ERROR! Invalid parameter %#x!\n",
               STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }

  // A copy that always ends with a zero, so each token can be ended in place.
  CHAR Text[kEntryBufferLength];
  for (ULONG Index = 0; Index < kEntryBufferLength; ++Index) {
    Text[Index] = 0;
  }
  for (ULONG Index = 0; Index < Entry->Length; ++Index) {
    Text[Index] = Entry->Buffer[Index];
  }
  FLOAT Values[3] = {0.0f, 0.0f, 0.0f};

  // Every single space ends a token and the first zero ends the last one, so empty tokens (two spaces in a row,
  // a leading or a trailing space) take a value too. A token's status is not examined: one that cannot be read
  // leaves its value 0.0. Tokens after the third are skipped without being read.
  ULONG Token = 0;
  ULONG Start = 0;
  for (ULONG Index = 0; Index < kEntryBufferLength; ++Index) {
    const CHAR Character = Text[Index];
    if (Character != ' ' && Character != 0) {
      continue;
    }
    Text[Index] = 0;
    if (Token < 3) {
      (VOID) StringToFloat(reinterpret_cast<PCSTR>(&Text[Start]), &Values[Token]);
    }
    ++Token;
    Start = Index + 1;
    if (Character == 0) {
      break;
    }
  }

  Row[0] = Values[0];
  Row[1] = Values[1];
  Row[2] = Values[2];
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS StringToFloat(PCSTR Text, FLOAT* Value) {
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "+StringToFloat\n");
  NTSTATUS Status = ReadFloat(Text, Value);
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "-StringToFloat:%s:%08X\n", TraceResult(Status), Status);
  return Status;
}

NTSTATUS ParseRotationMatrixEntry(PCANSI_STRING Entry, FLOAT Row[3]) {
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "+ParseRotationMatrixEntry\n");
  NTSTATUS Status = ParseEntry(Entry, Row);
  TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENTRY_EXIT, "-ParseRotationMatrixEntry:%s:%08X\n", TraceResult(Status),
             Status);
  return Status;
}
