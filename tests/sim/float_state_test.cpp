// The floating-point state services: balanced, nested saves and restores on one thread pass; a restore with no
// save, out of order, or on another thread, and a save never restored, are findings at the driver's call; so is
// entering one of the driver's floating-point functions without a saved state.
#include <gtest/gtest.h>

#include "chip/reading.h"
#include "orientation/rotation_entry.h"
#include "platform/kernel.h"
#include "tests/support/kernel_handles.h"
#include "tests/support/platform_fixture.h"

namespace {

// Runs small routines that save and restore floating-point state, or call the driver's
// floating-point functions, inside the simulated platform, then reads what its verifier recorded.
// A test hands a body to run, calls check_teardown where a leftover save matters, and looks at the
// findings. The misuse bodies are named functions rather than lambdas, because the tests compare a
// finding's site with the name of the function that made the call. Apart from the planted mistake,
// the misuse bodies that save and go on to restore end balanced, so one mistake gives one finding.
class FloatStateTest : public testsupport::PlatformTest {};

// Inner is saved last and so must go back first. The return type has to be void: gtest's ASSERT
// macros leave the function with a bare return.
VOID SaveAndRestoreNested() {
  KFLOATING_SAVE Outer;
  KFLOATING_SAVE Inner;
  ASSERT_EQ(KeSaveFloatingPointState(&Outer), STATUS_SUCCESS);
  ASSERT_EQ(KeSaveFloatingPointState(&Inner), STATUS_SUCCESS);
  EXPECT_EQ(KeRestoreFloatingPointState(&Inner), STATUS_SUCCESS);
  EXPECT_EQ(KeRestoreFloatingPointState(&Outer), STATUS_SUCCESS);
}

TEST_F(FloatStateTest, NestedSavesRestoredInReverseOrderAreClean) {
  run([] { SaveAndRestoreNested(); });
  // Runs before the findings are read, so that a save left over would count too, as it does in the
  // never_restored case.
  check_teardown();
  EXPECT_TRUE(platform().verifier().findings().empty()) << platform().verifier().report_text();
}

VOID RestoreWithoutSave() {
  KFLOATING_SAVE State{};
  EXPECT_EQ(KeRestoreFloatingPointState(&State), STATUS_INVALID_PARAMETER);
}

VOID RestoreOutOfOrder() {
  KFLOATING_SAVE Outer;
  KFLOATING_SAVE Inner;
  KeSaveFloatingPointState(&Outer);
  KeSaveFloatingPointState(&Inner);
  // The refused restore must leave both saves in place: Inner and then Outer are still restored
  // below, and a refusal there would add to the single finding the test allows.
  EXPECT_EQ(KeRestoreFloatingPointState(&Outer), STATUS_INVALID_PARAMETER);
  KeRestoreFloatingPointState(&Inner);
  KeRestoreFloatingPointState(&Outer);
}

VOID SaveTwiceIntoOneRecord() {
  KFLOATING_SAVE State;
  KeSaveFloatingPointState(&State);
  // The refused save must not disturb the first one, which the single restore below then balances.
  EXPECT_EQ(KeSaveFloatingPointState(&State), STATUS_INVALID_PARAMETER);
  KeRestoreFloatingPointState(&State);
}

// At namespace scope so that both threads reach the same record; the worker is started with a null
// context.
KFLOATING_SAVE SharedState;
VOID NTAPI RestoreOnWorker(PVOID) {
  EXPECT_EQ(KeRestoreFloatingPointState(&SharedState), STATUS_INVALID_PARAMETER);
}

VOID RestoreOnAnotherThread() {
  KeSaveFloatingPointState(&SharedState);
  HANDLE Handle = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&Handle, THREAD_ALL_ACCESS, testsupport::kernel_handle_attributes(), nullptr, nullptr,
                                 RestoreOnWorker, nullptr),
            STATUS_SUCCESS);
  // Keeps the record saved while the worker tries it. If the owner's restore below ran first, the
  // worker would be restoring a record with no save outstanding, which is a different misuse.
  ZwWaitForSingleObject(Handle, FALSE, nullptr);
  ZwClose(Handle);
  KeRestoreFloatingPointState(&SharedState);
}

VOID SaveNeverRestored() {
  // Static, so the record still exists when check_teardown runs, after the body has returned.
  static KFLOATING_SAVE State;
  KeSaveFloatingPointState(&State);
}

struct MisuseCase {
  const char* name;
  VOID (*body)();
  const char* rule;
  const char* caller;  // the driver function the finding names
  bool at_teardown;
};

