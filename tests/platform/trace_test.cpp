/*
 * Checks which trace calls reach the debug output, in what form, and how a recording and the
 * catalogue check see the same calls. Each test issues TracePrint calls inside the simulated
 * platform through run and looks at the effect afterwards, in the debug records, the recording or
 * the list of violations. A recording or catalogue check has to be constructed before run, or the
 * calls would be over before it could see them.
 */
#include "platform/trace.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/platform_fixture.h"
#include "tests/support/trace_recording.h"

namespace {

// The trace facility itself, tested with texts of its own: no catalogue applies.
class TraceFacilityTest : public testsupport::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // Done after the base set-up so that no catalogue check from there remains; the made-up texts
    // traced below would otherwise be judged by it.
    conformance_.reset();
  }
};

class TracePrintTest_Recorded : public TraceFacilityTest {};

struct TraceCase {
  const char* name;
  LONG level;
  ULONG flags;
  bool printed;
};

class TracePrintTest : public TraceFacilityTest, public ::testing::WithParamInterface<TraceCase> {};

// The record's level is 0 for each printed case, whatever the trace level was, so the trace level
// only decides about printing and is not handed on.
TEST_P(TracePrintTest, PrintsOnlyWhatTheLevelMaskLetsThrough) {
  const TraceCase& c = GetParam();
  run([&] { TracePrint(c.level, c.flags, "trace %d %s\n", 42, "text"); });
  auto records = platform().debug_records();
  if (c.printed) {
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "trace 42 text\n");
    EXPECT_EQ(records[0].component, 101u);
    EXPECT_EQ(records[0].level, 0u);
  } else {
    EXPECT_TRUE(records.empty());
  }
}

// A call prints when its flags share a bit with the mask of its level: at level 2, 0x4000 &
// 0xFFFFFFFE is not zero, but 1 & 0xFFFFFFFE is. Level 0 prints even with flags 0, which no mask
// could let through, and levels outside 0 to 5 are silent.
INSTANTIATE_TEST_SUITE_P(
    Levels, TracePrintTest,
    ::testing::Values(TraceCase{"LevelBelowRange", -1, 0x4000, false}, TraceCase{"LevelAboveRange", 6, 0x4000, false},
                      TraceCase{"LevelZeroPrintsWithoutFlags", 0, 0, true}, TraceCase{"LevelOneAnyFlag", 1, 1, true},
                      TraceCase{"ErrorWithDriverFlag", 2, 0x4000, true}, TraceCase{"ErrorWithBusFlag", 2, 0x2000, true},
                      TraceCase{"ErrorBitZeroOutsideMask", 2, 1, false},
                      TraceCase{"LevelThreeDriverFlag", 3, 0x4000, true},
                      TraceCase{"InformationalSilent", 4, 0xFFFFFFFF, false},
                      TraceCase{"VerboseSilent", 5, 0xFFFFFFFF, false}, TraceCase{"EntryExitSilent", 5, 4, false}),
    [](const ::testing::TestParamInfo<TraceCase>& info) { return info.param.name; });

// Index 0 is not checked, as level 0 prints without regard to flags.
TEST(TraceLevelMask, HoldsTheFixedMasks) {
  EXPECT_EQ(TraceLevelMask[1], 0xFFFFFFFFu);
  EXPECT_EQ(TraceLevelMask[2], 0xFFFFFFFEu);
  EXPECT_EQ(TraceLevelMask[3], 0xFFFFFFFEu);
  EXPECT_EQ(TraceLevelMask[4], 0u);
  EXPECT_EQ(TraceLevelMask[5], 0u);
}

