// Registering with the class extension: the checks of the registration record, field by field, a refused
// registration, and unregistering.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "chip/hardware_init.h"
#include "driver/device_context.h"
#include "driver/lifecycle.h"
#include "driver/power.h"
#include "sim/clx/class_extension.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/registration.h"

namespace {

// The record a well-behaved client hands over: the driver's own callbacks in their slots.
CLIENT_REGISTRATION good_record() {
  // The record is returned by value, so a test may spoil its own copy without touching what the
  // next call returns.
  CLIENT_REGISTRATION record = testsupport::driver_registration();
  return record;
}

class ClxRegistration : public testsupport::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    run([&] { ASSERT_EQ(driver().create_driver(&driver_), STATUS_SUCCESS); });
  }

  // Taking the record by value means the class extension sees the address of a parameter that is
  // gone after the call, so a registration that stays valid cannot lean on the caller's record.
  NTSTATUS register_client(CLIENT_REGISTRATION record) { return register_with(driver_, &record); }
  NTSTATUS register_with(WDFDRIVER driver, PCLIENT_REGISTRATION record) {
    // The start value is none of the statuses the tests expect, so a call that never happened
    // cannot pass for one that returned.
    NTSTATUS status = -1;
    // The parameter hides the fixture's own driver() method, so the method is reached through
    // this.
    run([&] { status = SENSOR_CLX_RegisterClient(driver, record, this->driver().registry_path()); });
    return status;
  }
  NTSTATUS unregister(WDFDRIVER driver) {
    NTSTATUS status = -1;
    run([&] { status = SENSOR_CLX_UnregisterClient(driver); });
    return status;
  }

  // The base class is built before this member, so platform() is ready when the class extension
  // takes it. The context size is the one the driver's own device context needs.
  sim::ClassExtension clx_{platform(), {.client_context_size = sizeof(DEVICE_CONTEXT)}};
  WDFDRIVER driver_ = nullptr;
};

TEST_F(ClxRegistration, AcceptsTheRecordAClientShouldSend) {
  EXPECT_EQ(register_client(good_record()), STATUS_SUCCESS);
  EXPECT_TRUE(clx_.registered());
  EXPECT_EQ(clx_.client_driver(), driver_);
  // Length counts bytes, not characters, so it is divided by the size of a WCHAR. Building the
  // string from a pointer and a count also avoids relying on a terminating null.
  EXPECT_EQ(clx_.client_registry_path(),
            std::u16string(driver().registry_path()->Buffer, driver().registry_path()->Length / sizeof(WCHAR)));
  EXPECT_EQ(clx_.registrations(), 1u);
  EXPECT_EQ(unregister(driver_), STATUS_SUCCESS);
  EXPECT_FALSE(clx_.registered());
  EXPECT_EQ(clx_.unregistrations(), 1u);
}

// A case starts from a good record and spoils one thing, so the one finding can come only from
// that field. The text in field is searched for inside the message and need not be all of it.
struct Malformed {
  std::string name;
  std::function<void(CLIENT_REGISTRATION&)> spoil;
  std::string field;  // what the finding must name
};

// The callback slots are pointer-sized and lie one after another from EvtInitializeDevice, so slot
// 2 starts two pointer sizes behind it. Copying the bytes allows any slot to be set by number,
// whatever the type of its member, and a null value empties it.
void set_slot(CLIENT_REGISTRATION& record, std::size_t slot, const void* value) {
  std::memcpy(reinterpret_cast<unsigned char*>(&record) + offsetof(CLIENT_REGISTRATION, EvtInitializeDevice) +
                  slot * sizeof(PVOID),
              &value, sizeof(value));
}

