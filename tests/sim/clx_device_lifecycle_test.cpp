// The device lifecycle: where the calls that succeeded leave a device, and the calls that bring it up and take it
// down from there.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sim/clx/device_lifecycle.h"

namespace {

using sim::Call;
using sim::DeviceState;
using sim::Step;

// A single failure status is enough for these tables: the tests tell a success from a failure, not
// one failure from another.
constexpr NTSTATUS kFailed = STATUS_UNSUCCESSFUL;

// A script as one line, each step "CALL(ARGUMENT) after DELAY on SLOT".
std::string text(const sim::Script& script) {
  std::string line;
  for (const Step& step : script) {
    // The separator goes in front of each step but the first, so a script without steps gives an
    // empty string. The cases with nothing to take down compare against exactly that.
    if (!line.empty()) line += ", ";
    line += fmt::format("{}({}) after {} on {}", sim::call_name(step.call), step.argument, step.time, step.device);
  }
  return line;
}

// Turning the state into text lets EXPECT_EQ compare two devices and, on a mismatch, print the
// four flags by name.
std::string text(const DeviceState& device) {
  return fmt::format("added {} initialized {} powered {} started {}", device.added, device.initialized, device.powered,
                     device.started);
}

// Each step is paired with the status its call is said to have returned. The expected flags stand
// in the order added, initialized, powered, started, and an empty brace pair means a device with
// nothing up.
struct AdvanceCase {
  const char* name;
  std::vector<std::pair<Step, NTSTATUS>> steps;
  DeviceState expected;
};

class DeviceLifecycleAdvance : public ::testing::TestWithParam<AdvanceCase> {};

TEST_P(DeviceLifecycleAdvance, LeavesTheDeviceWhereItsCallsTookIt) {
  DeviceState device;
  // No call is made here: advance gets the step and its status and updates the device, which
  // starts with nothing up. The loop order is the order of the calls, so a later step sees what
  // the earlier ones left.
  for (const auto& [step, status] : GetParam().steps) sim::advance(device, step, status);
  EXPECT_EQ(text(device), text(GetParam().expected));
}

const Step kAdd = Step::after(0, Call::add_device);
const Step kInitialize = Step::after(0, Call::initialize_device);
// Power on and power off are the same call and differ only in the argument, 1 or 0, so the state
// must follow the argument as well as the status.
const Step kPowerOn = Step::after(0, Call::power_enable, 1);
const Step kPowerOff = Step::after(0, Call::power_enable, 0);
const Step kStart = Step::after(0, Call::start_acquisition, 100'000);
const Step kStop = Step::after(0, Call::stop_acquisition);
const Step kUninitialize = Step::after(0, Call::uninitialize_device);
const Step kRemove = Step::after(0, Call::remove_device);

// The stop and power-off cases begin with power on and no add, which shows that a step changes
// only its own flags and does not ask for the earlier ones: power on, start, stop ends at powered
// alone. A failed uninitialize from acquiring clears initialized, powered and started and leaves
// added, while a failed remove clears all four.
INSTANTIATE_TEST_SUITE_P(
    DeviceLifecycle, DeviceLifecycleAdvance,
    ::testing::Values(
        // The bring-up: each call counts only when it succeeded.
        AdvanceCase{"Added", {{kAdd, STATUS_SUCCESS}}, {true, false, false, false}},
        AdvanceCase{"AddFailed", {{kAdd, kFailed}}, {}},
        AdvanceCase{"Initialized", {{kAdd, STATUS_SUCCESS}, {kInitialize, STATUS_SUCCESS}}, {true, true, false, false}},
        AdvanceCase{"InitializeFailed", {{kAdd, STATUS_SUCCESS}, {kInitialize, kFailed}}, {true, false, false, false}},
        AdvanceCase{"Acquiring",
                    {{kAdd, STATUS_SUCCESS},
                     {kInitialize, STATUS_SUCCESS},
                     {kPowerOn, STATUS_SUCCESS},
                     {kStart, STATUS_SUCCESS}},
                    {true, true, true, true}},
        AdvanceCase{
            "StartFailed",
            {{kAdd, STATUS_SUCCESS}, {kInitialize, STATUS_SUCCESS}, {kPowerOn, STATUS_SUCCESS}, {kStart, kFailed}},
            {true, true, true, false}},
        // Stop and power off undo what they undo only when they succeed.
        AdvanceCase{"Stopped",
                    {{kPowerOn, STATUS_SUCCESS}, {kStart, STATUS_SUCCESS}, {kStop, STATUS_SUCCESS}},
                    {false, false, true, false}},
        AdvanceCase{"StopFailed",
                    {{kPowerOn, STATUS_SUCCESS}, {kStart, STATUS_SUCCESS}, {kStop, kFailed}},
                    {false, false, true, true}},
        AdvanceCase{"PoweredOff", {{kPowerOn, STATUS_SUCCESS}, {kPowerOff, STATUS_SUCCESS}}, {}},
        AdvanceCase{"PowerOffFailed", {{kPowerOn, STATUS_SUCCESS}, {kPowerOff, kFailed}}, {false, false, true, false}},
        // Uninitialize and remove take the device down whatever they return.
        AdvanceCase{"UninitializeFailed",
                    {{kAdd, STATUS_SUCCESS},
                     {kInitialize, STATUS_SUCCESS},
                     {kPowerOn, STATUS_SUCCESS},
                     {kStart, STATUS_SUCCESS},
                     {kUninitialize, kFailed}},
                    {true, false, false, false}},
        AdvanceCase{
            "RemoveFailed",
            {{kAdd, STATUS_SUCCESS}, {kInitialize, STATUS_SUCCESS}, {kPowerOn, STATUS_SUCCESS}, {kRemove, kFailed}},
            {}}),
    [](const ::testing::TestParamInfo<AdvanceCase>& info) { return std::string(info.param.name); });

struct TeardownCase {
  const char* name;
  // The state to take down, given directly as flags, so these cases do not depend on how advance
  // works.
  DeviceState device;
  sim::Teardown how;
  const char* expected;
};

class DeviceLifecycleTeardown : public ::testing::TestWithParam<TeardownCase> {};

TEST_P(DeviceLifecycleTeardown, UndoesWhatIsUpInOrderTheFirstCallAfterTheDelay) {
  // A delay of 7 and slot 2 differ from each other and from the defaults, so swapped or dropped
  // arguments show in the text. The delay belongs to the first step that is really made, whichever
  // that is, and the later ones follow after 0.
  EXPECT_EQ(text(sim::teardown(GetParam().device, GetParam().how, 7, 2)), GetParam().expected);
}

// Orderly from acquiring makes four calls: stop, power off, uninitialize, remove. From a device
// that is powered but not started the stop drops out and the power off takes over the delay of 7.
// A surprise teardown leaves out stop and power off even though the device is acquiring.
INSTANTIATE_TEST_SUITE_P(
    DeviceLifecycle, DeviceLifecycleTeardown,
    ::testing::Values(
        TeardownCase{"OrderlyFromAcquiring",
                     {true, true, true, true},
                     sim::Teardown::orderly,
                     "stop_acquisition(0) after 7 on 2, power_enable(0) after 0 on 2, uninitialize_device(0) after 0 "
                     "on 2, remove_device(0) after 0 on 2"},
        TeardownCase{
            "OrderlyFromPowered",
            {true, true, true, false},
            sim::Teardown::orderly,
            "power_enable(0) after 7 on 2, uninitialize_device(0) after 0 on 2, remove_device(0) after 0 on 2"},
        TeardownCase{"SurpriseFromAcquiring",
                     {true, true, true, true},
                     sim::Teardown::surprise,
                     "uninitialize_device(0) after 7 on 2, remove_device(0) after 0 on 2"},
        TeardownCase{"OnlyAdded", {true, false, false, false}, sim::Teardown::orderly, "remove_device(0) after 7 on 2"},
        TeardownCase{"NothingUp", {}, sim::Teardown::orderly, ""}),
    [](const ::testing::TestParamInfo<TeardownCase>& info) { return std::string(info.param.name); });

TEST(DeviceLifecycle, BringUpIsAddInitializeQueryAndTimingThenPowerAndStartWhenAsked) {
  EXPECT_EQ(text(sim::bring_up()),
            "add_device(0) after 0 on 0, initialize_device(0) after 0 on 0, initialize_hardware(0) after 0 on 0, "
            "query_device_information(0) after 0 on 0, get_sensor_timing(0) after 0 on 0");
  // Given an interval, the same five steps are followed by power on and start, and the interval
  // becomes the argument of the start. Without one the device is left unpowered.
  EXPECT_EQ(text(sim::bring_up(250'000)),
            "add_device(0) after 0 on 0, initialize_device(0) after 0 on 0, initialize_hardware(0) after 0 on 0, "
            "query_device_information(0) after 0 on 0, get_sensor_timing(0) after 0 on 0, power_enable(1) after 0 "
            "on 0, start_acquisition(250000) after 0 on 0");
}

TEST(DeviceLifecycle, OnlyAFailedAddOrInitializationEndsTheBringUp) {
  // Walking the whole range of call values means that a call added to the enumeration is checked
  // too, and is expected not to end the bring-up until it is named here.
  for (std::size_t i = 0; i < sim::kCallCount; ++i) {
    const Call call = static_cast<Call>(i);
    const bool ends = call == Call::add_device || call == Call::initialize_device || call == Call::initialize_hardware;
    EXPECT_EQ(sim::ends_bring_up(call), ends) << sim::call_name(call);
  }
}

TEST(DeviceLifecycles, TearsDownEachDeviceInSlotOrderThenUnloads) {
  sim::DeviceLifecycles devices;
  // The shared constant is copied before on_device, so it keeps its slot 0 for the other tests.
  // Device 1 is added before device 0 on purpose, to tell slot order from the order of adding.
  devices.advance(Step(kAdd).on_device(1), STATUS_SUCCESS);
  devices.advance(Step(kInitialize).on_device(1), STATUS_SUCCESS);
  devices.advance(Step(kPowerOn).on_device(1), STATUS_SUCCESS);
  devices.advance(Step(kAdd).on_device(0), STATUS_SUCCESS);
  devices.advance(Step(kAdd).on_device(3), kFailed);
  EXPECT_EQ(text(devices.device(1)), text({true, true, true, false}));
  // Device 0 was only added, so it needs just its remove. Device 1 is powered but not started and
  // needs three calls. The failed add on slot 3 leaves nothing to undo, and the unload comes last,
  // once both devices are gone.
  EXPECT_EQ(text(devices.teardown()),
            "remove_device(0) after 0 on 0, power_enable(0) after 0 on 1, uninitialize_device(0) after 0 on 1, "
            "remove_device(0) after 0 on 1, unload(0) after 0 on 0");
}

TEST(DeviceLifecycles, AnUnloadThatSucceededIsNotMadeAgain) {
  sim::DeviceLifecycles unloaded, unload_failed;
  unloaded.advance(Step::after(0, Call::unload), STATUS_SUCCESS);
  unload_failed.advance(Step::after(0, Call::unload), kFailed);
  // With no devices the teardown is the unload alone, so the text is empty after a successful one.
  // A failed unload leaves the driver loaded as far as the lifecycle knows, and the call is still
  // due.
  EXPECT_EQ(text(unloaded.teardown()), "");
  EXPECT_EQ(text(unload_failed.teardown()), "unload(0) after 0 on 0");
}

}  // namespace
