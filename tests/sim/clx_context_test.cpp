// Adding a device through the class extension, and the client context it provides: the attributes handed over,
// the context's size, contents and address, the guard area after it, and what a failed add leaves.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "chip/hardware_init.h"
#include "driver/device_context.h"
#include "driver/entry.h"
#include "driver/lifecycle.h"
#include "driver/power.h"
#include "sim/clx/class_extension.h"
#include "sim/clx/script_runner.h"
#include "sim/simulation.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/registration.h"

namespace {

// How the test's device add behaves, and what it saw.
struct AddBehaviour {
  // When set, the callback returns straight after the driver's own add, so first, second and
  // context_at_add stay empty and the other switches have no effect.
  bool driver_add = false;          // the driver's own Vyl3310DeviceAdd instead
  bool prefill_attributes = false;  // hand over attributes already initialized
  bool skip_pre_create = false;     // create the device without the class extension's attributes
  // Handed to SENSOR_CLX_ProcessAddDevicePostDeviceCreate. With 3 the add succeeds; a test that
  // sets 7 gets STATUS_INVALID_PARAMETER.
  ULONG post_value = 3;
  // Results of two back-to-back context lookups in one add. Both stay null if the add returns
  // before the device exists, which is how the fault tests tell how far it got.
  PDEVICE_CONTEXT first = nullptr;
  PDEVICE_CONTEXT second = nullptr;
  // Copy of the context's bytes taken before the post-create call, so a test can still check the
  // initial contents after the add has finished.
  std::vector<unsigned char> context_at_add;
};

// The device add is a plain callback with no parameter for test data, so the tests and the
// callback share this one instance. It outlives each test, and the fixture's SetUp has to reset
// it.
AddBehaviour& behaviour() {
  static AddBehaviour instance;
  return instance;
}

// Runs the add in the order pre-create, WdfDeviceCreate, context lookup, post-create, and returns
// the first failing status. The switches in AddBehaviour bend single steps; what the callback saw
// goes back through the same object.
NTSTATUS NTAPI test_device_add(WDFDRIVER driver, PWDFDEVICE_INIT init) {
  AddBehaviour& b = behaviour();
  if (b.driver_add) return Vyl3310DeviceAdd(driver, init);
  // Starts all zero on purpose: pre-create reports fields that are already set, which
  // prefill_attributes provokes.
  WDF_OBJECT_ATTRIBUTES attributes = {};
  if (b.prefill_attributes) WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  if (!b.skip_pre_create) {
    NTSTATUS status = SENSOR_CLX_ProcessAddDevicePreDeviceCreate(driver, init, &attributes);
    if (!NT_SUCCESS(status)) return status;
  }
  WDFDEVICE device = nullptr;
  NTSTATUS status = WdfDeviceCreate(&init, b.skip_pre_create ? WDF_NO_OBJECT_ATTRIBUTES : &attributes, &device);
  if (!NT_SUCCESS(status)) return status;
  b.first = SENSOR_CLX_GetClientContext(device);
  b.second = SENSOR_CLX_GetClientContext(device);
  // A missing context is only recorded, not treated as a failure here, so the add still goes on to
  // post-create.
  if (b.first != nullptr) {
    auto* bytes = reinterpret_cast<unsigned char*>(b.first);
    b.context_at_add.assign(bytes, bytes + sizeof(DEVICE_CONTEXT));
  }
  return SENSOR_CLX_ProcessAddDevicePostDeviceCreate(driver, device, b.post_value);
}

// Registers a driver whose device add is test_device_add and makes it a client of the class
// extension. No device exists after SetUp; each test adds its own through step().
class ClxDeviceAdd : public testsupport::PlatformTest {
 protected:
  void SetUp() override {
    // Clears the switches and pointers left by the previous test, so a test must set its own
    // switches after SetUp and before its first step.
    behaviour() = AddBehaviour{};
    PlatformTest::SetUp();
    run([&] {
      WDF_DRIVER_CONFIG config;
      WDF_DRIVER_CONFIG_INIT(&config, test_device_add);
      // An ASSERT inside this lambda returns from the lambda only; SetUp itself carries on after
      // it, with the failure recorded.
      ASSERT_EQ(WdfDriverCreate(driver().driver_object(), driver().registry_path(), WDF_NO_OBJECT_ATTRIBUTES, &config,
                                &driver_),
                STATUS_SUCCESS);
      CLIENT_REGISTRATION record = testsupport::driver_registration();
      ASSERT_EQ(SENSOR_CLX_RegisterClient(driver_, &record, driver().registry_path()), STATUS_SUCCESS);
    });
  }

  // Runs a single call as a one-step script with no delay. A script error fails the test but does
  // not stop it, and an empty run yields a default StepResult instead of an out-of-range read.
  sim::StepResult step(sim::Call call) {
    sim::ScriptRun run = runner_.run_script({sim::Step::after(0, call)});
    EXPECT_TRUE(run.error.empty()) << run.error;
    return run.steps.empty() ? sim::StepResult{} : run.steps[0];
  }
  std::size_t live_devices() { return framework().live_objects(sim::ObjectKind::device).size(); }

