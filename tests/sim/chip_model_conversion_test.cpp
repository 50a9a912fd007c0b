/*
 * Checks convert_axis, which turns a field in microtesla and an axis's adjustment byte into a
 * register count and an overflow flag. Each table row runs as a test of its own and compares both
 * results exactly. The rows cover the scale of the two resolutions, the effect of the adjustment,
 * rounding, the clamp at the limits, and input that is infinite or not a number.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "sim/chip/vy3310_model.h"

namespace sim::chip {
namespace {

struct ConversionCase {
  std::string name;
  double field_ut;
  // Divides the count: by 1 at 128, by 0.5 at 0 and by about 1.496 at 255, so 60 uT in 14-bit mode
  // gives 100, 200 and 67.
  std::uint8_t adjustment;
  // True gives steps four times finer: 0.15 uT per count against 0.6 uT, both at adjustment 128.
  bool output16;
  AxisCounts expected;
};

class ChipModelConversion : public testing::TestWithParam<ConversionCase> {};

TEST_P(ChipModelConversion, GivesExactCounts) {
  const ConversionCase& c = GetParam();
  const AxisCounts counts = convert_axis(c.field_ut, c.adjustment, c.output16);
  EXPECT_EQ(counts.value, c.expected.value);
  EXPECT_EQ(counts.overflow, c.expected.overflow);
}

constexpr bool k14 = false;
constexpr bool k16 = true;

// The limits are 8190 and 32760 counts, and overflow is judged after rounding: 4914.2 / 0.6 =
// 8190.33 rounds to 8190 and stays unflagged, while 4914.6 / 0.6 = 8191 is clamped to 8190 and
// flagged. NaN has no side to be clamped to, so it gives 0 with the flag set.
INSTANTIATE_TEST_SUITE_P(
    Fields, ChipModelConversion,
    testing::Values(ConversionCase{"nominal_14_bit", 60.0, 128, k14, {100, false}},
                    ConversionCase{"nominal_16_bit", 150.0, 128, k16, {1000, false}},
                    ConversionCase{"negative_field", -60.0, 128, k14, {-100, false}},
                    ConversionCase{"zero_field", 0.0, 128, k14, {0, false}},
                    ConversionCase{"lowest_adjustment_halves_sensitivity", 60.0, 0, k14, {200, false}},
                    ConversionCase{"highest_adjustment", 60.0, 255, k14, {67, false}},          // 66.84
                    ConversionCase{"highest_adjustment_16_bit", 60.0, 255, k16, {267, false}},  // 267.36
                    ConversionCase{"rounds_down_below_half", 1.44, 128, k14, {2, false}},       // 2.4
                    ConversionCase{"rounds_half_away_from_zero", 1.5, 128, k14, {3, false}},    // 2.5
                    ConversionCase{"rounds_negative_half_away_from_zero", -1.5, 128, k14, {-3, false}},
                    ConversionCase{"rounds_up_above_half", 1.56, 128, k14, {3, false}},  // 2.6
                    ConversionCase{"at_the_14_bit_limit", 4914.0, 128, k14, {8190, false}},
                    ConversionCase{"one_count_past_the_14_bit_limit", 4914.6, 128, k14, {8190, true}},
                    ConversionCase{"far_past_the_14_bit_limit", 5000.0, 128, k14, {8190, true}},
                    ConversionCase{"far_below_the_14_bit_limit", -5000.0, 128, k14, {-8190, true}},
                    ConversionCase{
                        "rounding_stays_within_the_14_bit_limit", 4914.2, 128, k14, {8190, false}},  // 8190.33
                    ConversionCase{"at_the_16_bit_limit", 4914.0, 128, k16, {32760, false}},
                    ConversionCase{"past_the_16_bit_limit", 4914.3, 128, k16, {32760, true}},  // 32762
                    ConversionCase{"far_below_the_16_bit_limit", -5000.0, 128, k16, {-32760, true}},
                    ConversionCase{"same_field_fits_16_bit_range", 4000.0, 128, k16, {26667, false}},  // 26666.67
                    ConversionCase{"infinite_field", std::numeric_limits<double>::infinity(), 128, k16, {32760, true}},
                    ConversionCase{"not_a_number", std::numeric_limits<double>::quiet_NaN(), 128, k14, {0, true}}),
    [](const testing::TestParamInfo<ConversionCase>& info) { return info.param.name; });

}  // namespace
}  // namespace sim::chip
