// The driver's entry, registration, device add and cleanup, against a class extension that records what it is
// handed and answers as the test says.
#include "driver/entry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "chip/hardware_init.h"
#include "driver/device_context.h"
#include "driver/lifecycle.h"
#include "driver/power.h"
#include "tests/support/platform_fixture.h"

namespace {

// What the class extension saw, and what it answers.
struct Recorder {
  int registrations = 0;
  int unregistrations = 0;
  int pre_creates = 0;
  int post_creates = 0;
  // The record as raw bytes, kept beside the typed copy so that the layout can be checked by
  // offset.
  std::uint8_t registration_bytes[sizeof(CLIENT_REGISTRATION)] = {};
  CLIENT_REGISTRATION registration{};
  // The attributes as the driver handed them over, copied before the pre-create answer initialises
  // them.
  WDF_OBJECT_ATTRIBUTES attributes_on_entry{};
  ULONG post_value = 0;
  WDFDEVICE post_device = nullptr;
  // The four answers default to success; a test changes the one whose failure it wants to see.
  NTSTATUS register_result = STATUS_SUCCESS;
  NTSTATUS unregister_result = STATUS_SUCCESS;
  NTSTATUS pre_result = STATUS_SUCCESS;
  NTSTATUS post_result = STATUS_SUCCESS;
  bool give_context = true;
  // Backing store for the device context. It is raw bytes, so the alignment has to be stated for
  // the cast to DEVICE_CONTEXT.
  alignas(8) std::uint8_t context[sizeof(DEVICE_CONTEXT)] = {};
};

// The class extension's functions are plain function pointers made from lambdas without captures,
// so they cannot carry state and reach it through this one instance. It outlives a single test,
// which is why the Entry fixture resets it.
Recorder& recorder() {
  static Recorder instance;
  return instance;
}

SENSOR_CLX_FUNCTIONS recording_class_extension() {
  SENSOR_CLX_FUNCTIONS functions{};
  functions.RegisterClient = [](WDFDRIVER, PCLIENT_REGISTRATION registration, PCUNICODE_STRING) NTAPI -> NTSTATUS {
    auto& r = recorder();
    ++r.registrations;
    // Copied during the call, so the tests can inspect the record after the driver's entry has
    // returned.
    std::memcpy(r.registration_bytes, registration, sizeof(CLIENT_REGISTRATION));
    r.registration = *registration;
    return r.register_result;
  };
  functions.UnregisterClient = [](WDFDRIVER) NTAPI -> NTSTATUS {
    ++recorder().unregistrations;
    return recorder().unregister_result;
  };
  functions.ProcessAddDevicePreDeviceCreate = [](WDFDRIVER, PWDFDEVICE_INIT, PWDF_OBJECT_ATTRIBUTES attributes)
                                                  NTAPI -> NTSTATUS {
    auto& r = recorder();
    ++r.pre_creates;
    r.attributes_on_entry = *attributes;
    // The order matters: the snapshot above must see what the driver passed, and this call
    // overwrites it. The device create that follows then gets attributes with their size filled
    // in.
    WDF_OBJECT_ATTRIBUTES_INIT(attributes);
    return r.pre_result;
  };
  functions.ProcessAddDevicePostDeviceCreate = [](WDFDRIVER, WDFDEVICE device, ULONG value) NTAPI -> NTSTATUS {
    auto& r = recorder();
    ++r.post_creates;
    r.post_value = value;
    r.post_device = device;
    return r.post_result;
  };
  functions.SampleReady = [](WDFDEVICE, PMAG_SAMPLE) NTAPI -> NTSTATUS { return STATUS_SUCCESS; };
  functions.GetClientContext = [](WDFDEVICE) NTAPI -> PDEVICE_CONTEXT {
    auto& r = recorder();
    // A null answer stands for a class extension that has no context for the device.
    return r.give_context ? reinterpret_cast<PDEVICE_CONTEXT>(r.context) : nullptr;
  };
  return functions;
}

class Entry : public testsupport::PlatformTest {
 protected:
  // Clears what the previous test recorded and installs the functions before the driver's entry
  // can call them. A test sets its failing answers after this and before it runs the step.
  Entry() {
    recorder() = Recorder{};
    platform().set_class_extension(recording_class_extension());
  }

