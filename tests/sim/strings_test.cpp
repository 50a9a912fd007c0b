// The kernel's counted-string services: string initialization, ANSI-to-Unicode widening, integer parsing and
// bounded wide-string formatting.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/kernel.h"

namespace {

constexpr char16_t kGuard = 0xBEEF;
constexpr size_t kGuardCount = 8;

// Readable form of wide text for assertion messages: ASCII as is, anything else as \uXXXX.
std::string Show(std::u16string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string shown;
  for (const char16_t c : text) {
    if (c >= 0x20 && c < 0x7F) {
      shown.push_back(static_cast<char>(c));
    } else {
      shown += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) {
        shown.push_back(kHex[(c >> shift) & 0xF]);
      }
    }
  }
  return shown;
}

template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// ---------------------------------------------------------------------------------------------------------------
// RtlInitAnsiString / RtlInitUnicodeString

struct InitCase {
  const char* name;
  bool null_source;
  size_t characters;  // length of the generated source text
  USHORT length;      // expected, in bytes
  USHORT maximum;     // expected, in bytes
};

void PrintTo(const InitCase& c, std::ostream* os) {
  *os << c.name;
}

class InitAnsiStringTest : public testing::TestWithParam<InitCase> {};

TEST_P(InitAnsiStringTest, SetsBufferAndLengths) {
  const InitCase& c = GetParam();
  const std::string text(c.characters, 'q');
  const char* source = c.null_source ? nullptr : text.c_str();
  ANSI_STRING s{0x1234, 0x5678, reinterpret_cast<PCHAR>(&s)};

  RtlInitAnsiString(&s, source);

  EXPECT_EQ(s.Buffer, source);
  EXPECT_EQ(s.Length, c.length);
  EXPECT_EQ(s.MaximumLength, c.maximum);
}

INSTANTIATE_TEST_SUITE_P(Cases, InitAnsiStringTest,
                         testing::Values(InitCase{"NullSource", true, 0, 0, 0}, InitCase{"Empty", false, 0, 0, 1},
                                         InitCase{"Short", false, 5, 5, 6},
                                         InitCase{"LongestUncut", false, 65534, 65534, 65535},
                                         InitCase{"OneOverCut", false, 65535, 65534, 65535},
                                         InitCase{"FarOverCut", false, 100000, 65534, 65535}),
                         CaseName<InitCase>);

class InitUnicodeStringTest : public testing::TestWithParam<InitCase> {};

TEST_P(InitUnicodeStringTest, SetsBufferAndByteLengths) {
  const InitCase& c = GetParam();
  const std::u16string text(c.characters, u'q');
  const WCHAR* source = c.null_source ? nullptr : text.c_str();
  UNICODE_STRING s{0x1234, 0x5678, reinterpret_cast<PWCH>(&s)};

  RtlInitUnicodeString(&s, source);

  EXPECT_EQ(s.Buffer, source);
  EXPECT_EQ(s.Length, c.length);
  EXPECT_EQ(s.MaximumLength, c.maximum);
}

INSTANTIATE_TEST_SUITE_P(Cases, InitUnicodeStringTest,
                         testing::Values(InitCase{"NullSource", true, 0, 0, 0}, InitCase{"Empty", false, 0, 0, 2},
                                         InitCase{"Short", false, 5, 10, 12},
                                         InitCase{"LongestUncut", false, 32766, 65532, 65534},
                                         InitCase{"OneOverCut", false, 32767, 65532, 65534},
                                         InitCase{"FarOverCut", false, 50000, 65532, 65534}),
                         CaseName<InitCase>);

// ---------------------------------------------------------------------------------------------------------------
// RtlUnicodeStringToInteger

constexpr ULONG kUntouched = 0xDEADBEEF;

struct IntegerCase {
  const char* name;
  std::u16string text;  // may hold zeros; the whole of it is the counted text unless `length` says otherwise
  ULONG base;
  NTSTATUS status;
  ULONG value;      // expected; kUntouched when the call must not write it
  int length = -1;  // Length in bytes, when it differs from the whole text
};

void PrintTo(const IntegerCase& c, std::ostream* os) {
  *os << c.name << " \"" << Show(c.text) << '"';
}

// In the texts below "\000" is a zero character.
using namespace std::string_literals;

