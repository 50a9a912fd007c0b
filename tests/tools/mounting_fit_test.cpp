// The mounting check on boards whose chip sits otherwise than the firmware says, where the answer is known: the
// fit finds the real mounting, says how far off the firmware is, and gives ROTM rows that the driver's parser reads
// back to it; a firmware that is right is called right; a run that cannot tell is refused with the reason.
#include "tools/judging/mounting_fit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "sim/simulation.h"
#include "tests/support/driver_image.h"
#include "tools/board/board_build.h"
#include "tools/files/run_file.h"

namespace {

namespace fs = std::filesystem;
using tools::Matrix3;
using Rows = std::array<std::string, 3>;

const double kC = std::cos(3.0 * 3.14159265358979323846 / 180.0);
const double kS = std::sin(3.0 * 3.14159265358979323846 / 180.0);

fs::path fit_temp(const std::string& name) {
  return fs::path(testing::TempDir()) / fmt::format("mounting_fit_test_{}_{}", ::getpid(), name);
}

// The board's run for `seconds` of acquisition at 100 ms, written as `vy3310sim run --out` writes it.
fs::path run_to_file(const tools::BoardDescription& board, double seconds, tools::SampleFormat format,
                     const std::string& name) {
  tools::BuiltBoard built = tools::build_board(board);
  EXPECT_EQ(built.error, "");
  sim::SimulationBuild made = sim::Simulation::create(built.options);
  EXPECT_TRUE(made.simulation) << made.error;
  EXPECT_TRUE(made.simulation->load_shared(testsupport::driver_image()).ok());
  sim::DefaultScriptOptions script;
  script.acquisition = static_cast<sim::Ticks>(seconds * sim::kTicksPerSecond);
  const sim::RunReport report = made.simulation->run_script(sim::default_script(script));
  EXPECT_TRUE(report.clean()) << report.run.report;
  std::string text = tools::header(format);
  for (const auto& sample : report.samples) {
    text += tools::render(format, tools::view_of(sample, built.motion.earth.declination_deg()));
  }
  const fs::path path = fit_temp(name);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

struct MountingCase {
  const char* name;
  std::optional<Matrix3> mounting;  // none: as the firmware says, "0 -1 0" "1 0 0" "0 0 1"
  Matrix3 truth;
  double angle_off_deg;
  std::optional<std::array<std::string, 3>> rows;  // none: not whole numbers, so the noise shows in the last digit
  tools::SampleFormat format;
};

void PrintTo(const MountingCase& c, std::ostream* out) {
  *out << c.name;
}

class MountingCheck : public ::testing::TestWithParam<MountingCase> {};

TEST_P(MountingCheck, FindsTheRealMountingAndTheRowsForIt) {
  const MountingCase& c = GetParam();
  tools::BoardDescription board;
  board.mounting = c.mounting;
  const fs::path file = run_to_file(board, 20.0, c.format, c.name);
  const tools::RunFile run = tools::read_run_file(file);
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.samples.size(), 200u);

  const tools::MountingFit fit = tools::fit_mounting(board, run.samples);
  ASSERT_EQ(fit.error, "");
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(fit.fitted[i], c.truth[i], 0.002) << "element " << i;
  EXPECT_NEAR(fit.angle_off_deg, c.angle_off_deg, 0.2);
  EXPECT_EQ(fit.firmware_right, c.angle_off_deg < 1.0);
  if (c.rows) {
    EXPECT_EQ(fit.rows, *c.rows);
  }
  for (const std::string& row : fit.rows) EXPECT_LE(row.size(), 19u) << row;
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(fit.rows_read_back[i], c.truth[i], 0.002) << "element " << i;
  EXPECT_LE(fit.rows_off, 0.0005 + 1e-6) << "three decimals, as the driver reads them";
  EXPECT_LT(fit.residual_ut, 0.2) << "noise 0.05 uT and a count of 0.15 uT";
  if (c.angle_off_deg > 1.0) {
    EXPECT_GT(fit.firmware_residual_ut, 1.0);
  }
  fs::remove(file);
}

INSTANTIATE_TEST_SUITE_P(Boards, MountingCheck,
                         ::testing::Values(MountingCase{"right",
                                                        std::nullopt,
                                                        {0, -1, 0, 1, 0, 0, 0, 0, 1},
                                                        0.0,
                                                        Rows{"0 -1 0", "1 0 0", "0 0 1"},
                                                        tools::SampleFormat::csv},
                                           MountingCase{"quarter_turn",
                                                        Matrix3{1, 0, 0, 0, 1, 0, 0, 0, 1},
                                                        {1, 0, 0, 0, 1, 0, 0, 0, 1},
                                                        90.0,
                                                        Rows{"1 0 0", "0 1 0", "0 0 1"},
                                                        tools::SampleFormat::jsonl},
                                           // The chip on the board's underside: turned half a turn about the device's Y
                                           // axis, so X and Z flip.
                                           MountingCase{"flipped_z",
                                                        Matrix3{0, -1, 0, -1, 0, 0, 0, 0, -1},
                                                        {0, -1, 0, -1, 0, 0, 0, 0, -1},
                                                        180.0,
                                                        Rows{"0 -1 0", "-1 0 0", "0 0 -1"},
                                                        tools::SampleFormat::csv},
                                           // Tilted 3 degrees about the chip's X axis.
                                           MountingCase{"small_tilt",
                                                        Matrix3{0, -kC, kS, 1, 0, 0, 0, kS, kC},
                                                        {0, -kC, kS, 1, 0, 0, 0, kS, kC},
                                                        3.0,
                                                        std::nullopt,
                                                        tools::SampleFormat::csv}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MountingCheckRefuses, ARunOnADeviceThatDoesNotTurn) {
  tools::BoardDescription board;
  board.turn_rate_dps = 0.0;
  const fs::path file = run_to_file(board, 2.0, tools::SampleFormat::csv, "still.csv");
  const tools::RunFile run = tools::read_run_file(file);
  ASSERT_EQ(run.error, "");
  const tools::MountingFit fit = tools::fit_mounting(board, run.samples);
  EXPECT_EQ(fit.error,
            "the run cannot determine the rotation: the model's field turned through only 0.00 degrees (at least 5 "
            "needed) in the device frame over 1.889 s (20 samples), so the rotation about the field is unknown; the "
            "device does not turn ([device] turn_rate_dps = 0): turn it while the run goes");
  fs::remove(file);
}

// Near the dip pole the field is nearly vertical: a device turning flat barely moves it, however long it turns,
// and the refusal says so instead of asking for a longer run.
TEST(MountingCheckRefuses, ARunWhereTheFieldIsNearlyVertical) {
  tools::BoardDescription board;
  board.latitude_deg = 85.8;
  board.longitude_deg = 139.3;
  board.height_km = 0.0;
  const double inclination = tools::build_board(board).motion.earth.inclination_deg();
  ASSERT_GT(inclination, 87.5) << "the place is near enough to the dip pole";
  const fs::path file = run_to_file(board, 30.0, tools::SampleFormat::csv, "pole.csv");
  const tools::RunFile run = tools::read_run_file(file);
  ASSERT_EQ(run.error, "");
  const tools::MountingFit fit = tools::fit_mounting(board, run.samples);
  EXPECT_NE(fit.error.find("the field here is nearly vertical (inclination"), std::string::npos) << fit.error;
  EXPECT_EQ(fit.error.find("for longer"), std::string::npos) << fit.error;
  fs::remove(file);
}

// On the dip equator the field is horizontal, and a device turning flat keeps it in the chip's X-Y plane: the
// samples say nothing of the chip's Z axis (it reads 0 throughout), so the pairs leave a rotation and its mirror
// image equally good. Only the fit's determinant step, keeping the result a proper rotation, finds Z: whether the
// chip sits upright or upside down, the fit is the real mounting, never its reflection.
TEST(MountingCheckHorizontalField, AFlatTurningDeviceIsFittedAProperRotation) {
  // The dip equator on the Greenwich meridian, by bisection on the latitude (the inclination grows northwards).
  auto inclination_at = [](double latitude) {
    tools::BoardDescription board;
    board.latitude_deg = latitude;
    board.longitude_deg = 0.0;
    board.height_km = 0.0;
    return tools::build_board(board).motion.earth.inclination_deg();
  };
  double south = -30.0, north = 30.0;
  ASSERT_LT(inclination_at(south), 0.0);
  ASSERT_GT(inclination_at(north), 0.0);
  for (int step = 0; step < 40; ++step) {
    const double middle = (south + north) / 2;
    (inclination_at(middle) < 0 ? south : north) = middle;
  }
  ASSERT_LT(std::abs(inclination_at(north)), 0.001);

  const Matrix3 upright = {0, -1, 0, 1, 0, 0, 0, 0, 1};        // as the firmware says
  const Matrix3 upside_down = {0, -1, 0, -1, 0, 0, 0, 0, -1};  // half a turn about the device's Y axis
  for (const auto& [name, mounting] : {std::pair{"upright", upright}, std::pair{"upside_down", upside_down}}) {
    SCOPED_TRACE(name);
    tools::BoardDescription board;
    board.latitude_deg = north;
    board.longitude_deg = 0.0;
    board.height_km = 0.0;
    board.noise_ut = 0.0;  // the chip's Z reads exactly 0
    board.mounting = mounting;
    const fs::path file = run_to_file(board, 20.0, tools::SampleFormat::csv, std::string("flat_") + name + ".csv");
    const tools::RunFile run = tools::read_run_file(file);
    ASSERT_EQ(run.error, "");
    const tools::MountingFit fit = tools::fit_mounting(board, run.samples);
    ASSERT_EQ(fit.error, "");
    for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(fit.fitted[i], mounting[i], 0.002) << "element " << i;
    const Matrix3& m = fit.fitted;
    const double determinant =
        m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
    EXPECT_NEAR(determinant, 1.0, 1e-6);
    fs::remove(file);
  }
}

// The board engineer's round trip: fit a run, put the suggested rows into the firmware, run again: the check calls
// the firmware right, for mountings whose rows are not whole numbers.
TEST(MountingCheckRoundTrip, TheSuggestedRowsAreCalledRight) {
  const double turn = 37.0 * 3.14159265358979323846 / 180.0;
  // 37 degrees about the oblique axis (1, 1, 1) / sqrt(3), by Rodrigues' formula.
  const double c = std::cos(turn), s = std::sin(turn), t = 1 - c, k = 1 / std::sqrt(3.0);
  const Matrix3 oblique = {t * k * k + c,     t * k * k - s * k, t * k * k + s * k, t * k * k + s * k, t * k * k + c,
                           t * k * k - s * k, t * k * k - s * k, t * k * k + s * k, t * k * k + c};
  const double tilt = 0.5 * 3.14159265358979323846 / 180.0;
  const Matrix3 half_degree = {1, 0, 0, 0, std::cos(tilt), -std::sin(tilt), 0, std::sin(tilt), std::cos(tilt)};
  for (const auto& [name, mounting] : {std::pair{"oblique", oblique}, std::pair{"half_degree", half_degree}}) {
    tools::BoardDescription board;
    board.mounting = mounting;
    const fs::path first = run_to_file(board, 20.0, tools::SampleFormat::csv, std::string(name) + "_1.csv");
    const tools::MountingFit fit = tools::fit_mounting(board, tools::read_run_file(first).samples);
    ASSERT_EQ(fit.error, "") << name;
    board.rotm = {fit.rows[0], fit.rows[1], fit.rows[2]};
    const fs::path second = run_to_file(board, 20.0, tools::SampleFormat::csv, std::string(name) + "_2.csv");
    const tools::MountingFit again = tools::fit_mounting(board, tools::read_run_file(second).samples);
    ASSERT_EQ(again.error, "") << name;
    EXPECT_EQ(again.firmware_verdict, "proper rotation")
        << name << ": " << board.rotm[0] << " / " << board.rotm[1] << " / " << board.rotm[2];
    EXPECT_TRUE(again.firmware_right) << name << ": off by " << again.angle_off_deg;
    fs::remove(first);
    fs::remove(second);
  }
}

// A reading no rotation explains (a saturated axis) is set aside and counted, and the firmware is still judged on
// the rest; a run made on another board than the file says (twice the turn rate) is not judged at all.
TEST(MountingCheckReadings, ASaturatedSampleIsSetAsideAndAForeignRunRefused) {
  tools::BoardDescription board;
  const fs::path file = run_to_file(board, 20.0, tools::SampleFormat::csv, "saturated.csv");
  std::vector<tools::RunSample> samples = tools::read_run_file(file).samples;
  ASSERT_EQ(samples.size(), 200u);
  samples[100].field = {4912.0, -4912.0, 4912.0};
  const tools::MountingFit fit = tools::fit_mounting(board, samples);
  ASSERT_EQ(fit.error, "");
  EXPECT_EQ(fit.outliers, 1u);
  EXPECT_TRUE(fit.firmware_right) << "off by " << fit.angle_off_deg;
  EXPECT_LT(fit.residual_ut, 0.2);
  EXPECT_NE(tools::render_text(fit, "run", "board").find("set aside: 1 sample(s)"), std::string::npos);

  // One in ten set aside is the most: past it the readings are not this board's.
  for (std::size_t i = 1; i < 60; i += 3) samples[i].field = {0.0, 0.0, 0.0};
  EXPECT_NE(tools::fit_mounting(board, samples).error.find("21 of 199 samples have a magnitude more than 20% off"),
            std::string::npos)
      << tools::fit_mounting(board, samples).error;

  tools::BoardDescription other = board;
  other.turn_rate_dps = 12.0;
  const tools::MountingFit foreign = tools::fit_mounting(other, tools::read_run_file(file).samples);
  EXPECT_NE(foreign.error.find("the best mounting still leaves"), std::string::npos) << foreign.error;
  fs::remove(file);
}

struct BadRun {
  const char* name;
  std::string text;
  std::string error;  // after the file's name
};

void PrintTo(const BadRun& c, std::ostream* out) {
  *out << c.name;
}

class MountingRunFile : public ::testing::TestWithParam<BadRun> {};

TEST_P(MountingRunFile, IsRefusedNamingTheLine) {
  const fs::path file = fit_temp(GetParam().name);
  std::ofstream(file, std::ios::binary) << GetParam().text;
  const tools::RunFile run = tools::read_run_file(file);
  EXPECT_TRUE(run.samples.empty());
  EXPECT_EQ(run.error, file.string() + GetParam().error);
  fs::remove(file);
}

INSTANTIATE_TEST_SUITE_P(
    Files, MountingRunFile,
    ::testing::Values(
        BadRun{"empty", "", ": no samples: the run delivered nothing to fit"},
        BadRun{"header_only", tools::header(tools::SampleFormat::csv),
               ": no samples: the run delivered nothing to fit"},
        BadRun{"no_z_column", "timestamp_100ns,x_ut,y_ut\n1,2,3\n",
               ":1: a run file is CSV with a header naming timestamp_100ns, x_ut, y_ut and z_ut (as vy3310sim run "
               "--format csv writes it) or JSON lines; this header has no z_ut"},
        BadRun{"bad_number", "timestamp_100ns,x_ut,y_ut,z_ut\n1,2,3,4\n2,2,north,4\n",
               ":3: y_ut must be a number, not \"north\""},
        BadRun{"json_garbage", "{\"timestamp_100ns\":1,\"x_ut\":1,\"y_ut\":2,\"z_ut\":3}\n{oops\n",
               ":2: not a JSON object"},
        BadRun{"json_without_z", "{\"timestamp_100ns\":1,\"x_ut\":1,\"y_ut\":2}\n", ":1: no number z_ut"},
        BadRun{"time_going_back", "timestamp_100ns,x_ut,y_ut,z_ut\n10,2,3,4\n20,2,3,4\n20,2,3,4\n",
               ":4: timestamp_100ns 20 does not come after the line before's (20): a run's timestamps increase"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RotmRows, FitTheDriversTwentyCharacters) {
  const double third = -0.57735;
  const std::array<std::string, 3> rows = tools::rotm_rows({third, third, third, 0.0001, -1, 0.9996, 0.5, -0.25, 1});
  EXPECT_EQ(rows[0], "-0.58 -0.577 -0.577") << "one decimal less where the row is too long";
  EXPECT_EQ(rows[1], "0 -1 1") << "whole within half a thousandth";
  EXPECT_EQ(rows[2], "0.5 -0.25 1");
  // Elements of different sizes: the decimal goes from the smallest, where it costs least.
  const std::array<std::string, 3> uneven = tools::rotm_rows({-0.98765, -0.12345, -0.55555, 0, 1, 0, 0, 0, 1});
  EXPECT_EQ(uneven[0], "-0.988 -0.12 -0.556");
}

}  // namespace
