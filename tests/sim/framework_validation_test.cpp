// The framework's checks of the records a driver passes, as its published library makes them: where it refuses,
// the status it answers; where it accepts, the call succeeds, and a value other than the one the driver's contract
// fixes is a verifier finding naming it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/wdf.h"
#include "platform/wdf_status.h"
#include "sim/framework/framework.h"
#include "tests/support/bus_fixture.h"

namespace {

// Passes the simulated framework one altered record or argument at a time and checks both the
// status it answers and the finding it leaves. A case starts from a record as the framework's own
// INIT function fills it, changes what it is about and makes the call; the helpers delete whatever
// was created. The test then compares the status, takes the findings for the expected rule and
// requires exactly one, with a given piece of text in its message, and nothing else. One table
// covers targets, requests, locks and sends on the bus fixture's device and target, carried in
// this struct; a second covers creation of the driver object.
struct Rig {
  WDFDEVICE device = nullptr;
  WDFIOTARGET target = nullptr;
};

// Status and rule are independent: a call can succeed and still leave a finding, as
// SendAndForgetAlone does. A null rule means the call must leave no finding at all, and message is
// then not looked at.
struct ValidationCase {
  const char* name;
  // The handles come in as an argument because gtest builds the table before any fixture has made
  // a device or target.
  std::function<NTSTATUS(const Rig&)> call;
  NTSTATUS status;
  const char* rule;  // the one finding the call makes, or none
  const char* message = "";
};

// Lets gtest print a failing case by name instead of as raw bytes. It is found through the
// argument's type, so it has to stay in the same namespace as the struct.
void PrintTo(const ValidationCase& c, std::ostream* out) {
  *out << c.name;
}

// Takes plain ints so that a case can pass numbers outside the enumerations, such as level 7 or
// scope 0. With no arguments both values stay at inherit-from-parent, as
// WDF_OBJECT_ATTRIBUTES_INIT sets them.
WDF_OBJECT_ATTRIBUTES attributes(int level = WdfExecutionLevelInheritFromParent,
                                 int scope = WdfSynchronizationScopeInheritFromParent) {
  WDF_OBJECT_ATTRIBUTES made;
  WDF_OBJECT_ATTRIBUTES_INIT(&made);
  made.ExecutionLevel = static_cast<WDF_EXECUTION_LEVEL>(level);
  made.SynchronizationScope = static_cast<WDF_SYNCHRONIZATION_SCOPE>(scope);
  return made;
}

NTSTATUS create_request(const Rig& rig, WDF_OBJECT_ATTRIBUTES made) {
  WDFREQUEST request = nullptr;
  NTSTATUS status = WdfRequestCreate(&made, rig.target, &request);
  // Only a successful create leaves a handle to delete; after a refusal there is no object.
  if (NT_SUCCESS(status)) WdfObjectDelete(request);
  return status;
}

NTSTATUS create_target(const Rig& rig, WDF_OBJECT_ATTRIBUTES made) {
  // Set for every case, because a target created without a parent is a finding of its own
  // (io_target.no_parent) and would break the rule of one finding per case.
  made.ParentObject = rig.device;
  WDFIOTARGET target = nullptr;
  NTSTATUS status = WdfIoTargetCreate(rig.device, &made, &target);
  if (NT_SUCCESS(status)) WdfObjectDelete(target);
  return status;
}

// A lock is expected to have no attributes, so an accepted create through this helper gives a
// wait_lock.attributes finding even for plain defaults. The refused cases expect only the finding
// for the refusal.
NTSTATUS create_lock(WDF_OBJECT_ATTRIBUTES made) {
  WDFWAITLOCK lock = nullptr;
  NTSTATUS status = WdfWaitLockCreate(&made, &lock);
  if (NT_SUCCESS(status)) WdfObjectDelete(lock);
  return status;
}

NTSTATUS send_with(const Rig& rig, ULONG size, ULONG flags) {
  UCHAR bytes[2] = {0x0A, 0x00};
  WDF_MEMORY_DESCRIPTOR input;
  WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&input, bytes, sizeof(bytes));
  WDF_REQUEST_SEND_OPTIONS options;
  // Must come first: it clears the record and fills in the correct size, so the time-out and the
  // case's size are written over it afterwards.
  WDF_REQUEST_SEND_OPTIONS_INIT(&options, flags);
  // Relative time in units of 100 ns: 2,500,000 units are 250 ms.
  options.Timeout = -2500000;
  // Only the stated size changes, never the record itself. The record is 16 bytes, so
  // ShortSendOptions states 16 - 8 = 8, the number its message has to contain.
  options.Size = size;
  return WdfIoTargetSendWriteSynchronously(rig.target, nullptr, &input, nullptr, &options, nullptr);
}