class UnicodeStringToIntegerTest : public testing::TestWithParam<IntegerCase> {};

TEST_P(UnicodeStringToIntegerTest, ParsesValue) {
  const IntegerCase& c = GetParam();
  // Unterminated copy: characters after the counted text would change the result if they were read.
  std::u16string storage = c.text + u"77";
  UNICODE_STRING s;
  s.Buffer = storage.data();
  s.Length = static_cast<USHORT>(c.length >= 0 ? c.length : static_cast<int>(c.text.size() * sizeof(WCHAR)));
  s.MaximumLength = static_cast<USHORT>(storage.size() * sizeof(WCHAR));
  ULONG value = kUntouched;

  EXPECT_EQ(RtlUnicodeStringToInteger(&s, c.base, &value), c.status);
  EXPECT_EQ(value, c.value);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnicodeStringToIntegerTest,
                         testing::Values(IntegerCase{"LeadingSpace", u" 12", 10, STATUS_SUCCESS, 12},
                                         IntegerCase{"Negative", u"-3", 10, STATUS_SUCCESS, 0xFFFFFFFDu},
                                         IntegerCase{"ExplicitPlus", u"+7", 10, STATUS_SUCCESS, 7},
                                         IntegerCase{"StopsAtOtherCharacter", u"1x.5", 10, STATUS_SUCCESS, 1},
                                         IntegerCase{"NoDigitsIsZero", u".5", 10, STATUS_SUCCESS, 0},
                                         IntegerCase{"EmptyIsZero", u"", 10, STATUS_SUCCESS, 0},
                                         IntegerCase{"LettersInDecimal", u"abc", 10, STATUS_SUCCESS, 0},
                                         IntegerCase{"HexLower", u"ff", 16, STATUS_SUCCESS, 255},
                                         IntegerCase{"HexUpper", u"FF", 16, STATUS_SUCCESS, 255},
                                         IntegerCase{"HexStopsAtG", u"fG", 16, STATUS_SUCCESS, 15},
                                         IntegerCase{"Base0HexPrefix", u"0x1F", 0, STATUS_SUCCESS, 31},
                                         IntegerCase{"Base0OctalPrefix", u"0o17", 0, STATUS_SUCCESS, 15},
                                         IntegerCase{"Base0BinaryPrefix", u"0b101", 0, STATUS_SUCCESS, 5},
                                         IntegerCase{"Base0PrefixAlone", u"0x", 0, STATUS_SUCCESS, 0},
                                         IntegerCase{"Base0Decimal", u"019", 0, STATUS_SUCCESS, 19},
                                         IntegerCase{"Base0NegativeHex", u"-0x10", 0, STATUS_SUCCESS, 0xFFFFFFF0u},
                                         IntegerCase{"PrefixNotReadInBase10", u"0x10", 10, STATUS_SUCCESS, 0},
                                         IntegerCase{"PrefixNotReadInBase16", u"0x10", 16, STATUS_SUCCESS, 0},
                                         IntegerCase{"OctalStopsAt8", u"178", 8, STATUS_SUCCESS, 15},
                                         IntegerCase{"BinaryStopsAt2", u"1102", 2, STATUS_SUCCESS, 6},
                                         IntegerCase{"LargestValue", u"4294967295", 10, STATUS_SUCCESS, 0xFFFFFFFFu},
                                         IntegerCase{"WrapsToZero", u"4294967296", 10, STATUS_SUCCESS, 0},
                                         IntegerCase{"WrapsToOne", u"4294967297", 10, STATUS_SUCCESS, 1},
                                         IntegerCase{"NegativeZero", u"  -0", 10, STATUS_SUCCESS, 0},
                                         IntegerCase{"ControlCharactersSkipped", u"\t\r\n\x01 42", 10, STATUS_SUCCESS,
                                                     42},
                                         IntegerCase{"SecondSignStops", u"+-5", 10, STATUS_SUCCESS, 0},
                                         IntegerCase{"SpaceAfterSignStops", u"- 5", 10, STATUS_SUCCESS, 0},
                                         IntegerCase{"ZeroCharacterEndsText", u"12\0003"s, 10, STATUS_SUCCESS, 12},
                                         IntegerCase{"ZeroCharacterBeforeDigits", u" \0005"s, 10, STATUS_SUCCESS, 0},
                                         IntegerCase{"LengthLimitsDigits", u"12345", 10, STATUS_SUCCESS, 12, 4},
                                         IntegerCase{"OddLengthRoundsDown", u"12345", 10, STATUS_SUCCESS, 12, 5},
                                         IntegerCase{"ZeroLength", u"12345", 10, STATUS_SUCCESS, 0, 0},
                                         IntegerCase{"Base0PrefixCutByLength", u"0x1F", 0, STATUS_SUCCESS, 0, 2},
                                         IntegerCase{"Base1Rejected", u"1", 1, STATUS_INVALID_PARAMETER, kUntouched},
                                         IntegerCase{"Base3Rejected", u"1", 3, STATUS_INVALID_PARAMETER, kUntouched},
                                         IntegerCase{"Base36Rejected", u"1", 36, STATUS_INVALID_PARAMETER, kUntouched}),
                         CaseName<IntegerCase>);