std::vector<Malformed> malformed_records() {
  std::vector<Malformed> cases = {
      {"SizeOfAShorterRecord", [](auto& r) { r.Size = sizeof(CLIENT_REGISTRATION) - sizeof(PVOID); },
       fmt::format("CLIENT_REGISTRATION.Size is {}, expected {}", sizeof(CLIENT_REGISTRATION) - sizeof(PVOID),
                   sizeof(CLIENT_REGISTRATION))},
      {"SizeZero", [](auto& r) { r.Size = 0; }, "CLIENT_REGISTRATION.Size is 0"},
      {"VersionTwo", [](auto& r) { r.Version = 2; }, "CLIENT_REGISTRATION.Version is 2, expected 1"},
      {"VersionZero", [](auto& r) { r.Version = 0; }, "CLIENT_REGISTRATION.Version is 0, expected 1"},
      {"RevisionThree", [](auto& r) { r.Revision = 3; }, "CLIENT_REGISTRATION.Revision is 3, expected 4"},
      {"PoolTagOfAnotherDriver", [](auto& r) { r.DriverPoolTag = 0x784C5455; },
       "CLIENT_REGISTRATION.DriverPoolTag is 0x784c5455, expected 0x67614d53"},
  };
  // These nine slots must be filled. The number is listed beside the name because the finding has
  // to give both, which also ties each name to its position in the record.
  const std::vector<std::pair<std::size_t, const char*>> required = {
      {0, "EvtInitializeDevice"},       {1, "EvtUnInitializeDevice"}, {2, "EvtInitializeHardware"},
      {3, "EvtQueryDeviceInformation"}, {7, "EvtGetSensorTiming"},    {11, "EvtStartAcquisition"},
      {12, "EvtStopAcquisition"},       {13, "EvtPowerEnable"},       {14, "EvtInterruptEnable"},
  };
  for (const auto& [slot, name] : required) {
    // The lambda is kept in the case and runs long after this loop, so it holds its own copy of
    // the slot number. The explicit initializer is needed where the language does not let a
    // structured binding be captured by its plain name.
    cases.push_back({std::string("Without") + name, [slot = slot](auto& r) { set_slot(r, slot, nullptr); },
                     fmt::format("CLIENT_REGISTRATION.{} (slot {}) is empty", name, slot)});
  }
  // The other seven of the sixteen slots must be empty. The power callback serves here only as an
  // address that is not null.
  for (std::size_t slot : {4, 5, 6, 8, 9, 10, 15}) {
    cases.push_back({fmt::format("Slot{}Filled", slot),
                     [slot](auto& r) { set_slot(r, slot, reinterpret_cast<const void*>(&Vyl3310PowerEnable)); },
                     fmt::format("CLIENT_REGISTRATION.Slot{} holds", slot)});
  }
  return cases;
}

class ClxMalformedRegistration : public ClxRegistration, public ::testing::WithParamInterface<Malformed> {};

TEST_P(ClxMalformedRegistration, IsOneFindingNamingTheFieldAndIsRefused) {
  CLIENT_REGISTRATION record = good_record();
  GetParam().spoil(record);
  EXPECT_EQ(register_client(record), STATUS_INVALID_PARAMETER);
  auto findings = platform().verifier().take("record.client_registration");
  // Exactly one finding is wanted: a second one would mean that the spoiled field upset the check
  // of another.
  ASSERT_EQ(findings.size(), 1u) << platform().verifier().report_text();
  EXPECT_NE(findings[0].message.find(GetParam().field), std::string::npos) << findings[0].message;
  EXPECT_FALSE(clx_.registered());
  EXPECT_EQ(clx_.registrations(), 0u);
  EXPECT_EQ(register_client(good_record()), STATUS_SUCCESS) << "the refused record left nothing in the way";
}

INSTANTIATE_TEST_SUITE_P(Records, ClxMalformedRegistration, ::testing::ValuesIn(malformed_records()),
                         [](const auto& info) { return info.param.name; });

