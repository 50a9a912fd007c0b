// The bounded wide-string formatting helpers for the native image (vy3310.sys). The real kernel exports neither
// RtlStringCchPrintfW nor RtlUnicodeStringPrintf: the kit ships them as a static library, so the image carries its
// own; the simulated platform formats with these too. Flags - 0 # + space, widths and precisions (also
// '*'), sizes l, ll and I64, conversions d i u x X c s (wide) S (narrow) and %%.
#include "platform/native_strings.h"

namespace {

constexpr SIZE_T kMaxPrintfChars = 2147483647;
constexpr SIZE_T kMaxFieldWidth = 2147483647;

// Text written straight into the destination, up to its capacity; what would go beyond is dropped and
// remembered as truncation.
struct BoundedWriter {
  PWSTR Buffer;
  SIZE_T Capacity;
  SIZE_T Length;
  BOOLEAN Truncated;
};

VOID Put(BoundedWriter* Out, WCHAR C, SIZE_T Count) {
  for (SIZE_T I = 0; I < Count; ++I) {
    if (Out->Length == Out->Capacity) {
      Out->Truncated = TRUE;
      return;
    }
    Out->Buffer[Out->Length++] = C;
  }
}

template <typename Char>
SIZE_T BoundedLength(const Char* Text, SIZE_T Limit) {
  SIZE_T Length = 0;
  while (Length < Limit && Text[Length] != 0) {
    ++Length;
  }
  return Length;
}

WCHAR Widen(char C) {
  return static_cast<WCHAR>(static_cast<UCHAR>(C));
}
WCHAR Widen(WCHAR C) {
  return C;
}

template <typename Char>
VOID PutText(BoundedWriter* Out, const Char* Text, SIZE_T Count) {
  for (SIZE_T I = 0; I < Count; ++I) {
    Put(Out, Widen(Text[I]), 1);
  }
}

struct FIELD {
  BOOLEAN Left;
  BOOLEAN Zero;
  BOOLEAN Alternate;
  BOOLEAN Plus;
  BOOLEAN Space;
  SIZE_T Width;
  BOOLEAN HasPrecision;
  SIZE_T Precision;
};

VOID PutPadding(BoundedWriter* Out, SIZE_T Used, SIZE_T Width) {
  if (Width > Used) Put(Out, u' ', Width - Used);
}

VOID PutInteger(BoundedWriter* Out, const FIELD* Field, ULONGLONG Magnitude, BOOLEAN Negative, BOOLEAN Signed,
                ULONG Base, BOOLEAN Upper) {
  char Digits[24];
  SIZE_T Count = 0;
  const BOOLEAN Nonzero = Magnitude != 0;
  // An explicit precision of zero prints no digits for the value zero.
  if (Nonzero || !Field->HasPrecision || Field->Precision != 0) {
    const char* Symbols = Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
      Digits[Count++] = Symbols[Magnitude % Base];
      Magnitude /= Base;
    } while (Magnitude != 0);
  }
  const char* Sign = "";
  if (Signed) Sign = Negative ? "-" : Field->Plus ? "+" : Field->Space ? " " : "";
  const char* Prefix = (Field->Alternate && Base == 16 && Nonzero) ? (Upper ? "0X" : "0x") : "";
  const SIZE_T SignLength = BoundedLength(Sign, 1);
  const SIZE_T PrefixLength = BoundedLength(Prefix, 2);
  const SIZE_T PrecisionZeros = (Field->HasPrecision && Field->Precision > Count) ? Field->Precision - Count : 0;
  const SIZE_T Body = SignLength + PrefixLength + PrecisionZeros + Count;
  const SIZE_T Pad = Field->Width > Body ? Field->Width - Body : 0;
  // '0' pads with zeros after the sign and prefix, unless '-' or a precision is given.
  const BOOLEAN ZeroPad = Field->Zero && !Field->Left && !Field->HasPrecision;
  if (!Field->Left && !ZeroPad) Put(Out, u' ', Pad);
  PutText(Out, Sign, SignLength);
  PutText(Out, Prefix, PrefixLength);
  if (ZeroPad) Put(Out, u'0', Pad);
  Put(Out, u'0', PrecisionZeros);
  for (SIZE_T I = Count; I > 0; --I) {
    Put(Out, static_cast<WCHAR>(Digits[I - 1]), 1);
  }
  if (Field->Left) Put(Out, u' ', Pad);
}

