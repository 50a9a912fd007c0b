// The kernel's counted-string services: initialising ANSI and Unicode strings, widening ANSI text, reading an
// integer from a Unicode string, and bounded wide-string formatting. Pure functions of their arguments: they
// touch no simulation state.
#include <stdarg.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/kernel.h"
#include "sim/verifier/call_site_lookup.h"

namespace {

constexpr size_t kMaxAnsiChars = 65534;     // Length 65534, MaximumLength 65535
constexpr size_t kMaxUnicodeChars = 32766;  // Length 65532, MaximumLength 65534
constexpr size_t kMaxCounted = 0xFFFF;      // the largest byte count a USHORT length can hold
constexpr SIZE_T kMaxPrintfChars = 2147483647;
constexpr size_t kMaxFieldWidth = 2147483647;  // widths and precisions saturate here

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
constexpr char16_t widen(char16_t c) {
  return c;
}

// The value of a digit character in any base up to 16, or -1.
int digit_value(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// The formatted text, kept only up to the destination's capacity: whatever would go beyond is dropped and
// remembered as truncation, so the temporary never grows past what can be copied out.
class BoundedText {
 public:
  explicit BoundedText(size_t capacity) : capacity_(capacity) {}

  void put(char16_t c, size_t count = 1) {
    const size_t room = capacity_ - text_.size();
    if (count > room) {
      truncated_ = true;
      count = room;
    }
    text_.append(count, c);
  }

  template <typename Char>
  void put_text(const Char* text, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      if (text_.size() == capacity_) {
        truncated_ = true;
        return;
      }
      text_.push_back(widen(text[i]));
    }
  }

  const std::u16string& text() const { return text_; }
  bool truncated() const { return truncated_; }

 private:
  size_t capacity_;
  std::u16string text_;
  bool truncated_ = false;
};

struct Field {
  bool left = false;   // '-'
  bool zero = false;   // '0'
  bool alt = false;    // '#'
  bool plus = false;   // '+'
  bool space = false;  // ' '
  size_t width = 0;
  bool has_precision = false;
  size_t precision = 0;
};

void put_padding(BoundedText& out, size_t used, size_t width) {
  if (width > used) out.put(u' ', width - used);
}

void format_integer(BoundedText& out, const Field& field, uint64_t magnitude, bool negative, bool is_signed,
                    unsigned base, bool upper) {
  char digits[24];
  size_t count = 0;
  const bool nonzero = magnitude != 0;
  // An explicit precision of zero prints no digits for the value zero.
  if (nonzero || !field.has_precision || field.precision != 0) {
    const char* symbols = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
      digits[count++] = symbols[magnitude % base];
      magnitude /= base;
    } while (magnitude != 0);
  }

  const char* sign = "";
  if (is_signed) {
    sign = negative ? "-" : field.plus ? "+" : field.space ? " " : "";
  }
  const char* prefix = (field.alt && base == 16 && nonzero) ? (upper ? "0X" : "0x") : "";
  const size_t sign_length = bounded_length(sign, 1);
  const size_t prefix_length = bounded_length(prefix, 2);
  const size_t precision_zeros = (field.has_precision && field.precision > count) ? field.precision - count : 0;
  const size_t body = sign_length + prefix_length + precision_zeros + count;
  const size_t pad = field.width > body ? field.width - body : 0;
  // '0' pads with zeros after the sign and prefix, unless '-' or a precision is given.
  const bool zero_pad = field.zero && !field.left && !field.has_precision;

  if (!field.left && !zero_pad) out.put(u' ', pad);
  out.put_text(sign, sign_length);
  out.put_text(prefix, prefix_length);
  if (zero_pad) out.put(u'0', pad);
  out.put(u'0', precision_zeros);
  for (size_t i = count; i > 0; --i) {
    out.put(widen(digits[i - 1]));
  }
  if (field.left) out.put(u' ', pad);
}

template <typename Char>
void format_text(BoundedText& out, const Field& field, const Char* text, const Char* null_text) {
  if (text == nullptr) text = null_text;
  const size_t limit = field.has_precision ? field.precision : SIZE_MAX;
  const size_t length = bounded_length(text, limit);
  if (!field.left) put_padding(out, length, field.width);
  out.put_text(text, length);
  if (field.left) put_padding(out, length, field.width);
}

// Reads a decimal field width or precision, saturating rather than overflowing.
size_t read_number(PCWSTR format, size_t& i) {
  size_t value = 0;
  while (format[i] >= u'0' && format[i] <= u'9') {
    const size_t digit = static_cast<size_t>(format[i] - u'0');
    value = value > (kMaxFieldWidth - digit) / 10 ? kMaxFieldWidth : value * 10 + digit;
    ++i;
  }
  return value;
}

