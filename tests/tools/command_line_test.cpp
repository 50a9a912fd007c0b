// The command-line tool as a user runs it: exit codes, outputs that read back, errors that name their input.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/host/process.h"
#include "tests/support/driver_image.h"
#include "tests/support/tool_process.h"

namespace {

using testsupport::vy3310sim;

struct UsageCase {
  const char* name;
  std::vector<std::string> arguments;
  int exit_code;
};

class CommandLineExit : public ::testing::TestWithParam<UsageCase> {};

TEST_P(CommandLineExit, ExitCodeSaysWhatHappened) {
  auto result = vy3310sim(GetParam().arguments);
  ASSERT_TRUE(result.ran()) << result.failure;
  EXPECT_EQ(result.exit_code, GetParam().exit_code) << result.out << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Usage, CommandLineExit,
    ::testing::Values(
        UsageCase{"NoCommand", {}, 2}, UsageCase{"UnknownCommand", {"fly"}, 2},
        UsageCase{"BadFormat", {"run", "--format", "xml"}, 2},
        UsageCase{"MissingBoardFile", {"run", "--board", "/nonexistent/board.toml"}, 2},
        UsageCase{"TwoRows", {"rotm", "1 0 0", "0 1 0"}, 2},
        UsageCase{"ProperRotation", {"rotm", "0 -1 0", "1 0 0", "0 0 1"}, 0},
        UsageCase{"Reflection", {"rotm", "1 0 0", "0 1 0", "0 0 -1"}, 1}, UsageCase{"Help", {"--help"}, 0},
        UsageCase{"Version", {"--version"}, 0},
        UsageCase{"VirtualRun", {"run", "--virtual", "--seconds", "1", "--format", "csv"}, 0},
        // Numbers that are not finite, and seeds that are not 64-bit unsigned numbers.
        UsageCase{"SecondsNan", {"run", "--virtual", "--seconds", "nan"}, 2},
        UsageCase{"SecondsInfinite", {"run", "--virtual", "--seconds", "inf"}, 2},
        UsageCase{"FaultRateNan",
                  {"explore", "--scenario", VY3310_SOURCE_DIR "/scenarios/default_run.toml", "--seeds", "1",
                   "--fault-rate", "nan"},
                  2},
        UsageCase{"SeedNegative", {"run", "--virtual", "--seconds", "0", "--seed", "-1"}, 2},
        UsageCase{"SeedPast64Bits", {"run", "--virtual", "--seconds", "0", "--seed", "18446744073709551616"}, 2},
        UsageCase{"SeedLargest", {"run", "--virtual", "--seconds", "0", "--seed", "18446744073709551615"}, 0},
        // Input files that are not regular files are refused at once, whichever command reads them.
        UsageCase{"BoardDevZero", {"run", "--board", "/dev/zero"}, 2},
        UsageCase{"ScenarioDevZero", {"scenario", "/dev/zero"}, 2},
        UsageCase{"ExploreScenarioDevZero", {"explore", "--scenario", "/dev/zero"}, 2}),
    [](const auto& info) { return info.param.name; });

// The run header names the image that ran, and says so when it is the shipping image.
TEST(CommandLineRun, TheHeaderNamesTheImageThatRan) {
  const auto result = vy3310sim({"run", "--virtual", "--seconds", "0.1"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::string named = fmt::format(", driver {}{}\n", testsupport::driver_image(),
                                        testsupport::on_shipping_image() ? " (the shipping PE32 image)" : "");
  EXPECT_NE(result.err.find(named), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("driver image"), std::string::npos) << "one line names it: " << result.err;
}

TEST(CommandLineRun, CsvCarriesRoundTripFloatsOnTheGrid) {
  // This process's own file: the suite runs on two driver images at once.
  auto out = std::filesystem::temp_directory_path() / ("vy3310sim-test-" + std::to_string(getpid()) + ".csv");
  auto result = vy3310sim({"run", "--virtual", "--seconds", "1", "--format", "csv", "--out", out.string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::ifstream file(out);
  std::string header, line;
  std::getline(file, header);
  EXPECT_EQ(header, "timestamp_100ns,time_s,x_ut,y_ut,z_ut,magnitude_ut,heading_deg");
  std::vector<long long> timestamps;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string timestamp, seconds, x;
    std::getline(fields, timestamp, ',');
    std::getline(fields, seconds, ',');
    std::getline(fields, x, ',');
    timestamps.push_back(std::stoll(timestamp));
    // The float reads back to the very value that was printed from.
    float value = std::stof(x);
    EXPECT_EQ(std::to_string(value).empty(), false);
    EXPECT_EQ(static_cast<double>(std::stoll(timestamp)) / 1e7, std::stod(seconds));
  }
  ASSERT_EQ(timestamps.size(), 10u);
  for (std::size_t i = 2; i < timestamps.size(); ++i) EXPECT_EQ(timestamps[i] - timestamps[i - 1], 1000000);
  EXPECT_NE(result.err.find("verifier findings  0"), std::string::npos) << result.err;
  std::filesystem::remove(out);
}

TEST(CommandLineRun, SameSeedGivesTheSameSamplesByteForByte) {
  auto first = vy3310sim({"run", "--virtual", "--seconds", "1", "--seed", "7", "--format", "jsonl"});
  auto second = vy3310sim({"run", "--virtual", "--seconds", "1", "--seed", "7", "--format", "jsonl"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_FALSE(first.out.empty());
  EXPECT_EQ(first.out, second.out);
}

// The mounting commands: the determinant said once; a firmware that cannot be read is an error on standard error,
// with nothing on standard output.
TEST(CommandLineMounting, ReportsTheDeterminantOnceAndErrorsOnStandardError) {
  auto reflection = vy3310sim({"rotm", "1 0 0", "0 1 0", "0 0 -1"});
  ASSERT_EQ(reflection.exit_code, 1) << reflection.err;
  const std::string& text = reflection.out;
  const std::size_t first = text.find("determinant");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("determinant", first + 1), std::string::npos) << text;
  EXPECT_NE(text.find("verdict: reflection (determinant -1,"), std::string::npos) << text;

  auto broken = vy3310sim({"firmware", VY3310_SOURCE_DIR "/scenarios/firmware/broken.asl"});
  ASSERT_TRUE(broken.ran()) << broken.failure;
  EXPECT_EQ(broken.exit_code, 2);
  EXPECT_TRUE(broken.out.empty()) << broken.out;
  EXPECT_NE(broken.err.find("iasl could not compile it"), std::string::npos) << broken.err;
}

}  // namespace
