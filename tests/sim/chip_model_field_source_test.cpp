/*
 * Checks the sources that feed the chip model: a constant field, a rotating one, a fixed list of
 * raw register readings, and a layer that adds noise to another source. A source answers
 * measure(t) with a variant, either a field vector in microtesla or a raw reading. The vector
 * tests unpack it through field_of, and the raw ones take the RawReading directly. Sources can
 * keep state between calls, so the number and order of measure calls matter here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "sim/chip/field_source.h"

namespace sim::chip {
namespace {

// The type check does not stop the test, so a wrong alternative yields a zero vector instead of an
// exception from std::get. Each call is one measurement and moves a stateful source on.
Vector3 field_of(FieldSource& source, Ticks t) {
  const Measurement measurement = source.measure(t);
  EXPECT_TRUE(std::holds_alternative<Vector3>(measurement));
  return std::holds_alternative<Vector3>(measurement) ? std::get<Vector3>(measurement) : Vector3{};
}

void expect_near(const Vector3& actual, const Vector3& expected, double tolerance) {
  EXPECT_NEAR(actual.x, expected.x, tolerance);
  EXPECT_NEAR(actual.y, expected.y, tolerance);
  EXPECT_NEAR(actual.z, expected.z, tolerance);
}

TEST(ConstantFieldSource, GivesTheSameFieldEveryTime) {
  ConstantField source(12.5, -3.0, 40.0);
  EXPECT_EQ(field_of(source, 0), (Vector3{12.5, -3.0, 40.0}));
  EXPECT_EQ(field_of(source, seconds(100)), (Vector3{12.5, -3.0, 40.0}));
}

// One rotation: the base vector turned about the axis by start angle + rate * t, compared at time
// t.
struct RotationCase {
  std::string name;
  Vector3 base;
  Vector3 axis;
  double rate_degrees_per_second;
  double start_angle_degrees;
  Ticks t;
  Vector3 expected;
};

class RotatingFieldSource : public testing::TestWithParam<RotationCase> {};

TEST_P(RotatingFieldSource, IsTheBaseTurnedAboutTheAxis) {
  const RotationCase& c = GetParam();
  RotatingField source(c.base, c.axis, c.rate_degrees_per_second, c.start_angle_degrees);
  expect_near(field_of(source, c.t), c.expected, 1e-9);
}

// Turns are right-handed: 90 degrees about z takes x to y, so {30, 0, -40} becomes {0, 30, -40}
// and the part along the axis stays. Only the axis's direction counts, so {0, 0, 5} acts like {0,
// 0, 1}; a zero axis has no direction and leaves the base as it is.
INSTANTIATE_TEST_SUITE_P(
    Rotations, RotatingFieldSource,
    testing::Values(
        RotationCase{"at_start", {30, 0, -40}, {0, 0, 1}, 90, 0, 0, {30, 0, -40}},
        RotationCase{"quarter_turn_about_z", {30, 0, -40}, {0, 0, 1}, 90, 0, seconds(1), {0, 30, -40}},
        RotationCase{"half_turn_about_z", {30, 0, -40}, {0, 0, 1}, 90, 0, seconds(2), {-30, 0, -40}},
        RotationCase{"slow_quarter_turn", {30, 0, -40}, {0, 0, 1}, 9, 0, seconds(10), {0, 30, -40}},
        RotationCase{"quarter_turn_in_milliseconds", {30, 0, -40}, {0, 0, 1}, 900, 0, milliseconds(100), {0, 30, -40}},
        RotationCase{"negative_rate_turns_back", {30, 0, -40}, {0, 0, 1}, -90, 0, seconds(1), {0, -30, -40}},
        RotationCase{"start_angle", {30, 0, -40}, {0, 0, 1}, 90, 90, 0, {0, 30, -40}},
        RotationCase{"axis_not_unit_length", {30, 0, -40}, {0, 0, 5}, 90, 0, seconds(1), {0, 30, -40}},
        RotationCase{"quarter_turn_about_x", {0, 20, 10}, {1, 0, 0}, 90, 0, seconds(1), {0, -10, 20}},
        RotationCase{"quarter_turn_about_y", {0, 0, 10}, {0, 1, 0}, 90, 0, seconds(1), {10, 0, 0}},
        RotationCase{"third_turn_about_the_diagonal", {1, 0, 0}, {1, 1, 1}, 120, 0, seconds(1), {0, 1, 0}},
        RotationCase{"field_along_the_axis_stays", {0, 0, 25}, {0, 0, 1}, 45, 0, seconds(3), {0, 0, 25}},
        RotationCase{"zero_axis_leaves_the_base", {30, 0, -40}, {0, 0, 0}, 90, 0, seconds(1), {30, 0, -40}}),
    [](const testing::TestParamInfo<RotationCase>& info) { return info.param.name; });

TEST(RawReadingsSource, GivesEachReadingInOrderThenRepeatsTheLast) {
  RawReadings source({{1, 2, 3, 0x02, 0x08}, {-4, -5, -6, 0, 0x10}});
  EXPECT_EQ(std::get<RawReading>(source.measure(0)), (RawReading{1, 2, 3, 0x02, 0x08}));
  EXPECT_EQ(std::get<RawReading>(source.measure(1)), (RawReading{-4, -5, -6, 0, 0x10}));
  EXPECT_EQ(std::get<RawReading>(source.measure(2)), (RawReading{-4, -5, -6, 0, 0x10}));
  // Counts the measurements, repeats included: three here from a list of two.
  EXPECT_EQ(source.used(), 3u);
}

TEST(RawReadingsSource, EmptyListGivesZeroReadings) {
  RawReadings source({});
  EXPECT_EQ(std::get<RawReading>(source.measure(0)), RawReading{});
}

TEST(NoisyFieldSource, SameSeedSameNoise) {
  auto inner = std::make_shared<ConstantField>(10.0, 20.0, 30.0);
  NoisyField first(inner, 1.5, 42);
  NoisyField second(inner, 1.5, 42);
  NoisyField other(inner, 1.5, 43);
  bool differs_from_other = false;
  // One measurement per source and tick keeps first and second in step; an extra call on either
  // would shift its noise sequence. The short circuit stops measuring other after the first
  // difference, which is all that has to be shown.
  for (Ticks t = 0; t < 10; ++t) {
    const Vector3 a = field_of(first, t);
    EXPECT_EQ(a, field_of(second, t));
    differs_from_other = differs_from_other || a != field_of(other, t);
    EXPECT_NE(a, (Vector3{10.0, 20.0, 30.0}));
  }
  EXPECT_TRUE(differs_from_other);
}

TEST(NoisyFieldSource, NoiseIsGaussianWithTheGivenSigma) {
  constexpr double kSigma = 2.0;
  constexpr int kSamples = 30000;
  NoisyField source(std::make_shared<ConstantField>(0.0, 50.0, -5.0), kSigma, 7);
  double sum = 0.0;
  double squares = 0.0;
  int within_one_sigma = 0;
  for (int sample = 0; sample < kSamples; ++sample) {
    const double deviation = field_of(source, sample).y - 50.0;
    sum += deviation;
    squares += deviation * deviation;
    if (std::abs(deviation) < kSigma) ++within_one_sigma;
  }
  const double mean = sum / kSamples;
  // The tolerances leave room for sampling error: with sigma 2 and 30000 samples the standard
  // error of the mean is 2 / sqrt(30000), about 0.012, so 0.05 is more than four of them.
  EXPECT_NEAR(mean, 0.0, 0.05);
  EXPECT_NEAR(std::sqrt(squares / kSamples - mean * mean), kSigma, 0.04);
  // 68.3% of a normal distribution lies within one sigma (a uniform one of the same sigma: 57.7%).
  EXPECT_NEAR(static_cast<double>(within_one_sigma) / kSamples, 0.6827, 0.01);
}

// Noise applies to fields alone: a raw reading comes through with its counts and status bytes
// intact, even at sigma 5.
TEST(NoisyFieldSource, RawReadingsPassUnchanged) {
  NoisyField source(std::make_shared<RawReadings>(std::vector<RawReading>{{7, 8, 9, 1, 2}}), 5.0, 1);
  EXPECT_EQ(std::get<RawReading>(source.measure(0)), (RawReading{7, 8, 9, 1, 2}));
}

}  // namespace
}  // namespace sim::chip