// Formats `format` into `out`. Returns false for a conversion outside the supported set (or a '%' that ends
// the format); the text produced so far is then meaningless. All arguments are read here, in this one frame,
// so that va_list behaves the same on every ABI.
bool format_wide(BoundedText& out, PCWSTR format, va_list args) {
  static constexpr char16_t kNullWide[] = u"(null)";
  static constexpr char kNullNarrow[] = "(null)";

  size_t i = 0;
  while (format[i] != 0) {
    const char16_t literal = format[i++];
    if (literal != u'%') {
      out.put(literal);
      continue;
    }

    Field field;
    for (;; ++i) {
      const char16_t flag = format[i];
      if (flag == u'-') {
        field.left = true;
      } else if (flag == u'0') {
        field.zero = true;
      } else if (flag == u'#') {
        field.alt = true;
      } else if (flag == u'+') {
        field.plus = true;
      } else if (flag == u' ') {
        field.space = true;
      } else {
        break;
      }
    }

    if (format[i] == u'*') {
      ++i;
      const int64_t width = va_arg(args, int);
      if (width < 0) field.left = true;
      field.width = static_cast<size_t>(width < 0 ? -width : width);
    } else {
      field.width = read_number(format, i);
    }

    if (format[i] == u'.') {
      ++i;
      field.has_precision = true;
      if (format[i] == u'*') {
        ++i;
        const int precision = va_arg(args, int);
        // A negative precision counts as none.
        field.has_precision = precision >= 0;
        field.precision = precision >= 0 ? static_cast<size_t>(precision) : 0;
      } else {
        field.precision = read_number(format, i);
      }
    }

    bool sized = false;
    bool is64 = false;
    if (format[i] == u'l') {
      ++i;
      sized = true;
      if (format[i] == u'l') {
        ++i;
        is64 = true;
      }
    } else if (format[i] == u'I') {
      if (format[i + 1] != u'6' || format[i + 2] != u'4') return false;
      i += 3;
      sized = true;
      is64 = true;
    }

    const char16_t conversion = format[i];
    if (conversion == 0) return false;
    ++i;

    switch (conversion) {
      case u'd':
      case u'i': {
        const int64_t value = is64 ? static_cast<int64_t>(va_arg(args, long long)) : va_arg(args, int);
        const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        format_integer(out, field, magnitude, value < 0, true, 10, false);
        break;
      }
      case u'u':
      case u'x':
      case u'X': {
        const uint64_t value =
            is64 ? static_cast<uint64_t>(va_arg(args, unsigned long long)) : va_arg(args, unsigned int);
        const unsigned base = conversion == u'u' ? 10 : 16;
        format_integer(out, field, value, false, false, base, conversion == u'X');
        break;
      }
      case u'%':
        if (sized) return false;
        out.put(u'%');
        break;
      case u's':
        if (sized) return false;
        format_text(out, field, va_arg(args, const char16_t*), kNullWide);
        break;
      case u'S':
        if (sized) return false;
        format_text(out, field, va_arg(args, const char*), kNullNarrow);
        break;
      case u'c': {
        if (sized) return false;
        const char16_t c = static_cast<char16_t>(va_arg(args, int));
        if (!field.left) put_padding(out, 1, field.width);
        out.put(c);
        if (field.left) put_padding(out, 1, field.width);
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

extern "C" {

VOID NTAPI RtlInitAnsiString(PANSI_STRING Destination, PCSZ Source) {
  [[maybe_unused]] const PLATFORM_SITE Site = PLATFORM_CALLER_SITE();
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
  [[maybe_unused]] const PLATFORM_SITE Site = PLATFORM_CALLER_SITE();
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
  [[maybe_unused]] const PLATFORM_SITE Site = PLATFORM_CALLER_SITE();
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
  [[maybe_unused]] const PLATFORM_SITE Site = PLATFORM_CALLER_SITE();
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

NTSTATUS RtlStringCchPrintfW(PWSTR Destination, SIZE_T DestinationCharacters, PCWSTR Format, ...) {
  if (Destination == nullptr || DestinationCharacters == 0 || DestinationCharacters > kMaxPrintfChars) {
    return STATUS_INVALID_PARAMETER;
  }
  if (Format == nullptr) {
    Destination[0] = 0;
    return STATUS_INVALID_PARAMETER;
  }

  BoundedText out(DestinationCharacters - 1);  // one character stays for the terminating zero
  va_list args;
  va_start(args, Format);
  const bool valid = format_wide(out, Format, args);
  va_end(args);
  if (!valid) {
    Destination[0] = 0;
    return STATUS_INVALID_PARAMETER;
  }

  const std::u16string& text = out.text();
  text.copy(Destination, text.size());
  Destination[text.size()] = 0;
  return out.truncated() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING Destination, PCWSTR Format, ...) {
  if (Destination == nullptr) return STATUS_INVALID_PARAMETER;
  if (Destination->Buffer == nullptr && Destination->MaximumLength != 0) return STATUS_INVALID_PARAMETER;
  if (Format == nullptr) {
    Destination->Length = 0;
    return STATUS_INVALID_PARAMETER;
  }

  BoundedText out(Destination->MaximumLength / sizeof(WCHAR));
  va_list args;
  va_start(args, Format);
  const bool valid = format_wide(out, Format, args);
  va_end(args);
  if (!valid) {
    Destination->Length = 0;
    return STATUS_INVALID_PARAMETER;
  }

  const std::u16string& text = out.text();
  if (!text.empty()) text.copy(Destination->Buffer, text.size());
  Destination->Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
  return out.truncated() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

}  // extern "C"
