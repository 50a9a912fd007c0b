// The kernel's counted-string services: initializing ANSI and Unicode strings, widening ANSI text, reading an
// integer from a Unicode string, and bounded wide-string formatting. Pure functions of their arguments: they
// touch no simulation state.
#include <stdarg.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/kernel.h"
#include "platform/native_strings.h"

namespace {

constexpr size_t kMaxAnsiChars = 65534;     // Length 65534, MaximumLength 65535
constexpr size_t kMaxUnicodeChars = 32766;  // Length 65532, MaximumLength 65534
constexpr size_t kMaxCounted = 0xFFFF;      // the largest byte count a USHORT length can hold

// Counts the characters before the first zero, looking at no more than `limit` of them.
template <typename Char>
size_t bounded_length(const Char* text, size_t limit) {
  size_t length = 0;
  while (length < limit && text[length] != 0) {
    ++length;
  }
  return length;
}

constexpr char16_t widen(char c) {
  return static_cast<char16_t>(static_cast<unsigned char>(c));
}

// The value of a digit character in any base up to 16, or -1.
int digit_value(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

}  // namespace

extern "C" {

VOID NTAPI RtlInitAnsiString(PANSI_STRING Destination, PCSZ Source) {
  if (Source == nullptr) {
    Destination->Buffer = nullptr;
    Destination->Length = 0;
    Destination->MaximumLength = 0;
    return;
  }
  const size_t length = bounded_length(Source, kMaxAnsiChars);
  Destination->Buffer = const_cast<PCHAR>(Source);
  Destination->Length = static_cast<USHORT>(length);
  Destination->MaximumLength = static_cast<USHORT>(length + 1);
}

VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING Destination, PCWSTR Source) {
  if (Source == nullptr) {
    Destination->Buffer = nullptr;
    Destination->Length = 0;
    Destination->MaximumLength = 0;
    return;
  }
  const size_t length = bounded_length(Source, kMaxUnicodeChars);
  Destination->Buffer = const_cast<PWCH>(Source);
  Destination->Length = static_cast<USHORT>(length * sizeof(WCHAR));
  Destination->MaximumLength = static_cast<USHORT>((length + 1) * sizeof(WCHAR));
}

NTSTATUS NTAPI RtlAnsiStringToUnicodeString(PUNICODE_STRING Destination, PCANSI_STRING Source,
                                            BOOLEAN AllocateDestinationString) {
  if (Destination == nullptr || Source == nullptr) return STATUS_INVALID_PARAMETER;
  // The simulation does not allocate strings: the driver must supply the destination buffer.
  if (AllocateDestinationString) return STATUS_INVALID_PARAMETER;
  if (Source->Buffer == nullptr && Source->Length != 0) return STATUS_INVALID_PARAMETER;

  const size_t characters = Source->Length;
  const size_t required = (characters + 1) * sizeof(WCHAR);
  if (required > kMaxCounted) return STATUS_INVALID_PARAMETER;
  if (required > Destination->MaximumLength) return STATUS_BUFFER_OVERFLOW;
  if (Destination->Buffer == nullptr) return STATUS_INVALID_PARAMETER;

  for (size_t i = 0; i < characters; ++i) {
    Destination->Buffer[i] = widen(Source->Buffer[i]);
  }
  Destination->Buffer[characters] = 0;
  Destination->Length = static_cast<USHORT>(characters * sizeof(WCHAR));
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) {
  if (String == nullptr || Value == nullptr) return STATUS_INVALID_PARAMETER;
  if (Base != 0 && Base != 2 && Base != 8 && Base != 10 && Base != 16) return STATUS_INVALID_PARAMETER;
  const size_t available = String->Length / sizeof(WCHAR);
  if (String->Buffer == nullptr && available != 0) return STATUS_INVALID_PARAMETER;

  const WCHAR* text = String->Buffer;
  const size_t end = available == 0 ? 0 : bounded_length(text, available);
  size_t i = 0;
  while (i < end && text[i] <= u' ') {
    ++i;
  }
  bool negative = false;
  if (i < end && (text[i] == u'+' || text[i] == u'-')) {
    negative = text[i] == u'-';
    ++i;
  }
  if (Base == 0) {
    Base = 10;
    if (i + 1 < end && text[i] == u'0') {
      const char16_t marker = text[i + 1];
      const ULONG prefixed = marker == u'x' ? 16 : marker == u'o' ? 8 : marker == u'b' ? 2 : 0;
      if (prefixed != 0) {
        Base = prefixed;
        i += 2;
      }
    }
  }

  ULONG result = 0;
  for (; i < end; ++i) {
    const int digit = digit_value(text[i]);
    if (digit < 0 || static_cast<ULONG>(digit) >= Base) break;
    result = result * Base + static_cast<ULONG>(digit);
  }
  *Value = negative ? 0u - result : result;
  return STATUS_SUCCESS;
}

// The bounded formatting is the native image's own (platform/native_strings.cpp): the simulation formats as the
// image does on the real kernel, by the same code.
NTSTATUS RtlStringCchPrintfW(PWSTR Destination, SIZE_T DestinationCharacters, PCWSTR Format, ...) {
  va_list args;
  va_start(args, Format);
  const NTSTATUS status = NativeStringCchVPrintfW(Destination, DestinationCharacters, Format, args);
  va_end(args);
  return status;
}

NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING Destination, PCWSTR Format, ...) {
  va_list args;
  va_start(args, Format);
  const NTSTATUS status = NativeUnicodeStringVPrintf(Destination, Format, args);
  va_end(args);
  return status;
}

}  // extern "C"