TEST(UnicodeStringToIntegerArguments, NullValueIsInvalid) {
  std::u16string text = u"5";
  UNICODE_STRING s{2, 2, text.data()};
  EXPECT_EQ(RtlUnicodeStringToInteger(&s, 10, nullptr), STATUS_INVALID_PARAMETER);
}

TEST(UnicodeStringToIntegerArguments, NullStringIsInvalid) {
  ULONG value = kUntouched;
  EXPECT_EQ(RtlUnicodeStringToInteger(nullptr, 10, &value), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(value, kUntouched);
}

// ---------------------------------------------------------------------------------------------------------------
// RtlAnsiStringToUnicodeString

struct WidenCase {
  const char* name;
  std::string source;
  USHORT maximum;  // destination MaximumLength, in bytes
  NTSTATUS status;
  std::u16string expected;  // on success
};

void PrintTo(const WidenCase& c, std::ostream* os) {
  *os << c.name;
}

class AnsiStringToUnicodeStringTest : public testing::TestWithParam<WidenCase> {};

TEST_P(AnsiStringToUnicodeStringTest, WidensIntoOwnBuffer) {
  const WidenCase& c = GetParam();
  std::vector<WCHAR> buffer(c.maximum / sizeof(WCHAR) + kGuardCount, kGuard);
  std::string source_text = c.source;
  ANSI_STRING source{static_cast<USHORT>(source_text.size()), static_cast<USHORT>(source_text.size()),
                     source_text.data()};
  constexpr USHORT kPriorLength = 6;
  UNICODE_STRING destination{kPriorLength, c.maximum, buffer.data()};

  ASSERT_EQ(RtlAnsiStringToUnicodeString(&destination, &source, FALSE), c.status);

  EXPECT_EQ(destination.MaximumLength, c.maximum);
  EXPECT_EQ(destination.Buffer, buffer.data());
  size_t untouched_from = 0;
  if (c.status == STATUS_SUCCESS) {
    EXPECT_EQ(destination.Length, c.expected.size() * sizeof(WCHAR));
    EXPECT_EQ(Show(std::u16string_view(buffer.data(), c.expected.size())), Show(c.expected));
    EXPECT_EQ(buffer[c.expected.size()], 0) << "terminating zero";
    untouched_from = c.expected.size() + 1;
  } else {
    EXPECT_EQ(destination.Length, kPriorLength);
  }
  for (size_t i = untouched_from; i < buffer.size(); ++i) {
    EXPECT_EQ(buffer[i], kGuard) << "character " << i << " was written";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnsiStringToUnicodeStringTest,
    testing::Values(
        WidenCase{"TwentyIntoTwentyOneFits", "abcdefghijklmnopqrst", 42, STATUS_SUCCESS, u"abcdefghijklmnopqrst"},
        WidenCase{"TwentyOneIntoTwentyOneOverflows", "abcdefghijklmnopqrstu", 42, STATUS_BUFFER_OVERFLOW, u""},
        WidenCase{"OddMaximumOverflows", "abcdefghijklmnopqrst", 41, STATUS_BUFFER_OVERFLOW, u""},
        WidenCase{"RoomToSpare", "PNP0C50", 64, STATUS_SUCCESS, u"PNP0C50"},
        WidenCase{"EmptyWritesZero", "", 2, STATUS_SUCCESS, u""},
        WidenCase{"EmptyWithoutRoomForZero", "", 0, STATUS_BUFFER_OVERFLOW, u""},
        WidenCase{"HighBytesMapToLatin1", "\x80\xE9\xFF", 8, STATUS_SUCCESS, u"\u0080\u00E9\u00FF"}),
    CaseName<WidenCase>);

TEST(AnsiStringToUnicodeStringArguments, RefusesToAllocate) {
  char text[] = "abc";
  ANSI_STRING source{3, 4, text};
  UNICODE_STRING destination{0, 0, nullptr};
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&destination, &source, TRUE), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(destination.Buffer, nullptr);
  EXPECT_EQ(destination.Length, 0);
}

TEST(AnsiStringToUnicodeStringArguments, NullArgumentsAreInvalid) {
  char text[] = "abc";
  ANSI_STRING source{3, 4, text};
  WCHAR buffer[8];
  UNICODE_STRING destination{0, sizeof(buffer), buffer};
  EXPECT_EQ(RtlAnsiStringToUnicodeString(nullptr, &source, FALSE), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&destination, nullptr, FALSE), STATUS_INVALID_PARAMETER);
}

