// The decimal text of a float as "%f" prints it, made with integer arithmetic for the kernel's debug print, held
// against the host C library's own printf: named values, every value the row parser can return at its extremes, and
// a sweep over the whole range of bit patterns.
#include "orientation/fixed_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>

#include "orientation/rotation_entry.h"
#include "sim/kernel/float_state.h"
#include "tests/support/platform_fixture.h"

namespace {

std::string formatted(float value) {
  CHAR text[kFixedTextLength];
  std::fill(std::begin(text), std::end(text), 'x');
  FormatFixedText(&value, text);
  return reinterpret_cast<const char*>(text);
}

std::string printed(float value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%f", static_cast<double>(value));
  return text;
}

struct FixedCase {
  const char* name;
  std::uint32_t bits;
  const char* text;  // what "%f" prints
};

class FixedText : public ::testing::TestWithParam<FixedCase> {};

TEST_P(FixedText, IsWhatPrintfPrints) {
  const FixedCase& c = GetParam();
  const float value = std::bit_cast<float>(c.bits);
  EXPECT_EQ(printed(value), c.text) << "the table itself";
  EXPECT_EQ(formatted(value), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Values, FixedText,
    ::testing::Values(FixedCase{"Zero", 0x00000000, "0.000000"}, FixedCase{"NegativeZero", 0x80000000, "-0.000000"},
                      FixedCase{"One", 0x3F800000, "1.000000"}, FixedCase{"MinusOne", 0xBF800000, "-1.000000"},
                      FixedCase{"Half", 0x3F000000, "0.500000"},
                      FixedCase{"ParsedThousandth", 0x3A83126F, "0.001000"},  // the parser's 0.001 weight
                      FixedCase{"ParsedPi", 0x40490624, "3.141000"},  // "3.141" as the parser builds it: 3.14099979
                      // 1/128 = 0.0078125: exactly halfway between 0.007812 and 0.007813, to the even one.
                      FixedCase{"TieToEvenDown", 0x3C000000, "0.007812"},
                      // 3/128 = 0.0234375: halfway, and the even neighbour is above.
                      FixedCase{"TieToEvenUp", 0x3CC00000, "0.023438"},
                      FixedCase{"RoundsUpIntoTheIntegerPart", 0x3F7FFFFF, "1.000000"},  // 0.99999994
                      FixedCase{"BelowHalfAMillionthIsZero", 0x34FFFFFF, "0.000000"},   // 4.7e-7
                      FixedCase{"AboveHalfAMillionthRoundsUp", 0x35080000, "0.000001"},
                      FixedCase{"NegativeRoundingToZero", 0xB3D6BF95, "-0.000000"},
                      FixedCase{"SmallestSubnormal", 0x00000001, "0.000000"},
                      FixedCase{"ThreeMillion", 0x4A371B00, "3000000.000000"},
                      FixedCase{"AboveTheOldInt32Limit", 0x4A03126F, "2147483.750000"},
                      FixedCase{"TwoToThe31", 0x4F000000, "2147483648.000000"},
                      FixedCase{"MinusTwoToThe31", 0xCF000000, "-2147483648.000000"},
                      FixedCase{"TwoToThe64", 0x5F800000, "18446744073709551616.000000"},
                      FixedCase{"Largest", 0x7F7FFFFF, "340282346638528859811704183484516925440.000000"},
                      FixedCase{"MinusLargest", 0xFF7FFFFF, "-340282346638528859811704183484516925440.000000"},
                      FixedCase{"Infinity", 0x7F800000, "inf"}, FixedCase{"MinusInfinity", 0xFF800000, "-inf"},
                      FixedCase{"NaN", 0x7FC00000, "nan"}, FixedCase{"MinusNaN", 0xFFC00000, "-nan"}),
    [](const auto& info) { return info.param.name; });

// Every 65,521st bit pattern (a prime step, so every exponent and a spread of mantissas), both signs.
TEST(FixedTextSweep, AgreesWithPrintfOverTheWholeRange) {
  int compared = 0;
  for (std::uint64_t pattern = 0; pattern <= 0xFFFFFFFFull; pattern += 65521) {
    const float value = std::bit_cast<float>(static_cast<std::uint32_t>(pattern));
    ASSERT_EQ(formatted(value), printed(value)) << std::hex << "bits 0x" << pattern;
    ++compared;
  }
  EXPECT_GT(compared, 65000);
}

// The values the row parser gives, as the ROTM trace prints them: its largest integer parts, fractions of one to
// three digits with either sign, and the whole numbers a row usually holds.
class FixedTextOfParsedNumbers : public testsupport::PlatformTest {};

TEST_F(FixedTextOfParsedNumbers, AgreeWithPrintfUpToTheParsersLargestValues) {
  const char* texts[] = {"0",
                         "1",
                         "-1",
                         "0.5",
                         "-0.5",
                         "0.001",
                         "0.999",
                         "-1.999",
                         "3.141",
                         "0.866",
                         "-0.707",
                         "3000000",
                         "2147483",
                         "2147484",
                         "16777217",
                         "16777217.5",
                         "2147483647",
                         "2147483647.999",
                         "-2147483648",
                         "-2147483648.999",
                         "99999999.999",
                         "-99999999.999",
                         "1x.5"};
  run([&] {
    const sim::SavedFloatState float_state;
    ASSERT_EQ(float_state.status(), STATUS_SUCCESS);
    for (const char* text : texts) {
      FLOAT value = 0;
      ASSERT_EQ(StringToFloat(text, &value), STATUS_SUCCESS) << text;
      EXPECT_EQ(formatted(value), printed(value)) << text;
    }
  });
}

}  // namespace