  NTSTATUS driver_entry() {
    // Starts as a failure code, so a run whose body did not execute cannot pass for success.
    NTSTATUS status = -1;
    run([&] { status = DriverEntry(driver().driver_object(), const_cast<PUNICODE_STRING>(driver().registry_path())); });
    return status;
  }
  // The framework's device add, as the platform calls it.
  NTSTATUS device_add() {
    NTSTATUS status = -1;
    run([&] {
      // The callback is taken from the configuration the driver registered, so driver_entry() has
      // to have created the driver object first.
      auto* object = framework().find(framework().driver());
      status = object->config.EvtDriverDeviceAdd(framework().driver(), framework().create_device_init());
    });
    return status;
  }
  // The same bytes GetClientContext hands to the driver, so what device add stores there can be
  // read here.
  DEVICE_CONTEXT& context() { return *reinterpret_cast<DEVICE_CONTEXT*>(recorder().context); }
};

TEST_F(Entry, RegistersTheNineCallbacksInTheirSlots) {
  EXPECT_EQ(driver_entry(), STATUS_SUCCESS);
  ASSERT_EQ(recorder().registrations, 1);
  const CLIENT_REGISTRATION& r = recorder().registration;
  EXPECT_EQ(r.Version, 1);
  EXPECT_EQ(r.Size, sizeof(CLIENT_REGISTRATION));
  EXPECT_EQ(r.Revision, 4u);
  EXPECT_EQ(r.DriverPoolTag, 0x67614D53u);
  EXPECT_EQ(r.EvtInitializeDevice, &Vyl3310InitializeDevice);
  EXPECT_EQ(r.EvtUnInitializeDevice, &Vyl3310UnInitializeDevice);
  EXPECT_EQ(r.EvtInitializeHardware, &Vyl3310InitializeHardware);
  EXPECT_EQ(r.EvtQueryDeviceInformation, &Vyl3310QueryDeviceInformation);
  EXPECT_EQ(r.EvtGetSensorTiming, &Vyl3310GetSensorTiming);
  EXPECT_EQ(r.EvtStartAcquisition, &Vyl3310StartAcquisition);
  EXPECT_EQ(r.EvtStopAcquisition, &Vyl3310StopAcquisition);
  EXPECT_EQ(r.EvtPowerEnable, &Vyl3310PowerEnable);
  EXPECT_EQ(r.EvtInterruptEnable, &Vyl3310InterruptEnable);
  // The slots without a callback must be null, so that a callback placed one slot off is noticed
  // on both sides.
  for (PVOID slot : {r.Slot4, r.Slot5, r.Slot6, r.Slot8, r.Slot9, r.Slot10, r.Slot15}) EXPECT_EQ(slot, nullptr);
  // The framework keeps its own copy of the driver's configuration; the device-add and cleanup
  // callbacks are checked there because they are not part of the registration record.
  auto* object = framework().find(framework().driver());
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->config.DriverPoolTag, 0x67614D53u);
  EXPECT_EQ(object->config.EvtDriverDeviceAdd, &Vyl3310DeviceAdd);
  EXPECT_EQ(object->cleanup, &Vyl3310EvtCleanup);
  EXPECT_EQ(debug_text(), "");
}

#if PLATFORM_X86
TEST_F(Entry, RegistrationRecordIsByteForByteTheReferenceLayout) {
  driver_entry();
  const std::uint8_t* b = recorder().registration_bytes;
  // Little-endian fields: version 1, size 76, revision 4, then the pool tag 0x67614D53 as 53 4D 61
  // 67. With four-byte pointers, 12 header bytes and 16 slots of 4 make the 76.
  const std::uint8_t header[12] = {1, 0, 76, 0, 4, 0, 0, 0, 0x53, 0x4D, 0x61, 0x67};
  EXPECT_EQ(std::memcmp(b, header, sizeof(header)), 0);
  for (std::size_t offset = 12; offset < 76; offset += 4) {
    std::uint32_t slot;
    std::memcpy(&slot, b + offset, 4);
    // The nine offsets with a callback. Offset 12 is slot 0, so the gap from 28 to 36 is slots 4
    // to 6, 44 to 52 is slots 8 to 10, and 72 is slot 15.
    bool filled = offset == 12 || offset == 16 || offset == 20 || offset == 24 || offset == 40 || offset == 56 ||
                  offset == 60 || offset == 64 || offset == 68;
    EXPECT_EQ(slot != 0, filled) << "offset " << offset;
  }
}
#endif