template <typename Char>
VOID PutString(BoundedWriter* Out, const FIELD* Field, const Char* Text, const Char* NullText) {
  if (Text == nullptr) Text = NullText;
  const SIZE_T Length = BoundedLength(Text, Field->HasPrecision ? Field->Precision : static_cast<SIZE_T>(-1));
  if (!Field->Left) PutPadding(Out, Length, Field->Width);
  PutText(Out, Text, Length);
  if (Field->Left) PutPadding(Out, Length, Field->Width);
}

// A decimal width or precision, saturating rather than overflowing.
SIZE_T ReadNumber(PCWSTR Format, SIZE_T* I) {
  SIZE_T Value = 0;
  while (Format[*I] >= u'0' && Format[*I] <= u'9') {
    const SIZE_T Digit = static_cast<SIZE_T>(Format[*I] - u'0');
    Value = Value > (kMaxFieldWidth - Digit) / 10 ? kMaxFieldWidth : Value * 10 + Digit;
    ++*I;
  }
  return Value;
}

// FALSE for a conversion outside the supported set, or a '%' that ends the format.
BOOLEAN FormatWide(BoundedWriter* Out, PCWSTR Format, va_list Arguments) {
  static const WCHAR NullWide[] = u"(null)";
  static const char NullNarrow[] = "(null)";
  SIZE_T I = 0;
  while (Format[I] != 0) {
    const WCHAR Literal = Format[I++];
    if (Literal != u'%') {
      Put(Out, Literal, 1);
      continue;
    }
    FIELD Field = {};
    for (;; ++I) {
      const WCHAR Flag = Format[I];
      if (Flag == u'-') {
        Field.Left = TRUE;
      } else if (Flag == u'0') {
        Field.Zero = TRUE;
      } else if (Flag == u'#') {
        Field.Alternate = TRUE;
      } else if (Flag == u'+') {
        Field.Plus = TRUE;
      } else if (Flag == u' ') {
        Field.Space = TRUE;
      } else {
        break;
      }
    }
    if (Format[I] == u'*') {
      ++I;
      const LONGLONG Width = va_arg(Arguments, int);
      if (Width < 0) Field.Left = TRUE;
      Field.Width = static_cast<SIZE_T>(Width < 0 ? -Width : Width);
    } else {
      Field.Width = ReadNumber(Format, &I);
    }
    if (Format[I] == u'.') {
      ++I;
      Field.HasPrecision = TRUE;
      if (Format[I] == u'*') {
        ++I;
        const int Precision = va_arg(Arguments, int);
        // A negative precision counts as none.
        Field.HasPrecision = Precision >= 0;
        Field.Precision = Precision >= 0 ? static_cast<SIZE_T>(Precision) : 0;
      } else {
        Field.Precision = ReadNumber(Format, &I);
      }
    }
    BOOLEAN Sized = FALSE;
    BOOLEAN Is64 = FALSE;
    if (Format[I] == u'l') {
      ++I;
      Sized = TRUE;
      if (Format[I] == u'l') {
        ++I;
        Is64 = TRUE;
      }
    } else if (Format[I] == u'I') {
      if (Format[I + 1] != u'6' || Format[I + 2] != u'4') return FALSE;
      I += 3;
      Sized = TRUE;
      Is64 = TRUE;
    }
    const WCHAR Conversion = Format[I];
    if (Conversion == 0) return FALSE;
    ++I;
    switch (Conversion) {
      case u'd':
      case u'i': {
        const LONGLONG Value = Is64 ? va_arg(Arguments, long long) : va_arg(Arguments, int);
        const ULONGLONG Magnitude = Value < 0 ? 0 - static_cast<ULONGLONG>(Value) : static_cast<ULONGLONG>(Value);
        PutInteger(Out, &Field, Magnitude, Value < 0, TRUE, 10, FALSE);
        break;
      }
      case u'u':
      case u'x':
      case u'X': {
        const ULONGLONG Value = Is64 ? va_arg(Arguments, unsigned long long) : va_arg(Arguments, unsigned int);
        PutInteger(Out, &Field, Value, FALSE, FALSE, Conversion == u'u' ? 10 : 16, Conversion == u'X');
        break;
      }
      case u'%':
        if (Sized) return FALSE;
        Put(Out, u'%', 1);
        break;
      case u's':
        if (Sized) return FALSE;
        PutString(Out, &Field, va_arg(Arguments, const WCHAR*), NullWide);
        break;
      case u'S':
        if (Sized) return FALSE;
        PutString(Out, &Field, va_arg(Arguments, const char*), NullNarrow);
        break;
      case u'c': {
        if (Sized) return FALSE;
        const WCHAR C = static_cast<WCHAR>(va_arg(Arguments, int));
        if (!Field.Left) PutPadding(Out, 1, Field.Width);
        Put(Out, C, 1);
        if (Field.Left) PutPadding(Out, 1, Field.Width);
        break;
      }
      default:
        return FALSE;
    }
  }
  return TRUE;
}