// A recording sees every call with its level, flags and formatted text, whether the masks print it or not.
TEST_F(TracePrintTest_Recorded, SeesEveryCallWhateverTheMasksPrint) {
  testsupport::TraceRecording recording;
  run([] {
    TracePrint(5, 4, "+%s\n", "Op");
    TracePrint(2, 0x4000, "error %#x\n", 0xC0000001u);
    TracePrint(6, 0x4000, "out of range\n");
  });
  // The order of the calls counts, and the text is the formatted one: "+%s\n" is recorded as
  // "+Op\n".
  EXPECT_EQ(recording.calls(), (std::vector<testsupport::TraceCall>{
                                   {5, 4, "+Op\n"}, {2, 0x4000, "error 0xc0000001\n"}, {6, 0x4000, "out of range\n"}}));
  EXPECT_EQ(debug_text(), "error 0xc0000001\n") << "what is printed is unchanged";
}

class TraceFormattingTest : public TraceFacilityTest {};

TEST_F(TraceFormattingTest, PassesTheArgumentListThroughUnchanged) {
  run([] {
    // The double follows six pointer and integer arguments, so it prints as 1.500000 only if the
    // whole list arrives intact.
    TracePrint(2, 0x4000, "%s:%08X %#x %#X %2.2x %u %f\n", "Fail", static_cast<ULONG>(0xC000000D), 0xA3u, 0xA3u, 0x48u,
               7u, 1.5);
  });
  EXPECT_EQ(debug_text(), "Fail:C000000D 0xa3 0XA3 48 7 1.500000\n");
}

// The catalogue check the fixtures keep: a trace is known by its text and must carry its level and flags, and an
// exit trace's result word must match its status.
struct ConformanceCase {
  const char* name;
  std::function<void()> trace;
  // A null pointer means that no violation is expected.
  const char* violation;  // a part of the one violation, or none
};

class TraceConformanceTest : public TraceFacilityTest, public ::testing::WithParamInterface<ConformanceCase> {};

TEST_P(TraceConformanceTest, FindsWhatBreaksTheCatalogue) {
  const ConformanceCase& c = GetParam();
  // The fixture dropped its own check, so the test makes one whose findings it can read directly.
  testsupport::TraceConformance conformance;
  run(c.trace);
  const std::vector<std::string> violations = conformance.violations();
  if (c.violation == nullptr) {
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(violations.empty()) << violations.front();
    return;
  }
  ASSERT_EQ(violations.size(), 1u);
  EXPECT_NE(violations[0].find(c.violation), std::string::npos) << violations[0];
}

// Each faulty case differs from a catalogued trace in one respect. "UnknownText" has just one
// extra space before the newline, which is enough to make it a different text. "WrongLevel" is
// traced at level 4, which prints nothing, so the check also covers silent calls.
INSTANTIATE_TEST_SUITE_P(
    Traces, TraceConformanceTest,
    ::testing::Values(
        ConformanceCase{
            "CataloguedError",
            [] { TracePrint(2, 0x2000, "Vyl3310PowerEnable Error! Can not update sensor range. %#X\n", 1); }, nullptr},
        ConformanceCase{
            "WrongFlags",
            [] { TracePrint(2, 0x4000, "Vyl3310PowerEnable Error! Can not update sensor range. %#X\n", 1); },
            "is level 2, flags 0x2000; traced at level 2, flags 0x4000"},
        ConformanceCase{"WrongLevel", [] { TracePrint(4, 4, "+Vyl3310ChangeMode\n"); },
                        "is level 5, flags 0x4; traced at level 4"},
        ConformanceCase{"UnknownText", [] { TracePrint(5, 4, "-Vyl3310StopAcquisition:%s:%08X \n", "Success", 0); },
                        "does not list"},
        ConformanceCase{"ExitWithTheRightWord",
                        [] { TracePrint(5, 4, "-Vyl3310StopAcquisition:%s:%08X\n", "Fail", 0xC0000001); }, nullptr},
        ConformanceCase{"ExitWithTheWrongWord",
                        [] { TracePrint(5, 4, "-Vyl3310StopAcquisition:%s:%08X\n", "Success", 0xC0000001); },
                        "with the result word \"Success\""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