TEST(AnsiStringToUnicodeStringArguments, RequiredSizeBeyondCountedRangeIsInvalid) {
  // 32767 characters need 65536 bytes with the zero: more than any counted string can describe.
  std::string text(32767, 'a');
  ANSI_STRING source{static_cast<USHORT>(text.size()), static_cast<USHORT>(text.size()), text.data()};
  std::vector<WCHAR> buffer(32767, kGuard);
  UNICODE_STRING destination{0, 65534, buffer.data()};
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&destination, &source, FALSE), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(buffer[0], kGuard);
}

// ---------------------------------------------------------------------------------------------------------------
// Formatting, through RtlStringCchPrintfW

using CchCall = std::function<NTSTATUS(PWSTR, SIZE_T)>;

struct CchCase {
  const char* name;
  SIZE_T characters;  // DestinationCharacters
  CchCall call;
  NTSTATUS status;
  std::u16string expected;  // what lands before the terminating zero
};

void PrintTo(const CchCase& c, std::ostream* os) {
  *os << c.name;
}

class StringCchPrintfTest : public testing::TestWithParam<CchCase> {};

TEST_P(StringCchPrintfTest, WritesBoundedText) {
  const CchCase& c = GetParam();
  std::vector<WCHAR> buffer(c.characters + kGuardCount, kGuard);

  ASSERT_EQ(c.call(buffer.data(), c.characters), c.status);

  EXPECT_EQ(Show(std::u16string_view(buffer.data(), c.expected.size())), Show(c.expected));
  EXPECT_EQ(buffer[c.expected.size()], 0) << "terminating zero";
  for (size_t i = c.expected.size() + 1; i < buffer.size(); ++i) {
    EXPECT_EQ(buffer[i], kGuard) << "character " << i << " was written";
  }
}

// Formats into a buffer with plenty of room.
CchCase Formats(const char* name, CchCall call, std::u16string expected) {
  return CchCase{name, 64, std::move(call), STATUS_SUCCESS, std::move(expected)};
}

// A conversion outside the supported set: the call fails and leaves an empty string.
CchCase Rejects(const char* name, CchCall call) {
  return CchCase{name, 64, std::move(call), STATUS_INVALID_PARAMETER, u""};
}

constexpr ULONGLONG kResourceId = 0x00000001000000ABull;