// States the correct size, so that the outcome depends on the flags alone.
NTSTATUS send_flags(const Rig& rig, ULONG flags) {
  return send_with(rig, sizeof(WDF_REQUEST_SEND_OPTIONS), flags);
}

class FrameworkValidation : public testsupport::BusTest, public ::testing::WithParamInterface<ValidationCase> {};

TEST_P(FrameworkValidation, AnswersAsTheFrameworkDoes) {
  const ValidationCase& c = GetParam();
  NTSTATUS status = 0;
  // The call runs inside the platform, while the checks wait until run has returned.
  run([&] { status = c.call(Rig{device_, target_}); });
  EXPECT_EQ(status, c.status);
  if (c.rule == nullptr) {
    EXPECT_TRUE(platform().verifier().findings().empty()) << platform().verifier().report_text();
    return;
  }
  // Taking the findings removes them, so the final check catches a second finding under another
  // rule.
  auto findings = platform().verifier().take(c.rule);
  // An ASSERT rather than an EXPECT, because the next line reads the first element.
  ASSERT_EQ(findings.size(), 1u) << platform().verifier().report_text();
  EXPECT_NE(findings[0].message.find(c.message), std::string::npos) << findings[0].message;
  EXPECT_TRUE(platform().verifier().findings().empty()) << platform().verifier().report_text();
}

// Has the value 1, which explains the sums in the messages: with the synchronous flag 1 | 2 = 0x3,
// with ignore-target-state 1 | 4 = 0x5. The four defined flags together make the valid mask 0xf,
// so 0x10 is the first bit outside it.
constexpr ULONG kTimeout = WDF_REQUEST_SEND_OPTION_TIMEOUT;

