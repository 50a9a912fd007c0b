// The native image's own safe-string helpers against the simulated platform's: the same text, the same status,
// the same truncation, for every format the driver writes and the edges of the supported set.
#include "platform/native_strings.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "platform/kernel.h"

namespace {

// Status and text are compared together, so agreeing on the text but not on the status still
// counts as a difference.
struct Result {
  NTSTATUS status;
  std::u16string text;
  bool operator==(const Result&) const = default;
};

// The buffer has one character more than the function is told about, and all of it starts as '#'.
// If no zero is written, find returns npos and the '#' characters stay in the text, which makes
// the comparison fail.
Result Native(SIZE_T characters, PCWSTR format, ...) {
  std::u16string buffer(characters + 1, u'#');
  va_list arguments;
  va_start(arguments, format);
  const NTSTATUS status = NativeStringCchVPrintfW(buffer.data(), characters, format, arguments);
  va_end(arguments);
  return Result{status, buffer.substr(0, buffer.find(u'\0'))};
}

// The room is given in bytes, two for each character. The text is cut at Length and not at a zero,
// because a counted string need not end with one.
Result NativeCounted(USHORT bytes, PCWSTR format, ...) {
  std::u16string buffer(bytes / 2 + 1, u'#');
  UNICODE_STRING string{0, bytes, buffer.data()};
  va_list arguments;
  va_start(arguments, format);
  const NTSTATUS status = NativeUnicodeStringVPrintf(&string, format, arguments);
  va_end(arguments);
  return Result{status, buffer.substr(0, string.Length / 2)};
}

// Taking the arguments by value turns string literals into pointers, the same form in which they
// reach the variadic helpers above.
template <typename... Arguments>
Result Simulated(SIZE_T characters, PCWSTR format, Arguments... arguments) {
  std::u16string buffer(characters + 1, u'#');
  const NTSTATUS status = RtlStringCchPrintfW(buffer.data(), characters, format, arguments...);
  return Result{status, buffer.substr(0, buffer.find(u'\0'))};
}

template <typename... Arguments>
Result SimulatedCounted(USHORT bytes, PCWSTR format, Arguments... arguments) {
  std::u16string buffer(bytes / 2 + 1, u'#');
  UNICODE_STRING string{0, bytes, buffer.data()};
  const NTSTATUS status = RtlUnicodeStringPrintf(&string, format, arguments...);
  return Result{status, buffer.substr(0, string.Length / 2)};
}

// Runs one format through both the zero-terminated and the counted form, with the same room in
// characters. The arguments are expanded four times, so they must have no side effects.
#define EXPECT_SAME(characters, ...)                                                     \
  do {                                                                                   \
    const Result native = Native(characters, __VA_ARGS__);                               \
    EXPECT_EQ(native, Simulated(characters, __VA_ARGS__)) << std::string(#__VA_ARGS__);  \
    const Result counted = NativeCounted(2 * (characters), __VA_ARGS__);                 \
    EXPECT_EQ(counted, SimulatedCounted(2 * (characters), __VA_ARGS__)) << #__VA_ARGS__; \
  } while (false)

TEST(NativeStrings, FormatAsTheSimulatedPlatformDoes) {
  const ULONGLONG id = 0x0000000100000002ull;
  EXPECT_SAME(32, u"%0*I64x", 16, id);  // the connection id, as bus/connection.cpp writes it
  // The prefix has 21 characters and the id 16, 37 together, which is why this line needs more
  // room than its neighbours.
  EXPECT_SAME(64, u"%s%s", u"\\Device\\RESOURCE_HUB\\", u"0000000100000002");
  EXPECT_SAME(32, u"%d|%i|%u|%x|%X", -5, 7, 4000000000u, 0xBEEFu, 0xBEEFu);
  EXPECT_SAME(32, u"[%-6d][%+d][% d][%#x][%.3d][%.0d]", 42, 3, 3, 255u, 7, 0);
  EXPECT_SAME(32, u"%lld %llu %I64d", -9000000000ll, 18000000000000000000ull, -1ll);
  EXPECT_SAME(32, u"[%*s][%-*s][%.2s]", 4, u"ab", 4, u"ab", u"abcdef");
  EXPECT_SAME(32, u"%S %c%c %%", "narrow", u'o', u'k');
  // The cast gives the argument a pointer type; a bare nullptr would be deduced as nullptr_t by
  // the templates.
  EXPECT_SAME(32, u"%s", static_cast<PCWSTR>(nullptr));
}

// Apart from the last line, these compare the two implementations with each other, so no expected
// status is spelled out. With room for 5, the terminated form keeps "long" and the zero.
TEST(NativeStrings, TruncateAndRefuseAsTheSimulatedPlatformDoes) {
  EXPECT_SAME(5, u"%s", u"longer than five");  // cut short: STATUS_BUFFER_OVERFLOW
  EXPECT_SAME(1, u"%d", 12345);                // room for the zero only
  EXPECT_SAME(16, u"%q", 1);                   // unsupported conversion
  EXPECT_SAME(16, u"ends with %");
  EXPECT_SAME(16, u"%I32d", 1);
  // With no room even for the zero there is no text to compare, so only the status is checked.
  EXPECT_EQ(Native(0, u"x").status, STATUS_INVALID_PARAMETER);
}

}  // namespace