TEST_F(Entry, FailedDriverCreationNeverReachesTheClassExtension) {
  // The first driver creation fails, so the entry must return that status before it registers
  // anything.
  platform().faults().fail_call(sim::Service::driver_create, 1);
  EXPECT_EQ(driver_entry(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(recorder().registrations, 0);
  EXPECT_EQ(debug_text(), "DriverEntry Error! WdfDriverCreate() failed:0xc000009a\n");
}

TEST_F(Entry, FailedRegistrationIsReturned) {
  recorder().register_result = STATUS_INVALID_PARAMETER;
  EXPECT_EQ(driver_entry(), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(debug_text(), "DriverEntry Error! SENSOR_CLX_RegisterClient() failed:0xc000000d\n");
}

TEST_F(Entry, DeviceAddHandsOverZeroedAttributesAndStoresTheDevice) {
  driver_entry();
  EXPECT_EQ(device_add(), STATUS_SUCCESS);
  const WDF_OBJECT_ATTRIBUTES zero{};
  EXPECT_EQ(std::memcmp(&recorder().attributes_on_entry, &zero, sizeof(zero)), 0) << "zeroed, its size included";
  EXPECT_EQ(recorder().post_value, 3u);
  EXPECT_NE(context().Device, nullptr);
  // The handle in the context and the one given to the post-create call must be the same device.
  EXPECT_EQ(context().Device, recorder().post_device);
}

struct AddFailureCase {
  const char* name;
  int failing_step;  // 0 pre-create, 1 device create, 2 no context, 3 post-create
  NTSTATUS status;
  const char* message;
  int post_creates;
  // The device goes into the context once the context is known and before the post-create call, so
  // of these failures only the last finds it stored.
  bool device_stored;
};

class DeviceAddFailure : public Entry, public ::testing::WithParamInterface<AddFailureCase> {};

TEST_P(DeviceAddFailure, StopsAtTheStepWithItsStatusAndMessage) {
  const AddFailureCase& c = GetParam();
  driver_entry();
  // Drops whatever the driver's entry logged, so the comparison below sees device add alone.
  platform().clear_debug();
  switch (c.failing_step) {
    case 0:
      recorder().pre_result = STATUS_UNSUCCESSFUL;
      break;
    case 1:
      platform().faults().fail_call(sim::Service::device_create, 1);
      break;
    case 2:
      recorder().give_context = false;
      break;
    case 3:
      recorder().post_result = STATUS_UNSUCCESSFUL;
      break;
  }
  EXPECT_EQ(device_add(), c.status);
  EXPECT_EQ(debug_text(), c.message);
  EXPECT_EQ(recorder().post_creates, c.post_creates);
  EXPECT_EQ(context().Device != nullptr, c.device_stored);
  // A device exists from the successful create onwards. The failures before that leave none; those
  // after it leave one live when device add returns, since the callback itself does not delete it.
  EXPECT_EQ(framework().live_objects(sim::ObjectKind::device).size(),
            c.failing_step == 0 || c.failing_step == 1 ? 0u : 1u);
}

// The post-create count tells how far the call went: it stays 0 until the last step, which is
// reached and answers with a failure.
INSTANTIATE_TEST_SUITE_P(
    Steps, DeviceAddFailure,
    ::testing::Values(
        AddFailureCase{"PreCreate", 0, STATUS_UNSUCCESSFUL,
                       "Vyl3310DeviceAdd ERROR! SENSOR_CLX_ProcessAddDevicePreDeviceCreate FAILED 0xc0000001\n", 0,
                       false},
        AddFailureCase{"DeviceCreate", 1, STATUS_INSUFFICIENT_RESOURCES,
                       "Vyl3310DeviceAdd ERROR! WdfDeviceCreate FAILED 0xc000009a\n", 0, false},
        AddFailureCase{"NoClientContext", 2, STATUS_INSUFFICIENT_RESOURCES,
                       "Vyl3310DeviceAdd ERROR! SENSOR_CLX_GetClientContext returned no context 0xc000009a\n", 0,
                       false},
        AddFailureCase{"PostCreate", 3, STATUS_UNSUCCESSFUL,
                       "Vyl3310DeviceAdd ERROR! SENSOR_CLX_ProcessAddDevicePostDeviceCreate FAILED 0xc0000001\n", 1,
                       true}),
    [](const auto& info) { return info.param.name; });

TEST_F(Entry, CleanupUnregistersAndOnlyLogsAFailure) {
  driver_entry();
  recorder().unregister_result = STATUS_UNSUCCESSFUL;
  // The cleanup callback has no return value, so the log line is the one place where the failed
  // unregistration can be seen.
  run([&] { Vyl3310EvtCleanup(framework().driver()); });
  EXPECT_EQ(recorder().unregistrations, 1);
  EXPECT_EQ(debug_text(), "Vyl3310EvtCleanup ERROR! SENSOR_CLX_UnregisterClient FAILED 0xc0000001\n");
}

}  // namespace