TEST_F(ClxRegistration, AWrongSizeIsTheOnlyFindingSinceTheRestIsNotRead) {
  CLIENT_REGISTRATION record = good_record();
  // Version and the power callback are wrong as well, yet one finding is expected: with a wrong
  // Size there is no telling which fields the record really has, so the check ends there.
  record.Size = 12;
  record.Version = 7;
  record.EvtPowerEnable = nullptr;
  EXPECT_EQ(register_client(record), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(platform().verifier().take("record.client_registration").size(), 1u);
}

TEST_F(ClxRegistration, EveryBadFieldOfAWholeRecordIsItsOwnFinding) {
  CLIENT_REGISTRATION record = good_record();
  record.Version = 2;
  record.Revision = 5;
  record.EvtStopAcquisition = nullptr;
  EXPECT_EQ(register_client(record), STATUS_INVALID_PARAMETER);
  // The Size is right, so the check goes on past the first mistake: one finding each for the
  // version, the revision and the empty stop slot.
  EXPECT_EQ(platform().verifier().take("record.client_registration").size(), 3u);
}

TEST_F(ClxRegistration, WithoutARecordIsRefused) {
  EXPECT_EQ(register_with(driver_, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(platform().verifier().take("record.client_registration").size(), 1u);
  EXPECT_FALSE(clx_.registered());
}

TEST_F(ClxRegistration, ForAHandleThatIsNoDriverIsRefused) {
  CLIENT_REGISTRATION record = good_record();
  // The handle is a made-up value, and the record is good, so the refusal can be due only to the
  // handle.
  EXPECT_EQ(register_with(reinterpret_cast<WDFDRIVER>(0x5550), &record), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(platform().verifier().take("handle.invalid").size(), 1u);
  EXPECT_FALSE(clx_.registered());
}

TEST_F(ClxRegistration, ASecondRegistrationIsRefusedAndTheFirstStays) {
  ASSERT_EQ(register_client(good_record()), STATUS_SUCCESS);
  // The second record is as good as the first, so what is refused is the state and not the record.
  // The count staying at 1 shows that the refused call was not counted.
  EXPECT_EQ(register_client(good_record()), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(platform().verifier().take("class_extension.registered_twice").size(), 1u);
  EXPECT_TRUE(clx_.registered());
  EXPECT_EQ(clx_.registrations(), 1u);
}

struct ScriptedRefusal {
  const char* name;
  NTSTATUS injected;  // 0: the service's default failure
  NTSTATUS returned;
};

class ClxRefusedRegistration : public ClxRegistration, public ::testing::WithParamInterface<ScriptedRefusal> {};

TEST_P(ClxRefusedRegistration, ReturnsTheScriptedStatusWithoutAFinding) {
  // The 1 picks the first registration call from here on, so the second one below goes through.
  // The record is good, which leaves the script as the only reason for the refusal.
  platform().faults().fail_call(sim::Service::client_register, 1, GetParam().injected);
  EXPECT_EQ(register_client(good_record()), GetParam().returned);
  EXPECT_FALSE(clx_.registered());
  EXPECT_EQ(register_client(good_record()), STATUS_SUCCESS) << "only the first call was scripted to fail";
}

// An injected 0 is also the value of STATUS_SUCCESS, so it cannot ask for a particular failure. It
// selects the default instead, which the first case expects to be STATUS_UNSUCCESSFUL.
INSTANTIATE_TEST_SUITE_P(Faults, ClxRefusedRegistration,
                         ::testing::Values(ScriptedRefusal{"DefaultFailure", 0, STATUS_UNSUCCESSFUL},
                                           ScriptedRefusal{"ChosenStatus", STATUS_INSUFFICIENT_RESOURCES,
                                                           STATUS_INSUFFICIENT_RESOURCES}),
                         [](const auto& info) { return info.param.name; });

struct BadUnregistration {
  const char* name;
  bool registered_first;
  bool other_handle;
  const char* rule;
  NTSTATUS status;
};

class ClxUnregistration : public ClxRegistration, public ::testing::WithParamInterface<BadUnregistration> {};

TEST_P(ClxUnregistration, MustNameTheRegisteredDriver) {
  const BadUnregistration& c = GetParam();
  if (c.registered_first) {
    ASSERT_EQ(register_client(good_record()), STATUS_SUCCESS);
  }
  // The other handle is a made-up value that differs from the registered driver, so that case
  // tests the comparison with the registered handle, while the first case passes the real driver
  // with nothing registered.
  EXPECT_EQ(unregister(c.other_handle ? reinterpret_cast<WDFDRIVER>(0x7770) : driver_), c.status);
  EXPECT_EQ(platform().verifier().take(c.rule).size(), 1u) << platform().verifier().report_text();
  // Comparing with registered_first covers both cases in one line: false stays false, and a
  // mismatched handle leaves a true registration in place.
  EXPECT_EQ(clx_.registered(), c.registered_first) << "a registration stays until its own driver ends it";
  EXPECT_EQ(clx_.unregistrations(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClxUnregistration,
    ::testing::Values(BadUnregistration{"WithNothingRegistered", false, false, "class_extension.not_registered",
                                        STATUS_INVALID_DEVICE_STATE},
                      BadUnregistration{"OfAnotherDriver", true, true, "class_extension.unregister_mismatch",
                                        STATUS_INVALID_PARAMETER}),
    [](const auto& info) { return info.param.name; });

}  // namespace