// A format the helpers refuse leaves the destination as it was, but for the zero they put first: the whole
// format is walked once with nothing written before the text is.
BOOLEAN FormatIsValid(PCWSTR Format, va_list Arguments) {
  va_list Check;
  va_copy(Check, Arguments);
  BoundedWriter Probe = {nullptr, 0, 0, FALSE};
  const BOOLEAN Valid = FormatWide(&Probe, Format, Check);
  va_end(Check);
  return Valid;
}

}  // namespace

NTSTATUS NativeStringCchVPrintfW(PWSTR Destination, SIZE_T DestinationCharacters, PCWSTR Format, va_list Arguments) {
  if (Destination == nullptr || DestinationCharacters == 0 || DestinationCharacters > kMaxPrintfChars) {
    return STATUS_INVALID_PARAMETER;
  }
  if (Format == nullptr) {
    Destination[0] = 0;
    return STATUS_INVALID_PARAMETER;
  }
  if (!FormatIsValid(Format, Arguments)) {
    Destination[0] = 0;
    return STATUS_INVALID_PARAMETER;
  }
  // One character stays for the terminating zero.
  BoundedWriter Out = {Destination, DestinationCharacters - 1, 0, FALSE};
  FormatWide(&Out, Format, Arguments);
  Destination[Out.Length] = 0;
  return Out.Truncated ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS NativeUnicodeStringVPrintf(PUNICODE_STRING Destination, PCWSTR Format, va_list Arguments) {
  if (Destination == nullptr) return STATUS_INVALID_PARAMETER;
  if (Destination->Buffer == nullptr && Destination->MaximumLength != 0) return STATUS_INVALID_PARAMETER;
  if (Format == nullptr) {
    Destination->Length = 0;
    return STATUS_INVALID_PARAMETER;
  }
  if (!FormatIsValid(Format, Arguments)) {
    Destination->Length = 0;
    return STATUS_INVALID_PARAMETER;
  }
  BoundedWriter Out = {Destination->Buffer, Destination->MaximumLength / sizeof(WCHAR), 0, FALSE};
  FormatWide(&Out, Format, Arguments);
  Destination->Length = static_cast<USHORT>(Out.Length * sizeof(WCHAR));
  return Out.Truncated ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

#if defined(_WIN32)
// The image's own definitions of the kit's helpers (platform/kernel.h declares them).
extern "C" NTSTATUS RtlStringCchPrintfW(PWSTR Destination, SIZE_T DestinationCharacters, PCWSTR Format, ...) {
  va_list Arguments;
  va_start(Arguments, Format);
  const NTSTATUS Status = NativeStringCchVPrintfW(Destination, DestinationCharacters, Format, Arguments);
  va_end(Arguments);
  return Status;
}

extern "C" NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING Destination, PCWSTR Format, ...) {
  va_list Arguments;
  va_start(Arguments, Format);
  const NTSTATUS Status = NativeUnicodeStringVPrintf(Destination, Format, Arguments);
  va_end(Arguments);
  return Status;
}
#endif