// Each message is only a fragment to search for. The numbers in the level and scope fragments are
// enumeration values: level 2 is passive and 3 dispatch, scope 2 is device and 4 none.
INSTANTIATE_TEST_SUITE_P(
    Records, FrameworkValidation,
    ::testing::Values(
        // Record sizes.
        ValidationCase{"ShortObjectAttributes",
                       [](const Rig& rig) {
                         WDF_OBJECT_ATTRIBUTES made = attributes();
                         // Understates the size while the record stays whole, so nothing is read
                         // past its end even if the size were believed.
                         made.Size -= 4;
                         return create_request(rig, made);
                       },
                       STATUS_INFO_LENGTH_MISMATCH, "record.object_attributes", "WDF_OBJECT_ATTRIBUTES.Size is"},
        ValidationCase{"WrongContextTypeSize",
                       [](const Rig&) {
                         static WDF_OBJECT_CONTEXT_TYPE_INFO type{};
                         // The outer attributes keep their correct size, so the check gets as far
                         // as the nested record, and the finding has to name that one.
                         type.Size = sizeof(type) + 4;
                         WDF_OBJECT_ATTRIBUTES made = attributes();
                         made.ContextTypeInfo = &type;
                         return create_lock(made);
                       },
                       STATUS_INFO_LENGTH_MISMATCH, "record.object_attributes", "WDF_OBJECT_CONTEXT_TYPE_INFO.Size"},
        ValidationCase{"ShortSendOptions",
                       [](const Rig& rig) { return send_with(rig, sizeof(WDF_REQUEST_SEND_OPTIONS) - 8, kTimeout); },
                       STATUS_INFO_LENGTH_MISMATCH, "record.send_options", "WDF_REQUEST_SEND_OPTIONS.Size is 8"},
        // Send flags: bits outside the defined ones and send-and-forget with company are refused; the defined
        // flags are accepted, and only the time-out is the driver's.
        ValidationCase{"TimeoutFlagAlone", [](const Rig& rig) { return send_flags(rig, kTimeout); }, STATUS_SUCCESS,
                       nullptr},
        ValidationCase{"UndefinedFlag", [](const Rig& rig) { return send_flags(rig, kTimeout | 0x10); },
                       STATUS_INVALID_PARAMETER, "record.send_options", "bits outside the valid 0xf"},
        ValidationCase{"ImpersonationFlagInKernelMode", [](const Rig& rig) { return send_flags(rig, 0x00010000); },
                       STATUS_INVALID_PARAMETER, "record.send_options", "bits outside"},
        ValidationCase{"SendAndForgetWithTimeout",
                       [](const Rig& rig) { return send_flags(rig, kTimeout | sim::kSendOptionSendAndForget); },
                       STATUS_INVALID_PARAMETER, "record.send_options", "combines send-and-forget"},
        ValidationCase{"SendAndForgetAlone",
                       [](const Rig& rig) { return send_flags(rig, sim::kSendOptionSendAndForget); }, STATUS_SUCCESS,
                       "record.send_options", "Flags is 0x8; the driver's sends carry only the time-out flag"},
        ValidationCase{"Synchronous",
                       [](const Rig& rig) { return send_flags(rig, kTimeout | sim::kSendOptionSynchronous); },
                       STATUS_SUCCESS, "record.send_options", "Flags is 0x3"},
        ValidationCase{"IgnoreTargetState",
                       [](const Rig& rig) { return send_flags(rig, kTimeout | sim::kSendOptionIgnoreTargetState); },
                       STATUS_SUCCESS, "record.send_options", "Flags is 0x5"},
        // Execution level and synchronisation scope of a target, a request, a lock.
        ValidationCase{"TargetInherits", [](const Rig& rig) { return create_target(rig, attributes()); },
                       STATUS_SUCCESS, nullptr},
        ValidationCase{"TargetWithoutScope",
                       [](const Rig& rig) {
                         // Scope none is accepted and only reported, since the driver's records
                         // leave the scope inherited. The level stays inherited, so the scope is
                         // the one difference.
                         return create_target(
                             rig, attributes(WdfExecutionLevelInheritFromParent, WdfSynchronizationScopeNone));
                       },
                       STATUS_SUCCESS, "record.object_attributes", "SynchronizationScope 4, expected"},
        ValidationCase{"TargetWithDeviceScope",
                       [](const Rig& rig) {
                         // Unlike scope none, device scope is refused for a target, with a status
                         // specific to the scope.
                         return create_target(
                             rig, attributes(WdfExecutionLevelInheritFromParent, WdfSynchronizationScopeDevice));
                       },
                       STATUS_WDF_SYNCHRONIZATION_SCOPE_INVALID, "record.object_attributes", "SynchronizationScope 2;"},
        ValidationCase{"TargetAtPassiveLevel",
                       [](const Rig& rig) { return create_target(rig, attributes(WdfExecutionLevelPassive)); },
                       STATUS_WDF_EXECUTION_LEVEL_INVALID, "record.object_attributes", "ExecutionLevel 2;"},
        ValidationCase{"LockAtDispatchLevel",
                       [](const Rig&) { return create_lock(attributes(WdfExecutionLevelDispatch)); },
                       STATUS_WDF_EXECUTION_LEVEL_INVALID, "record.object_attributes", "ExecutionLevel 3;"},
        ValidationCase{"RequestWithoutScope",
                       [](const Rig& rig) {
                         // A request gets the same answer as a target here: success, with scope 4
                         // reported.
                         return create_request(
                             rig, attributes(WdfExecutionLevelInheritFromParent, WdfSynchronizationScopeNone));
                       },
                       STATUS_SUCCESS, "record.object_attributes", "SynchronizationScope 4, expected"},
        ValidationCase{"RequestLevelOutOfRange", [](const Rig& rig) { return create_request(rig, attributes(7)); },
                       STATUS_WDF_OBJECT_ATTRIBUTES_INVALID, "record.object_attributes",
                       "ExecutionLevel 7 is out of range"},
        ValidationCase{
            "RequestScopeInvalid",
            [](const Rig& rig) { return create_request(rig, attributes(WdfExecutionLevelInheritFromParent, 0)); },
            STATUS_WDF_OBJECT_ATTRIBUTES_INVALID, "record.object_attributes", "SynchronizationScope 0 is out of range"},
        // What the framework accepts but the driver's records do not carry.
        ValidationCase{"RequestWithCleanup",
                       [](const Rig& rig) {
                         WDF_OBJECT_ATTRIBUTES made = attributes();
                         // The callback is empty because its presence is what gets reported; it
                         // may run when the helper deletes the request.
                         made.EvtCleanupCallback = [](WDFOBJECT) NTAPI {};
                         return create_request(rig, made);
                       },
                       STATUS_SUCCESS, "request.attributes", "cleanup or destroy callback"},
        ValidationCase{"TargetWithDestroy",
                       [](const Rig& rig) {
                         WDF_OBJECT_ATTRIBUTES made = attributes();
                         // Cleanup and destroy callbacks share one message text, so it is the rule
                         // that tells a target's finding from a request's.
                         made.EvtDestroyCallback = [](WDFOBJECT) NTAPI {};
                         return create_target(rig, made);
                       },
                       STATUS_SUCCESS, "io_target.attributes", "cleanup or destroy callback"},
        ValidationCase{"LockWithAttributes", [](const Rig&) { return create_lock(attributes()); }, STATUS_SUCCESS,
                       "wait_lock.attributes", "WdfWaitLockCreate with object attributes;"},
        ValidationCase{"LockWithAParent",
                       [](const Rig& rig) {
                         WDF_OBJECT_ATTRIBUTES made = attributes();
                         // Expected under the same rule as LockWithAttributes; only the text about
                         // naming a parent tells the two apart.
                         made.ParentObject = rig.device;
                         return create_lock(made);
                       },
                       STATUS_SUCCESS, "wait_lock.attributes", "naming a parent"},
        ValidationCase{"AcquireWithATimeout",
                       [](const Rig&) {
                         WDFWAITLOCK lock = nullptr;
                         // Created without attributes, so that the time-out is the only thing left
                         // to report.
                         WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock);
                         // A relative 1 ms (10,000 units of 100 ns). Nobody else holds the new
                         // lock, so the acquire succeeds without waiting.
                         LONGLONG timeout = -10000;
                         NTSTATUS status = WdfWaitLockAcquire(lock, &timeout);
                         // The lock is released before it is deleted, and the acquire's status was
                         // kept beforehand because that is the answer under test.
                         WdfWaitLockRelease(lock);
                         WdfObjectDelete(lock);
                         return status;
                       },
                       STATUS_SUCCESS, "wait_lock.timeout", "with a time-out of -10000"},
        ValidationCase{"EvaluationWithOptions",
                       [](const Rig& rig) {
                         WDF_REQUEST_SEND_OPTIONS options;
                         // A correctly sized record with no flags, so the finding comes from
                         // passing options at all, not from anything in them.
                         WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
                         // Goes to the device's own default target, not to the rig's, and carries
                         // no buffers. The case expects a failure status and a finding together.
                         return WdfIoTargetSendIoctlSynchronously(WdfDeviceGetIoTarget(rig.device), nullptr, 0x32C018,
                                                                  nullptr, nullptr, &options, nullptr);
                       },
                       STATUS_INVALID_DEVICE_REQUEST, "record.send_options", "the ACPI evaluation is sent without"}),
    [](const auto& info) { return info.param.name; });

