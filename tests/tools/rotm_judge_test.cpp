// Judging mounting matrices with the driver's own reading of them.
#include "tools/judging/rotm_judge.h"

#include <gtest/gtest.h>

namespace {

// Checks how a 3x3 mounting matrix is read and classed, given either as text rows or as a firmware
// source file. Two tables of cases drive the parameterized suites: each case carries its input and
// the expected judgement, and the suite's single test body compares the two. Separate tests cover
// input that yields no usable matrix: a refused row, too few rows, and firmware that does not
// compile. The tests share no state, so they can run in any order.
struct RowsCase {
  const char* name;
  // One string per device axis, X first, its three numbers weighting chip X, Y and Z: "0 -1 0" as
  // the first row means device X = -chip Y.
  std::vector<std::string> rows;
  const char* verdict;
  // Compared as exact text in row order: zero terms are left out, a factor of 1 is not written,
  // and 0.710 is expected back as 0.71.
  std::vector<std::string> axes;
  // True here only for proper rotations. The reflection is refused although its rows are
  // orthonormal, because its determinant is 1 * 1 * -1 = -1.
  bool acceptable;
};

class JudgeRows : public ::testing::TestWithParam<RowsCase> {};

TEST_P(JudgeRows, ReadsTheRowsAsTheDriverDoesAndNamesTheMounting) {
  const RowsCase& c = GetParam();
  tools::RotmJudgement report = tools::judge_rows(c.rows);
  // An input error ends the case here, so the comparisons below are not made on a judgement that
  // was never reached.
  ASSERT_EQ(report.error, "");
  EXPECT_EQ(report.verdict, c.verdict);
  EXPECT_EQ(report.axes, c.axes);
  EXPECT_EQ(report.acceptable(), c.acceptable);
}

// The two near-45-degree cases bracket the tolerance: 0.707^2 + 0.707^2 = 0.999698 must pass,
// while a row whose squares sum to about 1.0039 must not.
INSTANTIATE_TEST_SUITE_P(Matrices, JudgeRows,
                         ::testing::Values(RowsCase{"Identity",
                                                    {"1 0 0", "0 1 0", "0 0 1"},
                                                    "proper rotation",
                                                    {"device X = chip X", "device Y = chip Y", "device Z = chip Z"},
                                                    true},
                                           RowsCase{"QuarterTurn",
                                                    {"0 -1 0", "1 0 0", "0 0 1"},
                                                    "proper rotation",
                                                    {"device X = -chip Y", "device Y = chip X", "device Z = chip Z"},
                                                    true},
                                           RowsCase{"Reflection",
                                                    {"1 0 0", "0 1 0", "0 0 -1"},
                                                    "reflection",
                                                    {"device X = chip X", "device Y = chip Y", "device Z = -chip Z"},
                                                    false},
                                           RowsCase{"Scaled",
                                                    {"0.5 0 0", "0 1 0", "0 0 1"},
                                                    "not orthonormal",
                                                    {"device X = 0.5 chip X", "device Y = chip Y", "device Z = chip Z"},
                                                    false},
                                           // A 45-degree turn written to three decimals, all the driver reads, is
                                           // as near a rotation as a firmware can carry: judged at that precision.
                                           RowsCase{"RoundedFortyFive",
                                                    {"0.707 -0.707 0", "0.707 0.707 0", "0 0 1"},
                                                    "proper rotation",
                                                    {"device X = 0.707 chip X - 0.707 chip Y",
                                                     "device Y = 0.707 chip X + 0.707 chip Y", "device Z = chip Z"},
                                                    true},
                                           // Three decimals cannot be this far off: 0.710^2 + 0.707^2 is 1.0039.
                                           RowsCase{"PastThreeDecimals",
                                                    {"0.710 -0.707 0", "0.707 0.710 0", "0 0 1"},
                                                    "not orthonormal",
                                                    {"device X = 0.71 chip X - 0.707 chip Y",
                                                     "device Y = 0.707 chip X + 0.71 chip Y", "device Z = chip Z"},
                                                    false}),
                         [](const auto& info) { return info.param.name; });

TEST(JudgeRowsRefusal, ARowTheDriverRefusesIsReportedWithItsReason) {
  // The third row's values are a plain 0 0 1; only its length, 6 + 1 + 6 + 1 + 7 = 21 characters,
  // gets it refused.
  tools::RotmJudgement report = tools::judge_rows({"1 0 0", "0 1 0", "0.0000 0.0000 1.00000"});
  EXPECT_FALSE(report.valid);
  // Must be an ASSERT: the next line indexes the first entry, which an empty list does not have.
  ASSERT_EQ(report.passed_over.size(), 1u);
  EXPECT_NE(report.passed_over[0].find("21 characters; at most 20"), std::string::npos) << report.passed_over[0];
  EXPECT_FALSE(report.driver_messages.empty());
}

TEST(JudgeRowsRefusal, FewerThanThreeRowsIsAnError) {
  EXPECT_NE(tools::judge_rows({"1 0 0"}).error, "");
}

struct FirmwareCase {
  const char* file;
  bool acceptable;
  const char* verdict;
  // How many entries the walk is expected to pass over; these are counted in the judgement and do
  // not set its error, so a verdict is still given.
  std::size_t passed_over;
};

class JudgeFirmware : public ::testing::TestWithParam<FirmwareCase> {};

TEST_P(JudgeFirmware, EvaluatesAndWalksTheFirmwareAsTheDriverDoes) {
  const FirmwareCase& c = GetParam();
  tools::RotmJudgement report = tools::judge_firmware(std::string(VY3310_SOURCE_DIR) + "/scenarios/firmware/" + c.file);
  ASSERT_EQ(report.error, "") << c.file;
  EXPECT_EQ(report.acceptable(), c.acceptable);
  EXPECT_EQ(report.verdict, c.verdict);
  EXPECT_EQ(report.passed_over.size(), c.passed_over);
}

INSTANTIATE_TEST_SUITE_P(Files, JudgeFirmware,
                         ::testing::Values(FirmwareCase{"identity.asl", true, "proper rotation", 0},
                                           FirmwareCase{"rotated.asl", true, "proper rotation", 0},
                                           FirmwareCase{"integers.asl", false, "not orthonormal", 3}),
                         [](const auto& info) {
                           // GoogleTest does not accept a dot in a test name, so the extension is
                           // cut: "identity.asl" becomes "identity". File names must stay unique
                           // without it.
                           std::string name = info.param.file;
                           return name.substr(0, name.find('.'));
                         });

TEST(JudgeFirmwareErrors, FirmwareThatDoesNotCompileIsAnErrorNamingTheFile) {
  tools::RotmJudgement report =
      tools::judge_firmware(std::string(VY3310_SOURCE_DIR) + "/scenarios/firmware/broken.asl");
  // Only the file name is looked for, which leaves the rest of the message free to change.
  EXPECT_NE(report.error.find("broken.asl"), std::string::npos) << report.error;
}

}  // namespace