INSTANTIATE_TEST_SUITE_P(
    Conversions, StringCchPrintfTest,
    testing::Values(
        Formats(
            "DriverResourceId",
            [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%0*I64x", 16, kResourceId); },
            u"00000001000000ab"),
        Formats(
            "AllOnes64", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%0*I64x", 16, ~0ull); },
            u"ffffffffffffffff"),
        Formats(
            "Literal", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"plain \u00E9 text"); },
            u"plain \u00E9 text"),
        Formats(
            "Percent", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"100%%"); }, u"100%"),
        Formats(
            "Decimal", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%d|%i", -5, 42); }, u"-5|42"),
        Formats(
            "DecimalMinimum", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%d", INT_MIN); },
            u"-2147483648"),
        Formats(
            "Unsigned", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%u", 4294967295u); }, u"4294967295"),
        Formats(
            "HexCase", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%x %X", 0xBEEFu, 0xBEEFu); },
            u"beef BEEF"),
        Formats(
            "AlternateHex", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%#x %#X %#x", 255u, 255u, 0u); },
            u"0xff 0XFF 0"),
        Formats(
            "AlternateZeroPadded", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%#06x", 255u); },
            u"0x00ff"),
        Formats(
            "WidthRight", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"[%5d]", 42); }, u"[   42]"),
        Formats(
            "WidthLeft", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"[%-5d]", 42); }, u"[42   ]"),
        Formats(
            "ZeroPadAfterSign", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%05d", -42); }, u"-0042"),
        Formats(
            "LeftOverridesZero", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"[%-05d]", 7); },
            u"[7    ]"),
        Formats(
            "WidthNarrowerThanValue", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%2d", 12345); },
            u"12345"),
        Formats(
            "PrecisionMinimumDigits", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%.3d", 7); }, u"007"),
        Formats(
            "PrecisionZeroOfZero", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"[%.0d]", 0); }, u"[]"),
        Formats(
            "PrecisionDisablesZeroFlag", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"[%08.3x]", 15u); },
            u"[     00f]"),
        Formats(
            "SignFlags", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%+d|% d|%+u", 5, 5, 5u); },
            u"+5| 5|5"),
        Formats(
            "StarWidth", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"[%*d]", 6, 42); }, u"[    42]"),
        Formats(
            "NegativeStarWidthLeftAligns", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"[%*d]", -4, 7); },
            u"[7   ]"),
        Formats(
            "StarPrecision", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%.*d", 4, 7); }, u"0007"),
        Formats(
            "NegativeStarPrecisionIgnored",
            [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"[%.*d]", -1, 0); }, u"[0]"),
        Formats(
            "LongIs32Bit", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%lx %lu", 1u, 2u); }, u"1 2"),
        Formats(
            "LongLong", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%lld", LLONG_MIN); },
            u"-9223372036854775808"),
        Formats(
            "LongLongHex", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%llX", 0xABCDEF0123ull); },
            u"ABCDEF0123"),
        Formats(
            "I64Unsigned", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%I64u", ~0ull); },
            u"18446744073709551615"),
        Formats(
            "I64Signed", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%I64d", -1ll); }, u"-1"),
        Formats(
            "ArgumentsAfter64BitStayAligned",
            [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%I64x %d %I64x", 1ull << 40, 7, 3ull); },
            u"10000000000 7 3"),
        Formats(
            "WideString", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"<%s>", u"wide \u2126"); },
            u"<wide \u2126>"),
        Formats(
            "NullWideString",
            [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%s", static_cast<const WCHAR*>(nullptr)); },
            u"(null)"),
        Formats(
            "NarrowString", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%S=%S", "key", "\xE9"); },
            u"key=\u00E9"),
        Formats(
            "NullNarrowString",
            [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%S", static_cast<const char*>(nullptr)); },
            u"(null)"),
        Formats(
            "StringWidthAndPrecision",
            [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"[%5s][%-4S][%.2s]", u"abc", "xy", u"abc"); },
            u"[  abc][xy  ][ab]"),
        Formats(
            "Character",
            [](PWSTR d, SIZE_T n) {
              return RtlStringCchPrintfW(d, n, u"%c%c[%3c][%-2c]", u'Z', u'\u00E9', u'a', u'b');
            },
            u"Z\u00E9[  a][b ]")),
    CaseName<CchCase>);