// A target made without a parent is the device's, as the framework parents it; the driver's own attributes name
// the device, so the missing parent is a finding.
class TargetParent : public testsupport::BusTest {};

TEST_F(TargetParent, ATargetWithoutAParentIsParentedToTheDevice) {
  WDFIOTARGET target = nullptr;
  NTSTATUS status = 0;
  // The target is not deleted here, so that its object can still be looked up once run has
  // returned.
  run([&] { status = WdfIoTargetCreate(device_, WDF_NO_OBJECT_ATTRIBUTES, &target); });
  EXPECT_EQ(status, STATUS_SUCCESS);
  sim::FrameworkObject* object = framework().find(target);
  ASSERT_NE(object, nullptr);
  // An object holds its parent's id, not a pointer, so the device has to be looked up to compare
  // the two.
  EXPECT_EQ(object->parent, framework().find(device_)->id);
  EXPECT_EQ(platform().verifier().take("io_target.no_parent").size(), 1u);
}

// The driver object: its attributes take no parent but may carry a level and scope of their own; its configuration
// may ask for other initialization and an unload callback. The driver's own records carry none of these.
struct DriverCase {
  const char* name;
  // Receives both records already filled in and edits them in place; a case usually touches just
  // one.
  std::function<void(WDF_DRIVER_CONFIG&, WDF_OBJECT_ATTRIBUTES&)> change;
  NTSTATUS status;
  const char* rule;
  const char* message = "";
};

