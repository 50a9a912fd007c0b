// The run's summary and its sample lines, figure by figure: the mean rate, the grid's tolerance, percentiles at
// small counts, the heading against the truth, and the magnitude and heading a JSON line carries.
#include "tools/judging/run_summary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "sim/field/device_motion.h"
#include "tools/files/run_file.h"

namespace {

constexpr sim::Ticks kPeriod = 100 * sim::kTicksPerMillisecond;

sim::field::FlatTurningDevice truth() {
  sim::field::FlatTurningDevice device;
  device.earth = {20000.0, 0.0, 45000.0};  // no declination: magnetic and true heading agree
  device.heading_deg = 30.0;
  device.turn_rate_dps = 6.0;
  return device;
}

// A sample at `time` whose field is the truth's there, turned by `turn_deg` about the vertical (a heading error).
sim::CollectedSample sample_at(sim::Ticks time, double turn_deg = 0.0,
                               const sim::field::FlatTurningDevice& device = truth()) {
  const sim::chip::Vector3 field = sim::field::device_field_ut(device, time);
  const double a = turn_deg * 3.14159265358979323846 / 180.0;
  sim::CollectedSample sample;
  sample.record.Timestamp = static_cast<ULONGLONG>(time);
  // Turning the device clockwise by `a` turns its field the other way in its own frame.
  sample.record.Field[0] = static_cast<FLOAT>(field.x * std::cos(a) - field.y * std::sin(a));
  sample.record.Field[1] = static_cast<FLOAT>(field.x * std::sin(a) + field.y * std::cos(a));
  sample.record.Field[2] = static_cast<FLOAT>(field.z);
  return sample;
}

TEST(RunSummaryFigures, TheMeanRateIsSamplesBetweenTheFirstAndLast) {
  std::vector<sim::CollectedSample> samples;
  for (int i = 0; i <= 10; ++i) samples.push_back(sample_at(sim::kTicksPerSecond + i * kPeriod));
  const tools::Summary summary = tools::summarise(samples, {}, kPeriod, truth(), 0);
  EXPECT_EQ(summary.samples, 11u);
  EXPECT_DOUBLE_EQ(summary.duration_s, 1.0);
  EXPECT_DOUBLE_EQ(summary.mean_rate_hz, 10.0);
  EXPECT_EQ(summary.off_grid, 0u);
}

// A sample more than 1 ms from its grid point is off the grid; within it, on.
TEST(RunSummaryFigures, OneSampleOffTheGridByMoreThanAMillisecondCounts) {
  struct Case {
    sim::Ticks off;
    std::size_t off_grid;
  };
  for (const Case c :
       {Case{0, 0}, Case{9000, 0}, Case{10000, 0}, Case{10001, 1}, Case{20000, 1}, Case{-50000, 1}, Case{100000, 1}}) {
    std::vector<sim::CollectedSample> samples;
    for (int i = 0; i < 20; ++i) samples.push_back(sample_at(i * kPeriod + (i == 10 ? c.off : 0)));
    const tools::Summary summary = tools::summarise(samples, {}, kPeriod, truth(), 0);
    EXPECT_EQ(summary.off_grid, c.off_grid) << c.off << " ticks off";
    EXPECT_DOUBLE_EQ(summary.grid_error_us.max, std::abs(static_cast<double>(c.off)) / 10.0) << c.off;
  }
}

// With 50 values p99 is the 50th smallest: the largest; p50 the 25th.
TEST(RunSummaryFigures, PercentilesAtSmallCounts) {
  tools::ExactHistogram histogram(0.1);
  for (int i = 50; i >= 1; --i) histogram.add(i);
  const tools::Percentiles p = histogram.percentiles();
  EXPECT_DOUBLE_EQ(p.p50, 25.0);
  EXPECT_DOUBLE_EQ(p.p99, 50.0);
  EXPECT_DOUBLE_EQ(p.max, 50.0);
  tools::ExactHistogram one(0.1);
  one.add(7.3);
  EXPECT_NEAR(one.percentiles().p50, 7.3, 1e-9);
  EXPECT_NEAR(one.percentiles().p99, 7.3, 1e-9);
}

// The heading error is held against the truth at each sample's own time.
TEST(RunSummaryFigures, TheHeadingErrorIsAgainstTheTrueHeading) {
  for (const double turn : {0.0, 5.0, -12.5}) {
    std::vector<sim::CollectedSample> samples;
    for (int i = 0; i < 50; ++i) samples.push_back(sample_at(i * kPeriod, turn));
    const tools::Summary summary = tools::summarise(samples, {}, kPeriod, truth(), 0);
    EXPECT_NEAR(summary.heading_error_deg.p50, std::abs(turn), 0.011) << turn;
    EXPECT_NEAR(summary.heading_error_deg.max, std::abs(turn), 0.011) << turn;
    EXPECT_NEAR(summary.magnitude_mean, summary.magnitude_truth, 0.001) << turn;
  }
}

// Across north the error is still the short way round, whichever side of north the sample and the truth lie on.
TEST(RunSummaryFigures, TheHeadingErrorAcrossNorthIsTheShortWayRound) {
  sim::field::FlatTurningDevice across = truth();
  across.heading_deg = 358.0;
  across.turn_rate_dps = 0.8;  // 358 to 362 degrees in the 5 s of samples
  for (const double turn : {1.5, -1.5}) {
    std::vector<sim::CollectedSample> samples;
    for (int i = 0; i < 50; ++i) samples.push_back(sample_at(i * kPeriod, turn, across));
    const tools::Summary summary = tools::summarise(samples, {}, kPeriod, across, 0);
    EXPECT_NEAR(summary.heading_error_deg.p50, 1.5, 0.011) << turn;
    EXPECT_NEAR(summary.heading_error_deg.max, 1.5, 0.011) << turn;
  }
}

// A JSON line's magnitude is |B| and its heading the true heading of +Y: here due east (X pointing south).
TEST(SampleLines, AJsonLineCarriesTheMagnitudeAndHeading) {
  sim::CollectedSample sample;
  sample.record.Timestamp = 12345;
  sample.record.Field[0] = -3.0f;  // the field's north lies to the device's left: +Y points east
  sample.record.Field[1] = 0.0f;
  sample.record.Field[2] = -4.0f;
  const tools::SampleView east = tools::view_of(sample, 0.0);
  const nlohmann::json line = nlohmann::json::parse(tools::render(tools::SampleFormat::jsonl, east));
  EXPECT_EQ(line["timestamp_100ns"], 12345);
  EXPECT_DOUBLE_EQ(line["magnitude_ut"].get<double>(), 5.0);
  EXPECT_DOUBLE_EQ(line["heading_deg"].get<double>(), 90.0);
  // With a declination of 10 degrees east, the true heading is 10 degrees more.
  const nlohmann::json declined =
      nlohmann::json::parse(tools::render(tools::SampleFormat::jsonl, tools::view_of(sample, 10.0)));
  EXPECT_DOUBLE_EQ(declined["heading_deg"].get<double>(), 100.0);
}

// The heading is the magnetic heading plus the declination, wrapped into one turn exactly as std::fmod wraps it,
// whichever turn the sum falls in (a declination beyond a whole turn included) and at the turn's edges.
TEST(SampleLines, TheHeadingWrapsAsFmodDoesInEveryTurn) {
  const float fields[][2] = {{-3.0f, 0.0f}, {3.0f, 0.0f}, {0.0f, 4.0f}, {0.0f, -4.0f}, {-1.0f, 7.0f}, {2.5f, -0.1f}};
  const double declinations[] = {-725.0, -400.0, -360.0, -90.0, -1e-9, 0.0, 12.5, 179.9, 360.0, 725.0};
  for (const auto& [x, y] : fields) {
    for (double declination : declinations) {
      sim::CollectedSample sample;
      sample.record.Field[0] = x;
      sample.record.Field[1] = y;
      const double expected = std::fmod(sim::field::magnetic_heading_deg(x, y) + declination + 360.0, 360.0);
      EXPECT_EQ(tools::view_of(sample, declination).heading_deg, expected)
          << "field " << x << ", " << y << ", declination " << declination;
    }
  }
}

}  // namespace
