// Setting a device up and tearing it down: the order of the steps, each one failing, and teardown of whatever a
// failed set-up left behind.
#include "driver/lifecycle.h"

#include <gtest/gtest.h>

#include "sim/acpi/eval_handler.h"
#include "tests/support/service_fixture.h"

namespace {

// Drives set-up and teardown through run(), against one shared context_ that carries what set-up
// leaves over to teardown. Tests first arrange a fault, a firmware or a resource list, then call
// initialize(), inspect the context and call uninitialize(). The simulated framework's live-object
// counts back up the context's pointers, since a cleared pointer alone does not prove that the
// object is gone.
class Lifecycle : public testsupport::ServiceTest {
 protected:
  NTSTATUS initialize() {
    // Starting at -1, a failure value, keeps a callback that never ran from passing as
    // STATUS_SUCCESS.
    NTSTATUS status = -1;
    run([&] { status = initialize_device(); });
    return status;
  }
  NTSTATUS uninitialize() {
    NTSTATUS status = -1;
    run([&] { status = Vyl3310UnInitializeDevice(device_, &context_); });
    return status;
  }
  // Counts the framework's lock objects rather than looking at context_.Lock, so a lock whose
  // pointer was dropped without a delete still shows.
  std::size_t live_locks() { return framework().live_objects(sim::ObjectKind::wait_lock).size(); }
};

TEST_F(Lifecycle, SuccessfulSetUpLeavesAnIdleWorkerAndEverythingItNeeds) {
  EXPECT_EQ(initialize(), STATUS_SUCCESS);
  EXPECT_EQ(context_.Device, device_);
  EXPECT_NE(context_.Lock, nullptr);
  EXPECT_NE(context_.I2cTarget, nullptr);
  EXPECT_NE(context_.WorkerThread, nullptr);
  // An unreadable matrix costs only the rotation: set-up reports 0xC0000034,
  // STATUS_OBJECT_NAME_NOT_FOUND, and still returns success.
  EXPECT_EQ(context_.RotationValid, FALSE) << "this board's firmware has no ROTM method";
  EXPECT_EQ(context_.PowerEnabled, FALSE);
  // Comparing the whole text, not searching it, also proves that no later step complained.
  EXPECT_EQ(debug_text(),
            "InitTransformationMatrix Error! Failed to read rotation matrix from ACPI. 0XC0000034\n"
            "Vyl3310InitializeDeviceERROR! InitTransformationMatrix() failed 0xc0000034\n");
  EXPECT_EQ(uninitialize(), STATUS_SUCCESS);
  // Teardown has to clear the pointers as well as free the objects, because the same context may
  // be torn down again.
  EXPECT_EQ(context_.WorkerThread, nullptr);
  EXPECT_EQ(context_.Lock, nullptr);
  EXPECT_EQ(live_locks(), 0u);
  EXPECT_TRUE(platform().scheduler().live_threads(true).empty());
}

// One service call made to fail during set-up, the status and message that must result, and what
// the context still holds afterwards.
struct StepFailure {
  const char* name;
  sim::Service service;
  NTSTATUS status;
  const char* message;
  // Both flags describe the context between the failed set-up and the teardown: true means the
  // pointer is still set and the object is left for teardown.
  bool lock_left;
  bool target_left;
};

class LifecycleStepFailure : public Lifecycle, public ::testing::WithParamInterface<StepFailure> {};

TEST_P(LifecycleStepFailure, EndsTheSetUpWithTheStepsStatusAndTeardownCopes) {
  const StepFailure& c = GetParam();
  // Faults are numbered by call, counting from 1, so calls() + 1 hits the next call however many
  // the fixture has already made.
  platform().faults().fail_call(c.service, platform().faults().calls(c.service) + 1);
  EXPECT_EQ(initialize(), c.status);
  // This is a search because the matrix warnings stand earlier in the same text.
  EXPECT_NE(debug_text().find(c.message), std::string::npos) << debug_text();
  EXPECT_EQ(context_.WorkerThread, nullptr);
  EXPECT_EQ(context_.Lock != nullptr, c.lock_left);
  EXPECT_EQ(context_.I2cTarget != nullptr, c.target_left);
  EXPECT_TRUE(platform().scheduler().live_threads(true).empty()) << "no worker outlives a failed set-up";
  // Teardown meets a half-filled context here, from no objects at all up to a lock and a target
  // without a worker, and must succeed on each.
  EXPECT_EQ(uninitialize(), STATUS_SUCCESS);
  EXPECT_EQ(live_locks(), 0u);
}

// The flags trace the order of set-up: target created, lock created, target opened, thread
// started, thread referenced. A failed lock creation therefore leaves a target but no lock, while
// a failed open leaves both. In the last row the thread already exists when its reference fails,
// so set-up has to end that thread itself; the context has no pointer through which teardown could
// do it.
INSTANTIATE_TEST_SUITE_P(
    Steps, LifecycleStepFailure,
    ::testing::Values(StepFailure{"TargetCreation", sim::Service::io_target_create, STATUS_INSUFFICIENT_RESOURCES,
                                  "Vyl3310InitializeDevice ERROR! WdfIoTargetCreate failed 0xc000009a )", false, false},
                      StepFailure{"LockCreation", sim::Service::wait_lock_create, STATUS_INSUFFICIENT_RESOURCES,
                                  "Vyl3310InitializeDevice ERROR! initing Lock 0xC000009A!\n", false, true},
                      StepFailure{"TargetOpen", sim::Service::io_target_open, STATUS_OBJECT_NAME_NOT_FOUND,
                                  "Vyl3310InitializeDevice ERROR! WdfIoTargetOpen failed. 0xc0000034", true, true},
                      StepFailure{"ThreadCreation", sim::Service::thread_create, STATUS_INSUFFICIENT_RESOURCES,
                                  "Vyl3310InitializeDevice Error! Worker thread creation failed:0xc000009a\n", true,
                                  true},
                      StepFailure{"ThreadReference", sim::Service::object_reference, STATUS_INSUFFICIENT_RESOURCES,
                                  "Vyl3310InitializeDevice Error! failed to get thread object ref:0xc000009a\n", true,
                                  true}),
    [](const auto& info) { return info.param.name; });

TEST_F(Lifecycle, UnopenedTargetIsKeptAfterAFailedOpen) {
  platform().faults().fail_call(sim::Service::io_target_open,
                                platform().faults().calls(sim::Service::io_target_open) + 1);
  initialize();
  sim::FrameworkObject* target = framework().find(context_.I2cTarget);
  // The assertion ends the test before a null target is read through on the next line.
  ASSERT_NE(target, nullptr);
  // The state is still created, not opened, so teardown must cope with a target that was never
  // open.
  EXPECT_EQ(target->target_state, sim::TargetState::created);
  uninitialize();
}

struct ResourceCase {
  const char* name;
  std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> resources;
};

class LifecycleResources : public Lifecycle, public ::testing::WithParamInterface<ResourceCase> {};

// The connection count is checked before the target, the first object, is created, which is why
// all three pointers stay null.
TEST_P(LifecycleResources, WithoutExactlyOneI2cConnectionNothingIsCreated) {
  resources_ = framework().create_resource_list(GetParam().resources);
  EXPECT_EQ(initialize(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(context_.Lock, nullptr);
  EXPECT_EQ(context_.I2cTarget, nullptr);
  EXPECT_EQ(context_.WorkerThread, nullptr);
  EXPECT_EQ(uninitialize(), STATUS_SUCCESS);
}

// The second list also holds an interrupt, so its two I2C connections are the only thing wrong
// with it.
INSTANTIATE_TEST_SUITE_P(Lists, LifecycleResources,
                         ::testing::Values(ResourceCase{"Empty", {}},
                                           ResourceCase{"TwoConnections",
                                                        {testsupport::interrupt_resource(),
                                                         testsupport::i2c_resource(1), testsupport::i2c_resource(2)}}),
                         [](const auto& info) { return info.param.name; });

// The mounting matrix comes first, before the connection is looked for, and RotationValid says it was read.
TEST_F(Lifecycle, TheMountingMatrixIsReadFirstAndMarkedValid) {
  using sim::acpi::AcpiValue;
  // The pass without a connection proves the order: set-up fails there, yet the matrix is already
  // stored.
  for (bool connection : {false, true}) {
    SCOPED_TRACE(connection ? "with the connection" : "without a connection");
    // A fresh context keeps the first pass's matrix and RotationValid from satisfying the checks
    // of the second.
    context_ = DEVICE_CONTEXT{};
    auto acpi = std::make_shared<sim::acpi::AcpiEvalHandler>(
        platform(), sim::acpi::Firmware::with_rotm(AcpiValue::strings({"0 -1 0", "1 0 0", "0 0 1"})));
    framework().set_lower_device(device_, acpi);
    resources_ = framework().create_resource_list(
        connection ? std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>{testsupport::interrupt_resource(),
                                                                 testsupport::i2c_resource(testsupport::kConnectionId)}
                   : std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>{});
    EXPECT_EQ(initialize(), connection ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    // Each pass has its own handler, so the count starts at zero and 1 means a single evaluation
    // per set-up.
    EXPECT_EQ(acpi->evaluations().size(), 1u);
    EXPECT_EQ(context_.RotationValid, TRUE);
    // The matrix is stored row by row: the second string, "1 0 0", fills elements 3 to 5.
    EXPECT_EQ(std::vector<float>(context_.RotationMatrix, context_.RotationMatrix + 9),
              (std::vector<float>{0, -1, 0, 1, 0, 0, 0, 0, 1}));
    EXPECT_EQ(uninitialize(), STATUS_SUCCESS);
  }
}

TEST_F(Lifecycle, NoInterruptIsOnlyAWarning) {
  resources_ = framework().create_resource_list({testsupport::i2c_resource(testsupport::kConnectionId)});
  EXPECT_EQ(initialize(), STATUS_SUCCESS);
  // The message says ERROR, but the count of 0 does not change the status that set-up returns.
  EXPECT_NE(debug_text().find("Vyl3310InitializeDevice ERROR! Unexpected interrupt connection count: 0"),
            std::string::npos);
  uninitialize();
}

TEST_F(Lifecycle, TeardownOfAZeroFilledContextOnlyRunsTheHook) {
  EXPECT_EQ(uninitialize(), STATUS_SUCCESS);
  // The calibration hook runs even though there is no lock, target or worker to release.
  EXPECT_EQ(testsupport::calibration().deinit_calls, 1);
  EXPECT_EQ(debug_text(), "");
}

TEST_F(Lifecycle, SecondTeardownFindsNothingLeftAndOnlyRunsTheHook) {
  initialize();
  uninitialize();
  // The first call left only null pointers, so this one repeats nothing but the hook, which brings
  // its count to 2.
  EXPECT_EQ(uninitialize(), STATUS_SUCCESS);
  EXPECT_EQ(testsupport::calibration().deinit_calls, 2);
}

TEST_F(Lifecycle, TeardownResultIsTheHooksStatus) {
  initialize();
  testsupport::calibration().deinit_result = STATUS_UNSUCCESSFUL;
  // Set-up has logged its matrix warnings by now; clearing them lets the teardown message be
  // compared exactly.
  platform().clear_debug();
  EXPECT_EQ(uninitialize(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(context_.WorkerThread, nullptr) << "the teardown itself was done";
  EXPECT_EQ(debug_text(), "Vyl3310UnInitializeDevice Error! VylCalibrationDeInit failed: 0XC0000001\n");
}

TEST_F(Lifecycle, WorkerTakesNoReadingUntilSignalled) {
  initialize();
  run([&] {
    Vyl3310PowerEnable(&context_, TRUE, nullptr);
    // Powering up writes to the chip, so the log is cleared afterwards and any later entry would
    // be the worker's.
    bus_log_->clear();
    sleep_for(sim::seconds(3));
  });
  EXPECT_TRUE(bus_log_->entries().empty());
  uninitialize();
}

// The power-down that lands between the worker's power test and its lock, forced with a breakpoint: the worker
// is held inside its lock acquisition while the class extension's thread powers the chip down.
TEST_F(Lifecycle, PowerDownBetweenTheWorkersTestAndItsLockFailsThatOneReading) {
  initialize();
  sim::Ticks anchor = 0;
  run([&] {
    Vyl3310PowerEnable(&context_, TRUE, nullptr);
    Vyl3310StartAcquisition(&context_, 100000);
    anchor = now();
    // The first reading (at the anchor) goes through; the worker stops before the lock of the second.
    auto& breakpoint = platform().break_at("WdfWaitLockAcquire", "VYLThreadProc", 1);
    platform().wait_for(breakpoint);
    // The worker is stopped at the 100 ms grid point, so it has passed its power test but does not
    // hold the lock yet.
    EXPECT_EQ(now(), anchor + sim::milliseconds(100));
    platform().clear_debug();
    // This call can take the lock and finish because the held worker has not acquired it.
    Vyl3310PowerEnable(&context_, FALSE, nullptr);
    platform().release(breakpoint);
    sleep_for(sim::seconds(1));
  });
  // Only the first reading is delivered. The following second brings no further reading either, as
  // later wake-ups would find the power off.
  ASSERT_EQ(sample_times(), (std::vector<sim::Ticks>{anchor + testsupport::kBusFree + testsupport::kReadingTime}));
  // With measurement off DRDY does not rise, so the read ends in 0xC00000A3,
  // STATUS_DEVICE_NOT_READY. One set of messages means one failed attempt, not one for each
  // interval.
  EXPECT_EQ(debug_text(),
            "Vyl3310ReadRegDataWait Error! Failed waiting for DRDY to be set\n"
            "ProcessMagData Error! VY3300_ReadRegData failed: 0XC00000A3\n"
            "VYLThreadProc Failed to read mag data : 0XC00000A3\n");
  uninitialize();
}

// The rows are parsed in a saved floating-point state taken after the evaluation, around the parsing alone: a
// state that cannot be saved is a matrix that could not be read, and the device goes on without it.
TEST_F(Lifecycle, ASaveThatFailsIsAFailedMatrixReadAndTheDeviceGoesOn) {
  using sim::acpi::AcpiValue;
  auto acpi = std::make_shared<sim::acpi::AcpiEvalHandler>(
      platform(), sim::acpi::Firmware::with_rotm(AcpiValue::strings({"0 -1 0", "1 0 0", "0 0 1"})));
  framework().set_lower_device(device_, acpi);
  // The firmware's matrix has 0 at element 4, so a 7 that survives proves that this element was
  // not written.
  context_.RotationMatrix[4] = 7.0f;
  platform().faults().fail_call(sim::Service::float_save, platform().faults().calls(sim::Service::float_save) + 1);
  EXPECT_EQ(initialize(), STATUS_SUCCESS);
  EXPECT_EQ(acpi->evaluations().size(), 1u) << "the state is saved after the evaluation";
  // The same status, 0xC000009A, is passed up through three levels, and each adds its own message.
  EXPECT_EQ(debug_text(),
            "GetRotationMatrixFromAcpi ERROR! KeSaveFloatingPointState failed 0xc000009a!\n"
            "InitTransformationMatrix Error! Failed to read rotation matrix from ACPI. 0XC000009A\n"
            "Vyl3310InitializeDeviceERROR! InitTransformationMatrix() failed 0xc000009a\n");
  EXPECT_EQ(context_.RotationValid, FALSE);
  EXPECT_EQ(context_.RotationMatrix[4], 7.0f) << "no row is written";
  EXPECT_NE(context_.WorkerThread, nullptr);
  EXPECT_EQ(uninitialize(), STATUS_SUCCESS);
}

TEST_F(Lifecycle, NoStateIsSavedAroundTheAllocationOrAFailedEvaluation) {
  using sim::acpi::AcpiValue;
  auto acpi = std::make_shared<sim::acpi::AcpiEvalHandler>(
      platform(), sim::acpi::Firmware::with_rotm(AcpiValue::strings({"1 0 0", "0 1 0", "0 0 1"})));
  framework().set_lower_device(device_, acpi);
  // The counter is noted before set-up so that any save made during it would show as a difference.
  const std::uint64_t saves = platform().faults().calls(sim::Service::float_save);
  // The next allocation is the one the matrix read needs before it can evaluate ROTM, so its
  // failure also keeps the evaluation from happening.
  platform().faults().fail_call(sim::Service::pool_allocate,
                                platform().faults().calls(sim::Service::pool_allocate) + 1);
  EXPECT_EQ(initialize(), STATUS_SUCCESS);
  EXPECT_EQ(platform().faults().calls(sim::Service::float_save), saves);
  EXPECT_EQ(acpi->evaluations().size(), 0u);
  EXPECT_EQ(context_.RotationValid, FALSE);
  EXPECT_EQ(uninitialize(), STATUS_SUCCESS);
}

// Both callbacks refuse a missing context rather than read through it, each with its message.
TEST_F(Lifecycle, AMissingContextIsRefusedByBoth) {
  // Both start at 0, which is STATUS_SUCCESS, so only a real refusal can give the expected status.
  NTSTATUS initialized = 0;
  NTSTATUS uninitialized = 0;
  run([&] {
    initialized = Vyl3310InitializeDevice(device_, nullptr, resources_, resources_);
    uninitialized = Vyl3310UnInitializeDevice(device_, nullptr);
  });
  EXPECT_EQ(initialized, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(uninitialized, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(debug_text(),
            "Vyl3310InitializeDevice ERROR! no valid sensor context\n"
            "Vyl3310UnInitializeDevice Error! no valid sensor context\n");
  // The context is checked before anything is created, so no lock is left without an owner.
  EXPECT_TRUE(framework().live_objects(sim::ObjectKind::wait_lock).empty());
}

}  // namespace
