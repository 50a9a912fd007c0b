// The plot's points: every sample of a short run; for a long one, a band per column from each series' minimum to
// its maximum, with the columns spread over the span that ran, whatever span was asked for.
#include "tools/files/plot.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sim/time.h"

namespace {

// A field falling steadily on every axis: 100 samples a second.
tools::SampleView falling(int index) {
  tools::SampleView sample;
  sample.timestamp = static_cast<sim::Ticks>(index) * sim::kTicksPerSecond / 100;
  sample.field = {static_cast<float>(-0.01 * index), static_cast<float>(50 - 0.02 * index),
                  static_cast<float>(-40 - 0.005 * index)};
  sample.magnitude = 100 - 0.001 * index;
  return sample;
}

std::vector<std::vector<double>> rows_of(const std::string& data) {
  std::vector<std::vector<double>> rows;
  std::istringstream lines(data);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<double> row;
    for (double value; fields >> value;) row.push_back(value);
    rows.push_back(row);
  }
  return rows;
}

TEST(PlotPoints, AShortRunKeepsEverySample) {
  tools::PlotPoints points(100);
  for (int i = 0; i < 200; ++i) points.add(falling(i));
  EXPECT_FALSE(points.thinned());
  const auto rows = rows_of(points.data());
  ASSERT_EQ(rows.size(), 200u);
  // The field as the driver delivered it, single precision, shown as doubles.
  EXPECT_EQ(rows[10], (std::vector<double>{0.1, static_cast<double>(static_cast<float>(-0.1)),
                                           static_cast<double>(static_cast<float>(49.8)),
                                           static_cast<double>(static_cast<float>(-40.05)), 99.99}));
}

// Whether the run lasts 100 s or 10 s (a long run interrupted), the columns cover what ran: at least half of them
// hold samples. Each band lies at one time, so a falling field falls from band to band: no sawtooth.
TEST(PlotPoints, ColumnsCoverTheSpanThatRanAndEachIsABand) {
  for (const int samples : {1000, 10000, 100000}) {
    tools::PlotPoints points(100);
    for (int i = 0; i < samples; ++i) points.add(falling(i));
    ASSERT_TRUE(points.thinned());
    EXPECT_EQ(points.samples(), static_cast<std::size_t>(samples));
    const auto rows = rows_of(points.data());
    EXPECT_GE(rows.size(), 50u) << samples;
    EXPECT_LE(rows.size(), 100u) << samples;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      ASSERT_EQ(rows[r].size(), 9u);
      for (int series = 0; series < 4; ++series) {
        EXPECT_LE(rows[r][1 + 2 * series], rows[r][2 + 2 * series]) << "row " << r << " series " << series;
        if (r == 0) continue;
        EXPECT_GT(rows[r][0], rows[r - 1][0]) << "row " << r;
        // Falling: this band's top is below the band before's bottom.
        EXPECT_LT(rows[r][2 + 2 * series], rows[r - 1][1 + 2 * series]) << "row " << r << " series " << series;
      }
    }
    // No column holds more than a fiftieth of the run: the falling X changes by 0.01 a sample.
    for (const auto& row : rows) EXPECT_LE(row[2] - row[1], 0.01 * samples / 50) << "a column at " << row[0] << " s";
    // The first band starts at the first sample's field, the last ends at the last sample's.
    EXPECT_DOUBLE_EQ(rows.front()[2], static_cast<double>(falling(0).field[0]));
    EXPECT_DOUBLE_EQ(rows.back()[1], static_cast<double>(falling(samples - 1).field[0]));
  }
}

}  // namespace