void PrintTo(const DriverCase& c, std::ostream* out) {
  *out << c.name;
}

// Stands in as the device-add callback that WDF_DRIVER_CONFIG_INIT takes. NonPnpWithADeviceAdd
// depends on it being set, since the refusal is for combining such a callback with the non-PnP
// flag.
NTSTATUS NTAPI AddNothing(WDFDRIVER, PWDFDEVICE_INIT) {
  return STATUS_SUCCESS;
}

// Needs no device or target, only a driver object and registry path to create the framework's
// driver from.
class DriverCreateValidation : public testsupport::PlatformTest, public ::testing::WithParamInterface<DriverCase> {};

TEST_P(DriverCreateValidation, AnswersAsTheFrameworkDoes) {
  const DriverCase& c = GetParam();
  NTSTATUS status = 0;
  run([&] {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, AddNothing);
    WDF_OBJECT_ATTRIBUTES made = attributes();
    // Comes after both INIT calls, which would otherwise overwrite the case's edit.
    c.change(config, made);
    WDFDRIVER handle = nullptr;
    status = WdfDriverCreate(driver().driver_object(), driver().registry_path(), &made, &config, &handle);
  });
  EXPECT_EQ(status, c.status);
  if (c.rule == nullptr) {
    EXPECT_TRUE(platform().verifier().findings().empty()) << platform().verifier().report_text();
    return;
  }
  auto findings = platform().verifier().take(c.rule);
  ASSERT_EQ(findings.size(), 1u) << platform().verifier().report_text();
  EXPECT_NE(findings[0].message.find(c.message), std::string::npos) << findings[0].message;
  EXPECT_TRUE(platform().verifier().findings().empty()) << platform().verifier().report_text();
}

// Device scope and passive level, both refused for a target in the table above, succeed for the
// driver object and are only reported.
INSTANTIATE_TEST_SUITE_P(
    Driver, DriverCreateValidation,
    ::testing::Values(
        DriverCase{"AsTheDriverMakesIt", [](WDF_DRIVER_CONFIG&, WDF_OBJECT_ATTRIBUTES&) {}, STATUS_SUCCESS, nullptr},
        DriverCase{"WithAParent",
                   [](WDF_DRIVER_CONFIG&, WDF_OBJECT_ATTRIBUTES& made) {
                     // Not a real object: naming any parent is what gets the create refused, so
                     // the value only has to be non-null.
                     made.ParentObject = reinterpret_cast<WDFOBJECT>(0x1000);
                   },
                   STATUS_WDF_PARENT_ASSIGNMENT_NOT_ALLOWED, "record.object_attributes", "takes no parent"},
        DriverCase{"WithItsOwnScope",
                   [](WDF_DRIVER_CONFIG&, WDF_OBJECT_ATTRIBUTES& made) {
                     made.SynchronizationScope = WdfSynchronizationScopeDevice;
                   },
                   STATUS_SUCCESS, "record.object_attributes", "SynchronizationScope 2, expected"},
        DriverCase{
            "AtPassiveLevel",
            [](WDF_DRIVER_CONFIG&, WDF_OBJECT_ATTRIBUTES& made) { made.ExecutionLevel = WdfExecutionLevelPassive; },
            STATUS_SUCCESS, "record.object_attributes", "ExecutionLevel 2 and"},
        DriverCase{"NoDispatchOverride",
                   [](WDF_DRIVER_CONFIG& config, WDF_OBJECT_ATTRIBUTES&) { config.DriverInitFlags = 2; },
                   STATUS_SUCCESS, "record.driver_config", "DriverInitFlags 0x2, expected 0"},
        DriverCase{"NonPnpWithADeviceAdd",
                   [](WDF_DRIVER_CONFIG& config, WDF_OBJECT_ATTRIBUTES&) { config.DriverInitFlags = 1; },
                   STATUS_INVALID_PARAMETER, "record.driver_config", "non-PnP driver"},
        DriverCase{
            "WithAnUnloadCallback",
            [](WDF_DRIVER_CONFIG& config, WDF_OBJECT_ATTRIBUTES&) { config.EvtDriverUnload = [](WDFDRIVER) NTAPI {}; },
            STATUS_SUCCESS, "record.driver_config", "an EvtDriverUnload callback"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