  // Declared before runner_, which takes a reference to it: members are built in declaration order
  // and destroyed in reverse.
  sim::ClassExtension clx_{platform(), {.client_context_size = sizeof(DEVICE_CONTEXT)}};
  sim::ScriptRunner runner_{platform(), clx_};
  WDFDRIVER driver_ = nullptr;
};

TEST_F(ClxDeviceAdd, TheContextIsZeroFilledLargeEnoughAndAlwaysTheSame) {
  sim::StepResult added = step(sim::Call::add_device);
  EXPECT_TRUE(added.ok) << added.note;
  ASSERT_NE(behaviour().first, nullptr);
  EXPECT_EQ(behaviour().second, behaviour().first);
  EXPECT_EQ(clx_.client_context(0), behaviour().first);
  EXPECT_EQ(clx_.client_context_size(), sizeof(DEVICE_CONTEXT));
  EXPECT_TRUE(std::all_of(behaviour().context_at_add.begin(), behaviour().context_at_add.end(),
                          [](unsigned char b) { return b == 0; }));
  WDFDEVICE device = clx_.device(0);
  // The framework's allocation must hold the guard area as well as the client's bytes, while
  // client_context_size() above reports the client's part alone.
  EXPECT_GE(framework().device_context_size(device), sizeof(DEVICE_CONTEXT) + sim::ClassExtension::kGuardSize);
  PDEVICE_CONTEXT later = nullptr;
  run([&] { later = SENSOR_CLX_GetClientContext(device); });
  EXPECT_EQ(later, behaviour().first) << "the address holds for the device's whole life";
}

TEST_F(ClxDeviceAdd, RemovalTakesTheContextAndTheEventsInIt) {
  step(sim::Call::add_device);
  ASSERT_NE(behaviour().first, nullptr);
  // Points into the context, so after the removal it serves only as a lookup key and must not be
  // dereferenced.
  KEVENT* event = &behaviour().first->ExitEvent;
  run([&] { KeInitializeEvent(event, SynchronizationEvent, FALSE); });
  ASSERT_NE(platform().kernel().find_event(event), nullptr);
  EXPECT_TRUE(step(sim::Call::remove_device).ok);
  EXPECT_EQ(live_devices(), 0u);
  EXPECT_EQ(clx_.device(0), nullptr);
  EXPECT_EQ(platform().kernel().find_event(event), nullptr);
  EXPECT_EQ(step(sim::Call::remove_device).status, STATUS_NO_SUCH_DEVICE) << "it is gone";
}

struct GuardCase {
  const char* name;
  std::ptrdiff_t offset;  // from the end of the client context
  bool overrun;
};

class ClxContextGuard : public ClxDeviceAdd, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(ClxContextGuard, AWritePastTheContextIsFoundWhenTheDeviceIsRemoved) {
  step(sim::Call::add_device);
  auto* context = static_cast<unsigned char*>(clx_.client_context(0));
  ASSERT_NE(context, nullptr);
  // XOR with a non-zero value changes the byte whatever it held, so the write can't go unnoticed
  // by chance. The cast keeps the sum signed: offset -1 lands on the last context byte, 0 on the
  // first guard byte.
  context[static_cast<std::ptrdiff_t>(sizeof(DEVICE_CONTEXT)) + GetParam().offset] ^= 0x5A;
  step(sim::Call::remove_device);
  auto findings = platform().verifier().take("context.overrun");
  ASSERT_EQ(findings.size(), GetParam().overrun ? 1u : 0u);
  if (GetParam().overrun) {
    // The message counts from the start of the context, so offset 0 is reported as
    // sizeof(DEVICE_CONTEXT).
    EXPECT_NE(findings[0].message.find(fmt::format("offset {}", sizeof(DEVICE_CONTEXT) + GetParam().offset)),
              std::string::npos)
        << findings[0].message;
  }
}

INSTANTIATE_TEST_SUITE_P(Offsets, ClxContextGuard,
                         ::testing::Values(GuardCase{"LastByteOfTheContext", -1, false},
                                           GuardCase{"FirstByteAfterIt", 0, true},
                                           GuardCase{"LastGuardByte", sim::ClassExtension::kGuardSize - 1, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ClxDeviceAdd, AttributesMustArriveAllZeroAndAreFilledAnyway) {
  behaviour().prefill_attributes = true;
  EXPECT_TRUE(step(sim::Call::add_device).ok);
  auto findings = platform().verifier().take("record.device_attributes");
  // One finding per field that WDF_OBJECT_ATTRIBUTES_INIT leaves non-zero, with Size first. The
  // add still succeeds.
  ASSERT_EQ(findings.size(), 3u) << "Size, ExecutionLevel and SynchronizationScope were set";
  EXPECT_NE(findings[0].message.find("WDF_OBJECT_ATTRIBUTES.Size"), std::string::npos) << findings[0].message;
  EXPECT_NE(clx_.client_context(0), nullptr);
}

TEST_F(ClxDeviceAdd, ADeviceCreatedWithoutTheClassExtensionsAttributesHasNoUsableContext) {
  behaviour().skip_pre_create = true;
  step(sim::Call::add_device);
  EXPECT_EQ(platform().verifier().take("context.too_small").size(), 1u);
  EXPECT_EQ(behaviour().first, nullptr);
  EXPECT_EQ(clx_.client_context(0), nullptr);
}

TEST_F(ClxDeviceAdd, PostCreateMustGiveTheSensorTypeOrTheAddFailsAndTheDeviceGoes) {
  behaviour().post_value = 7;
  sim::StepResult added = step(sim::Call::add_device);
  EXPECT_EQ(added.status, STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(added.ok);
  EXPECT_EQ(platform().verifier().take("class_extension.post_create_value").size(), 1u);
  EXPECT_EQ(live_devices(), 0u);
  EXPECT_EQ(clx_.device(0), nullptr);
}

struct AddFault {
  const char* name;
  sim::Service service;
  // Whether the add gets past WdfDeviceCreate before the fault strikes: false for pre-create, true
  // for post-create.
  bool device_created;
};

class ClxFailedAdd : public ClxDeviceAdd, public ::testing::WithParamInterface<AddFault> {};

TEST_P(ClxFailedAdd, ReturnsTheScriptedStatusAndLeavesNoDevice) {
  // The fault hits one call only, which is why the second add at the end can succeed.
  platform().faults().fail_call(GetParam().service, 1);
  std::size_t devices_before = framework().live_objects(sim::ObjectKind::device).size();
  sim::StepResult added = step(sim::Call::add_device);
  EXPECT_EQ(added.status, STATUS_UNSUCCESSFUL);
  // The callback stores first only once the device is created, so a non-null pointer shows that a
  // device existed and was then taken away. The pointer is compared, never followed.
  EXPECT_EQ(behaviour().first != nullptr, GetParam().device_created);
  EXPECT_EQ(live_devices(), devices_before);
  EXPECT_EQ(clx_.device(0), nullptr);
  EXPECT_TRUE(step(sim::Call::add_device).ok) << "the slot is free for another add";
}

INSTANTIATE_TEST_SUITE_P(Faults, ClxFailedAdd,
                         ::testing::Values(AddFault{"PreCreate", sim::Service::device_pre_create, false},
                                           AddFault{"PostCreate", sim::Service::device_post_create, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ClxDeviceAdd, AWithheldContextFailsTheDriversAddAndItsDeviceGoes) {
  behaviour().driver_add = true;
  clx_.withhold_client_context(true);
  sim::StepResult added = step(sim::Call::add_device);
  EXPECT_EQ(added.status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(debug_text(), "Vyl3310DeviceAdd ERROR! SENSOR_CLX_GetClientContext returned no context 0xc000009a\n");
  EXPECT_EQ(live_devices(), 0u);
  clx_.withhold_client_context(false);
  // The same class extension and driver are used again, so this also shows that the failed add
  // left nothing that blocks the next one.
  EXPECT_TRUE(step(sim::Call::add_device).ok);
  auto* context = reinterpret_cast<DEVICE_CONTEXT*>(clx_.client_context(0));
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->Device, clx_.device(0)) << "the driver's add keeps its device in the context";
}

TEST_F(ClxDeviceAdd, ADeviceInitOfNoAddIsRefused) {
  WDF_OBJECT_ATTRIBUTES attributes = {};
  NTSTATUS status = 0;
  run([&] {
    // This init is made directly by the framework, not by an add in progress, so pre-create must
    // refuse it before touching the attributes.
    status = SENSOR_CLX_ProcessAddDevicePreDeviceCreate(driver_, framework().create_device_init(), &attributes);
  });
  EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(platform().verifier().take("class_extension.unknown_device_init").size(), 1u);
  EXPECT_EQ(attributes.Size, 0u) << "left as it was";
}

// The class extension knows nothing of its client but what it is told: without the size of the client's record
// it is refused (and installs nothing), and so is a simulation.
TEST(ClxContextSize, IsRequired) {
  {
    sim::Platform platform;
    EXPECT_THROW(sim::ClassExtension(platform, {}), std::invalid_argument);
    EXPECT_EQ(platform.class_extension_instance(), nullptr);
  }
  // Here the missing size comes back as an error value with a null simulation, whereas the
  // constructor above throws.
  sim::SimulationBuild built = sim::Simulation::create();
  EXPECT_EQ(built.simulation, nullptr);
  EXPECT_EQ(built.error, sim::kNoClientContextSize);
}

}  // namespace