INSTANTIATE_TEST_SUITE_P(
    BadConversions, StringCchPrintfTest,
    testing::Values(Rejects("Float", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%f", 1.0); }),
                    Rejects("Pointer", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%p", d); }),
                    Rejects("Count", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%n", nullptr); }),
                    Rejects("Short", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%hd", 1); }),
                    Rejects("I32", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%I32d", 1); }),
                    Rejects("Unknown", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"ok %q", 1); }),
                    Rejects("AfterValidText",
                            [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%d %o", 1, 2); }),
                    Rejects("TrailingPercent", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"abc%"); }),
                    Rejects("SizedString", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%ls", u"abc"); }),
                    Rejects("NullFormat", [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, nullptr); })),
    CaseName<CchCase>);

INSTANTIATE_TEST_SUITE_P(
    Truncation, StringCchPrintfTest,
    testing::Values(
        CchCase{"ExactFit", 4, [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"abc"); }, STATUS_SUCCESS,
                u"abc"},
        CchCase{"NoRoomForZero", 3, [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"abc"); },
                STATUS_BUFFER_OVERFLOW, u"ab"},
        CchCase{"OnlyRoomForZero", 1, [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"abc"); },
                STATUS_BUFFER_OVERFLOW, u""},
        CchCase{"EmptyInOne", 1, [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u""); }, STATUS_SUCCESS, u""},
        CchCase{"DriverResourceIdInSixteen", 16,
                [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%0*I64x", 16, kResourceId); },
                STATUS_BUFFER_OVERFLOW, u"00000001000000a"},
        CchCase{"CutInsidePadding", 6, [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%10d", 1); },
                STATUS_BUFFER_OVERFLOW, u"     "},
        CchCase{"CutInsideWideString", 5,
                [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"id=%s", u"abcdef"); },
                STATUS_BUFFER_OVERFLOW, u"id=a"},
        CchCase{"HugeWidthStaysBounded", 8,
                [](PWSTR d, SIZE_T n) { return RtlStringCchPrintfW(d, n, u"%2000000000d", 1); }, STATUS_BUFFER_OVERFLOW,
                u"       "}),
    CaseName<CchCase>);

struct BadCountCase {
  const char* name;
  SIZE_T characters;
  bool null_destination;
};

void PrintTo(const BadCountCase& c, std::ostream* os) {
  *os << c.name;
}

class StringCchPrintfArgumentsTest : public testing::TestWithParam<BadCountCase> {};