class FloatMisuseTest : public testsupport::PlatformTest, public ::testing::WithParamInterface<MisuseCase> {};

TEST_P(FloatMisuseTest, IsAFindingAtTheCall) {
  const MisuseCase& c = GetParam();
  run([&] { c.body(); });
  if (c.at_teardown) check_teardown();
  // Taking the findings also removes them, so the last check fails if the body broke any other
  // rule as well.
  auto findings = platform().verifier().take(c.rule);
  ASSERT_EQ(findings.size(), 1u) << platform().verifier().report_text();
  EXPECT_EQ(findings[0].site.function, c.caller) << findings[0].to_string();
  EXPECT_TRUE(platform().verifier().findings().empty()) << platform().verifier().report_text();
}

INSTANTIATE_TEST_SUITE_P(
    Misuse, FloatMisuseTest,
    ::testing::Values(
        MisuseCase{"restore_without_save", RestoreWithoutSave, "float.unbalanced", "RestoreWithoutSave", false},
        MisuseCase{"restore_out_of_order", RestoreOutOfOrder, "float.unbalanced", "RestoreOutOfOrder", false},
        MisuseCase{"save_twice", SaveTwiceIntoOneRecord, "float.save_twice", "SaveTwiceIntoOneRecord", false},
        MisuseCase{"restore_on_another_thread", RestoreOnAnotherThread, "float.cross_thread", "RestoreOnWorker", false},
        MisuseCase{"never_restored", SaveNeverRestored, "float.unbalanced", "SaveNeverRestored", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The driver's floating-point functions, called as a caller that forgot the save would (and as one that did not).
DEVICE_CONTEXT FloatContext;
VOID ConvertWithoutSave() {
  const UCHAR Block[8] = {1, 2, 0, 3, 0, 4, 0, 0};
  FLOAT Field[3];
  Vyl3310RegToMicroTesla(&FloatContext, Block, Field);
  Vyl3310RegToMicroTesla(&FloatContext, Block, Field);  // once per function is enough
}

VOID ParseWithoutSave() {
  FLOAT Value = 0.0f;
  StringToFloat("0.5", &Value);
}

VOID ConvertAndParseWithSave() {
  KFLOATING_SAVE State;
  ASSERT_EQ(KeSaveFloatingPointState(&State), STATUS_SUCCESS);
  const UCHAR Block[8] = {1, 2, 0, 3, 0, 4, 0, 0};
  FLOAT Field[3];
  Vyl3310RegToMicroTesla(&FloatContext, Block, Field);
  FLOAT Value = 0.0f;
  StringToFloat("0.5", &Value);
  KeRestoreFloatingPointState(&State);
}

struct UnsavedCase {
  const char* name;
  VOID (*body)();
  const char* function;  // the driver function named
  const char* caller;    // where it was called
};

class FloatUnsavedTest : public testsupport::PlatformTest, public ::testing::WithParamInterface<UnsavedCase> {};

TEST_P(FloatUnsavedTest, IsOneFindingNamingTheFunctionAtItsCall) {
  const UnsavedCase& c = GetParam();
  run([&] { c.body(); });
  auto findings = platform().verifier().take("float.unsaved");
  // ConvertWithoutSave makes its call twice and still has to give one finding, not two.
  ASSERT_EQ(findings.size(), 1u) << platform().verifier().report_text();
  EXPECT_EQ(findings[0].site.function, c.caller) << findings[0].to_string();
  // The site names the caller and the message names the function called: for rotm_number the site
  // is ParseWithoutSave and the message begins with StringToFloat.
  EXPECT_EQ(findings[0].message, std::string(c.function) +
                                     " uses floating point with no saved floating-point state "
                                     "(KeSaveFloatingPointState)")
      << findings[0].to_string();
}

INSTANTIATE_TEST_SUITE_P(
    Unsaved, FloatUnsavedTest,
    ::testing::Values(UnsavedCase{"conversion", ConvertWithoutSave, "Vyl3310RegToMicroTesla", "ConvertWithoutSave"},
                      UnsavedCase{"rotm_number", ParseWithoutSave, "StringToFloat", "ParseWithoutSave"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FloatStateTest, FloatFunctionsInsideASavedStateAreClean) {
  run([] { ConvertAndParseWithSave(); });
  check_teardown();
  EXPECT_TRUE(platform().verifier().findings().empty()) << platform().verifier().report_text();
}

}  // namespace
