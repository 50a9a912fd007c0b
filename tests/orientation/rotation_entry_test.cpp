// Reading the firmware's row texts: numbers as StringToFloat reads them, with exact bit patterns, and rows as
// ParseRotationMatrixEntry splits them, with the debug output each case prints.
#include "orientation/rotation_entry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "sim/kernel/float_state.h"
#include "tests/orientation/orientation_fixture.h"

namespace {

using testsupport::bits;
using testsupport::bits_of;

// No case below expects a conversion to write this value, so an output that still holds its bits
// proves the call left it alone. Refused arguments leave it in place, while a text that is too
// long replaces it with 0.
constexpr float kUntouchedEntry = 42.0f;
// Compared character for character, newline included. 0xc000000d is STATUS_INVALID_PARAMETER as
// the message prints it, so a change of wording or of hex style in the driver fails these tests.
constexpr const char* kInvalidNumber = "StringToFloat ERROR! Invalid parameter 0xc000000d!\n";
constexpr const char* kInvalidEntry = "ParseRotationMatrixEntry ERROR! Invalid parameter 0xc000000d!\n";

// Names each instance after its case instead of its index. GoogleTest requires these names to be
// unique within a suite and made of letters and digits, so a new row needs a name of that form.
template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// Has no parameter of its own, so the plain TEST_F cases can use it directly while both
// parameterised suites derive from it and share the same platform access.
class RotationEntryTest : public testsupport::PlatformTest {};

// ---------------------------------------------------------------------------------------------------------------
// StringToFloat

struct NumberCase {
  const char* name;
  // A missing text reaches the function as a null pointer and an empty one as a pointer to a zero
  // character. Both are refused with the same status and message, but they are separate inputs,
  // which a plain string could not express.
  std::optional<std::string> text;  // none: no text at all
  NTSTATUS status;
  // Checked on failure too: the sentinel's bits where the arguments were refused, 0 where the text
  // did not fit.
  std::uint32_t value;  // bit pattern of the value afterwards
  const char* messages;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing case is shown as the raw bytes of the struct.
void PrintTo(const NumberCase& c, std::ostream* os) {
  *os << c.name;
}

class StringToFloatTest : public RotationEntryTest, public testing::WithParamInterface<NumberCase> {};

TEST_P(StringToFloatTest, ReadsTheValueExactly) {
  const NumberCase& c = GetParam();
  float value = kUntouchedEntry;
  NTSTATUS status = 0;
  run([&] {
    // Windows kernel code saves the floating-point state before it computes with floats, so the
    // saved state is held for the whole call and given back when the lambda ends.
    const sim::SavedFloatState float_state;
    status = StringToFloat(c.text ? c.text->c_str() : nullptr, &value);
  });
  EXPECT_EQ(status, c.status);
  // Compared as bits because float equality would accept -0.0 for 0.0, and the "-0" cases could
  // then not tell the two apart.
  EXPECT_EQ(bits(value), c.value) << "value " << value;
  // Successful cases expect an empty text, so a stray message fails them even when the value is
  // right.
  EXPECT_EQ(debug_text(), c.messages);
}

// Both sides of the length limit: "0." and 18 digits make 20 characters, which convert to 0.5. One
// more zero makes 21, which gives STATUS_BUFFER_OVERFLOW although the number is the same.
const std::string kTwentyCharacters = "0.500000000000000000";
const std::string kTwentyOneCharacters = "0.5000000000000000000";

// The sign has to come from the text and not from the integer part: in "-0.5" the integer is 0 and
// carries no sign, yet the result is 0xBF000000. At the top of the range 2147483647 rounds up to
// 2^31 (0x4F000000), while 2147483648 wraps to -2^31 (0xCF000000).
INSTANTIATE_TEST_SUITE_P(
    Numbers, StringToFloatTest,
    testing::Values(
        NumberCase{"Integer", "2", STATUS_SUCCESS, 0x40000000, ""},
        NumberCase{"OneAndAHalf", "1.5", STATUS_SUCCESS, 0x3FC00000, ""},
        NumberCase{"Quarter", "0.25", STATUS_SUCCESS, 0x3E800000, ""},
        NumberCase{"PointWithoutFraction", "7.", STATUS_SUCCESS, 0x40E00000, ""},
        NumberCase{"FractionWithoutInteger", ".5", STATUS_SUCCESS, 0x3F000000, ""},
        // Built digit by digit (3 + 0.1f*1, then + 0.01f*4, then + 0.001f*1), one below the float nearest 3.141.
        NumberCase{"ThreeFractionDigits", "3.141", STATUS_SUCCESS, 0x40490624, ""},
        NumberCase{"FourthAndLaterDigitsIgnored", "3.14159", STATUS_SUCCESS, 0x40490624, ""},
        NumberCase{"ZeroDigitInTheFraction", "1.05", STATUS_SUCCESS, 0x3F866666, ""},
        NumberCase{"SmallestStep", "0.001", STATUS_SUCCESS, 0x3A83126F, ""},
        NumberCase{"SecondPointEndsTheFraction", "1.2.3", STATUS_SUCCESS, 0x3F99999A, ""},
        NumberCase{"LetterEndsTheFraction", "1.a5", STATUS_SUCCESS, 0x3F800000, ""},
        // The fraction follows the text's first '.', even past characters that ended the integer.
        NumberCase{"FractionAfterOtherCharacters", "1x.5", STATUS_SUCCESS, 0x3FC00000, ""},
        NumberCase{"NoDigits", "abc", STATUS_SUCCESS, 0x00000000, ""},
        NumberCase{"PointAlone", ".", STATUS_SUCCESS, 0x00000000, ""},
        NumberCase{"PlusSign", "+1.5", STATUS_SUCCESS, 0x3FC00000, ""},
        NumberCase{"LeadingWhiteSpace", "  \t2.5", STATUS_SUCCESS, 0x40200000, ""},
        // A minus sign carries into the fraction.
        NumberCase{"NegativeOneAndAHalf", "-1.5", STATUS_SUCCESS, 0xBFC00000, ""},
        NumberCase{"NegativeHalf", "-0.5", STATUS_SUCCESS, 0xBF000000, ""},
        NumberCase{"NegativeQuarter", "-0.25", STATUS_SUCCESS, 0xBE800000, ""},
        NumberCase{"NegativeFractionWithoutInteger", "-.5", STATUS_SUCCESS, 0xBF000000, ""},
        NumberCase{"NegativeThreeDigits", "-0.999", STATUS_SUCCESS, 0xBF7FBE77, ""},
        NumberCase{"NegativeAfterWhiteSpace", " \t-0.5", STATUS_SUCCESS, 0xBF000000, ""},
        NumberCase{"NegativeZeroIsZero", "-0", STATUS_SUCCESS, 0x00000000, ""},
        NumberCase{"NegativeZeroFractionIsZero", "-0.0", STATUS_SUCCESS, 0x00000000, ""},
        NumberCase{"NegativeInteger", "-3", STATUS_SUCCESS, 0xC0400000, ""},
        NumberCase{"MinusAfterTheDigitsIsNoSign", "1-.5", STATUS_SUCCESS, 0x3FC00000, ""},
        // The integer is read as a signed 32-bit value and rounded to float.
        NumberCase{"LargestInteger", "2147483647", STATUS_SUCCESS, 0x4F000000, ""},
        NumberCase{"IntegerPastTheSignedRange", "2147483648", STATUS_SUCCESS, 0xCF000000, ""},
        NumberCase{"TwentyCharacters", kTwentyCharacters, STATUS_SUCCESS, 0x3F000000, ""},
        NumberCase{"TwentyOneCharactersDoNotFit", kTwentyOneCharacters, STATUS_BUFFER_OVERFLOW, 0x00000000,
                   "StringToFloat ERROR! Failed to convert to unicode 0x80000005!\n"},
        NumberCase{"NoText", std::nullopt, STATUS_INVALID_PARAMETER, bits(kUntouchedEntry), kInvalidNumber},
        NumberCase{"EmptyText", "", STATUS_INVALID_PARAMETER, bits(kUntouchedEntry), kInvalidNumber}),
    case_name<NumberCase>);

// The text is a valid number, so the missing output is the sole reason for the refusal. It gives
// the same status and message as a missing text.
TEST_F(RotationEntryTest, StringToFloatWithoutAValueIsRefused) {
  NTSTATUS status = 0;
  run([&] {
    const sim::SavedFloatState float_state;
    status = StringToFloat("1.5", nullptr);
  });
  EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(debug_text(), kInvalidNumber);
}

// ---------------------------------------------------------------------------------------------------------------
// ParseRotationMatrixEntry

struct EntryCase {
  const char* name;
  // Held as std::string so that a case can carry a zero character inside the text by passing an
  // explicit count, as "1 2\0 3" does with 6.
  std::string text;  // the entry's characters (Length is their count, no terminating zero needed)
  NTSTATUS status;
  // The three elements as bits, also when the call fails. An element whose token is absent or
  // unreadable is expected as 0, not as the sentinel, once the entry itself has been accepted.
  std::vector<std::uint32_t> row;
  const char* messages;
};

void PrintTo(const EntryCase& c, std::ostream* os) {
  *os << c.name;
}

class ParseRotationMatrixEntryTest : public RotationEntryTest, public testing::WithParamInterface<EntryCase> {};

TEST_P(ParseRotationMatrixEntryTest, FillsTheRow) {
  const EntryCase& c = GetParam();
  // The text is followed by characters the entry does not count: they must not be read.
  std::string storage = c.text + "9 9";
  ANSI_STRING entry;
  entry.Buffer = storage.data();
  // Only the counted characters belong to the entry. If the parser ran on to the terminating zero,
  // "1 0 0" would read as "1 0 09 9" and the third element would be 9 instead of 0.
  entry.Length = static_cast<USHORT>(c.text.size());
  entry.MaximumLength = static_cast<USHORT>(storage.size());
  float row[3] = {kUntouchedEntry, kUntouchedEntry, kUntouchedEntry};
  NTSTATUS status = 0;
  run([&] {
    const sim::SavedFloatState float_state;
    status = ParseRotationMatrixEntry(&entry, row);
  });
  EXPECT_EQ(status, c.status);
  // The bits decide the comparison; the three floats are streamed only to make a failure readable.
  EXPECT_EQ(bits_of(row, 3), c.row) << row[0] << " " << row[1] << " " << row[2];
  EXPECT_EQ(debug_text(), c.messages);
  EXPECT_EQ(storage, c.text + "9 9") << "the entry's own characters are not changed";
}

// Expected where the whole entry is refused, which must happen before the row is cleared. In
// accepted entries the missing elements are 0 instead.
const std::vector<std::uint32_t> kUntouchedEntryRow = {bits(kUntouchedEntry), bits(kUntouchedEntry),
                                                       bits(kUntouchedEntry)};

// A refused token does not fail the entry: "1  2" splits into "1", "" and "2", so the row is 1, 0,
// 2 with one message and STATUS_SUCCESS. Three spaces make four empty tokens, but only the first
// three are read, hence three messages. In the 20-character case "0.7071" gives the bits of 0.707,
// because the fourth fraction digit is dropped.
INSTANTIATE_TEST_SUITE_P(
    Entries, ParseRotationMatrixEntryTest,
    testing::Values(
        EntryCase{"IdentityRow", "1 0 0", STATUS_SUCCESS, bits_of({1.0f, 0.0f, 0.0f}), ""},
        EntryCase{"NegativeRow", "0 -1 0", STATUS_SUCCESS, bits_of({0.0f, -1.0f, 0.0f}), ""},
        EntryCase{"Fractions", "0.5 0.25 1", STATUS_SUCCESS, bits_of({0.5f, 0.25f, 1.0f}), ""},
        EntryCase{"NegativeFractions", "-0.5 -1.5 -0.25", STATUS_SUCCESS, bits_of({-0.5f, -1.5f, -0.25f}), ""},
        EntryCase{"TwoTokensLeaveTheThirdZero", "1 2", STATUS_SUCCESS, bits_of({1.0f, 2.0f, 0.0f}), ""},
        EntryCase{"OneToken", "3", STATUS_SUCCESS, bits_of({3.0f, 0.0f, 0.0f}), ""},
        // Every single space ends a token, so empty tokens take a value and StringToFloat refuses them.
        EntryCase{"TwoSpacesMakeAnEmptyToken", "1  2", STATUS_SUCCESS, bits_of({1.0f, 0.0f, 2.0f}), kInvalidNumber},
        EntryCase{"LeadingSpace", " 1 2", STATUS_SUCCESS, bits_of({0.0f, 1.0f, 2.0f}), kInvalidNumber},
        EntryCase{"TrailingSpace", "1 2 ", STATUS_SUCCESS, bits_of({1.0f, 2.0f, 0.0f}), kInvalidNumber},
        EntryCase{"Empty", "", STATUS_SUCCESS, bits_of({0.0f, 0.0f, 0.0f}), kInvalidNumber},
        EntryCase{"OnlySpaces", "   ", STATUS_SUCCESS, bits_of({0.0f, 0.0f, 0.0f}),
                  "StringToFloat ERROR! Invalid parameter 0xc000000d!\n"
                  "StringToFloat ERROR! Invalid parameter 0xc000000d!\n"
                  "StringToFloat ERROR! Invalid parameter 0xc000000d!\n"},
        // Tokens after the third are skipped without being read, empty ones included.
        EntryCase{"FourthTokenSkipped", "1 2 3 4", STATUS_SUCCESS, bits_of({1.0f, 2.0f, 3.0f}), ""},
        EntryCase{"EmptyTokensAfterTheThirdSkipped", "1 2 3   ", STATUS_SUCCESS, bits_of({1.0f, 2.0f, 3.0f}), ""},
        EntryCase{"UnreadableTokenLeavesZero", "x 1 y", STATUS_SUCCESS, bits_of({0.0f, 1.0f, 0.0f}), ""},
        EntryCase{"TabIsNoSeparator", "1\t2 3", STATUS_SUCCESS, bits_of({1.0f, 3.0f, 0.0f}), ""},
        EntryCase{"ZeroInsideTheTextEndsIt", std::string("1 2\0 3", 6), STATUS_SUCCESS, bits_of({1.0f, 2.0f, 0.0f}),
                  ""},
        EntryCase{"TwentyCharacters", "0.7071 -0.7071 0.000", STATUS_SUCCESS,
                  (std::vector<std::uint32_t>{0x3F34FDF4, 0xBF34FDF4, 0x00000000}), ""},
        EntryCase{"TwentyOneCharactersRefused", "0.7071 -0.7071 0.0000", STATUS_INVALID_PARAMETER, kUntouchedEntryRow,
                  kInvalidEntry}),
    case_name<EntryCase>);

TEST_F(RotationEntryTest, EntryWithoutEntryRowOrTextIsRefusedAndTheRowUntouched) {
  char text[] = "1 0 0";
  // The members are Length, MaximumLength and Buffer in that order: five characters, and six with
  // the terminating zero. This entry is valid, so the call that uses it can fail only for its
  // missing row.
  ANSI_STRING entry{5, 6, text};
  // Has a length but no buffer, so the refusal must come from the null pointer and not from an
  // empty text. An entry of length 0 with a buffer is accepted in the table above.
  ANSI_STRING no_text{3, 0, nullptr};
  float row[3] = {kUntouchedEntry, kUntouchedEntry, kUntouchedEntry};
  std::vector<NTSTATUS> statuses;
  run([&] {
    const sim::SavedFloatState float_state;

    // One argument is wrong in each call, and the two calls that pass the row share it, so a write
    // by either would show in the check that follows.
    statuses.push_back(ParseRotationMatrixEntry(nullptr, row));
    statuses.push_back(ParseRotationMatrixEntry(&entry, nullptr));
    statuses.push_back(ParseRotationMatrixEntry(&no_text, row));
  });
  EXPECT_EQ(statuses,
            (std::vector<NTSTATUS>{STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER}));
  EXPECT_EQ(bits_of(row, 3), kUntouchedEntryRow);
  // The output gathers over the whole test, so three refusals give the same line three times and
  // nothing from StringToFloat.
  EXPECT_EQ(debug_text(), std::string(kInvalidEntry) + kInvalidEntry + kInvalidEntry);
}

}  // namespace