TEST_P(StringCchPrintfArgumentsTest, RejectedWithoutWriting) {
  const BadCountCase& c = GetParam();
  std::vector<WCHAR> buffer(kGuardCount, kGuard);
  PWSTR destination = c.null_destination ? nullptr : buffer.data();

  EXPECT_EQ(RtlStringCchPrintfW(destination, c.characters, u"abc"), STATUS_INVALID_PARAMETER);

  for (size_t i = 0; i < buffer.size(); ++i) {
    EXPECT_EQ(buffer[i], kGuard) << "character " << i << " was written";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StringCchPrintfArgumentsTest,
                         testing::Values(BadCountCase{"ZeroCharacters", 0, false},
                                         BadCountCase{"AboveLimit", SIZE_T{2147483647} + 1, false},
                                         BadCountCase{"LargestSizeT", ~SIZE_T{0}, false},
                                         BadCountCase{"NullDestination", 16, true}),
                         CaseName<BadCountCase>);

// ---------------------------------------------------------------------------------------------------------------
// RtlUnicodeStringPrintf

using UnicodeCall = std::function<NTSTATUS(PUNICODE_STRING)>;

struct UnicodePrintfCase {
  const char* name;
  USHORT maximum;  // MaximumLength in bytes
  UnicodeCall call;
  NTSTATUS status;
  std::u16string expected;  // the text now in the buffer; Length must match it
  bool null_buffer = false;
};

void PrintTo(const UnicodePrintfCase& c, std::ostream* os) {
  *os << c.name;
}

class UnicodeStringPrintfTest : public testing::TestWithParam<UnicodePrintfCase> {};

TEST_P(UnicodeStringPrintfTest, FormatsIntoCountedString) {
  const UnicodePrintfCase& c = GetParam();
  // The buffer runs on past MaximumLength with guards, and is guard-filled inside it too: no zero may be added.
  std::vector<WCHAR> buffer(c.maximum / sizeof(WCHAR) + kGuardCount, kGuard);
  constexpr USHORT kPriorLength = 4;
  UNICODE_STRING s{kPriorLength, c.maximum, c.null_buffer ? nullptr : buffer.data()};

  ASSERT_EQ(c.call(&s), c.status);

  EXPECT_EQ(s.MaximumLength, c.maximum);
  if (c.status == STATUS_INVALID_PARAMETER && c.null_buffer) {
    EXPECT_EQ(s.Length, kPriorLength);
  } else {
    EXPECT_EQ(s.Length, c.expected.size() * sizeof(WCHAR));
  }
  EXPECT_EQ(Show(std::u16string_view(buffer.data(), c.expected.size())), Show(c.expected));
  for (size_t i = c.expected.size(); i < buffer.size(); ++i) {
    EXPECT_EQ(buffer[i], kGuard) << "character " << i << " was written";
  }
}

constexpr char16_t kHubPrefix[] = u"\\Device\\RESOURCE_HUB\\";

INSTANTIATE_TEST_SUITE_P(
    Cases, UnicodeStringPrintfTest,
    testing::Values(
        UnicodePrintfCase{
            "DriverResourcePath", 152,
            [](PUNICODE_STRING s) { return RtlUnicodeStringPrintf(s, u"%s%s", kHubPrefix, u"00000001000000ab"); },
            STATUS_SUCCESS, u"\\Device\\RESOURCE_HUB\\00000001000000ab"},
        UnicodePrintfCase{"ExactFitAddsNoZero", 14,
                          [](PUNICODE_STRING s) { return RtlUnicodeStringPrintf(s, u"%S", "abcdefg"); }, STATUS_SUCCESS,
                          u"abcdefg"},
        UnicodePrintfCase{"Overflow", 10, [](PUNICODE_STRING s) { return RtlUnicodeStringPrintf(s, u"%S", "abcdefg"); },
                          STATUS_BUFFER_OVERFLOW, u"abcde"},
        UnicodePrintfCase{"OddMaximumRoundsDown", 11,
                          [](PUNICODE_STRING s) { return RtlUnicodeStringPrintf(s, u"%d", 1234567); },
                          STATUS_BUFFER_OVERFLOW, u"12345"},
        UnicodePrintfCase{"StarWidth", 32,
                          [](PUNICODE_STRING s) { return RtlUnicodeStringPrintf(s, u"%0*x", 8, 0xABu); },
                          STATUS_SUCCESS, u"000000ab"},
        UnicodePrintfCase{"EmptyText", 8, [](PUNICODE_STRING s) { return RtlUnicodeStringPrintf(s, u""); },
                          STATUS_SUCCESS, u""},
        UnicodePrintfCase{"BadConversion", 32,
                          [](PUNICODE_STRING s) { return RtlUnicodeStringPrintf(s, u"x%ey", 1.0); },
                          STATUS_INVALID_PARAMETER, u""},
        UnicodePrintfCase{"NoBufferNoRoomEmptyText", 0,
                          [](PUNICODE_STRING s) { return RtlUnicodeStringPrintf(s, u""); }, STATUS_SUCCESS, u"", true},
        UnicodePrintfCase{"NoBufferNoRoomOverflows", 0,
                          [](PUNICODE_STRING s) { return RtlUnicodeStringPrintf(s, u"a"); }, STATUS_BUFFER_OVERFLOW,
                          u"", true},
        UnicodePrintfCase{"NullBufferWithRoomIsInvalid", 8,
                          [](PUNICODE_STRING s) { return RtlUnicodeStringPrintf(s, u"a"); }, STATUS_INVALID_PARAMETER,
                          u"", true}),
    CaseName<UnicodePrintfCase>);

TEST(UnicodeStringPrintfArguments, NullDestinationIsInvalid) {
  EXPECT_EQ(RtlUnicodeStringPrintf(nullptr, u"a"), STATUS_INVALID_PARAMETER);
}

// The driver's own sequence: the resource id as sixteen hex digits, then the resource hub path built from it.
TEST(DriverResourcePath, HexIdThenPath) {
  WCHAR id[17];
  ASSERT_EQ(RtlStringCchPrintfW(id, 17, u"%0*I64x", 16, kResourceId), STATUS_SUCCESS);

  std::vector<WCHAR> path(76, kGuard);
  UNICODE_STRING name{0, 152, path.data()};
  ASSERT_EQ(RtlUnicodeStringPrintf(&name, u"%s%s", kHubPrefix, id), STATUS_SUCCESS);

  EXPECT_EQ(name.Length, 74);
  EXPECT_EQ(Show(std::u16string_view(name.Buffer, name.Length / sizeof(WCHAR))),
            "\\Device\\RESOURCE_HUB\\00000001000000ab");
  EXPECT_EQ(path[37], kGuard);
}

}  // namespace
