// Finding the I2C connection among the translated resources, building its resource-hub path and opening it.
#include "bus/connection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/bus_fixture.h"

namespace {

// Fields not set here stay zero. The id is given in two 32-bit halves, as the descriptor stores
// it.
CM_PARTIAL_RESOURCE_DESCRIPTOR connection(UCHAR klass, UCHAR type, ULONG low, ULONG high) {
  CM_PARTIAL_RESOURCE_DESCRIPTOR descriptor{};
  descriptor.Type = CmResourceTypeConnection;
  descriptor.u.Connection.Class = klass;
  descriptor.u.Connection.Type = type;
  descriptor.u.Connection.IdLowPart = low;
  descriptor.u.Connection.IdHighPart = high;
  return descriptor;
}

// The high half defaults to zero, so i2c(0x10) stands for the 64-bit id 0x10.
CM_PARTIAL_RESOURCE_DESCRIPTOR i2c(ULONG low, ULONG high = 0) {
  return connection(CM_RESOURCE_CONNECTION_CLASS_SERIAL, CM_RESOURCE_CONNECTION_TYPE_SERIAL_I2C, low, high);
}

CM_PARTIAL_RESOURCE_DESCRIPTOR interrupt() {
  CM_PARTIAL_RESOURCE_DESCRIPTOR descriptor{};
  descriptor.Type = CmResourceTypeInterrupt;
  return descriptor;
}

CM_PARTIAL_RESOURCE_DESCRIPTOR memory() {
  CM_PARTIAL_RESOURCE_DESCRIPTOR descriptor{};
  descriptor.Type = CmResourceTypeMemory;
  return descriptor;
}

// One resource list and what the search must make of it. The id is compared just for successful
// cases, so the 0 in failing ones is a filler. The message is the whole debug output, and an empty
// one means nothing may be printed.
struct FindCase {
  const char* name;
  std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> resources;
  NTSTATUS status;
  ULONGLONG id;
  const char* message;
};

class FindConnection : public testsupport::PlatformTest, public ::testing::WithParamInterface<FindCase> {};

TEST_P(FindConnection, TakesTheOneI2cConnectionAndOnlyWarnsAboutInterrupts) {
  const FindCase& c = GetParam();
  WDFCMRESLIST list = framework().create_resource_list(c.resources);
  // Starts at a value no case expects, so a successful search that does not store the id fails the
  // test.
  ULONGLONG id = 0x5A5A;
  NTSTATUS status = 0;
  run([&] { status = I2CSensorFindConnection(list, &id); });
  EXPECT_EQ(status, c.status);
  // Nothing is claimed about the id after a failure.
  if (NT_SUCCESS(c.status)) {
    EXPECT_EQ(id, c.id);
  }
  // An exact comparison, so a second message would fail too: the cases with no I2C connection or
  // two of them and no interrupt expect the I2C message alone.
  EXPECT_EQ(debug_text(), c.message);
}

const char* kNoI2c = "Vyl3310InitializeDevice ERROR! Unexpected I2C connection count: 0";

// Exactly one I2C connection is required, while a wrong interrupt count still succeeds and prints
// a message. The id joins the halves: i2c(0xAB, 1) gives 0x00000001000000AB, and i2c(7, 9) gives
// 0x0000000900000007. The memory entries around the wanted ones show that position in the list
// does not matter.
INSTANTIATE_TEST_SUITE_P(
    Resources, FindConnection,
    ::testing::Values(FindCase{"OneOfEach", {interrupt(), i2c(0xAB, 1)}, STATUS_SUCCESS, 0x00000001000000ABull, ""},
                      FindCase{"Empty", {}, STATUS_UNSUCCESSFUL, 0, kNoI2c},
                      FindCase{"TwoI2cWhateverTheInterrupts",
                               {i2c(1), i2c(2)},
                               STATUS_UNSUCCESSFUL,
                               0,
                               "Vyl3310InitializeDevice ERROR! Unexpected I2C connection count: 2"},
                      FindCase{"NoInterruptOnlyWarns",
                               {i2c(0x10)},
                               STATUS_SUCCESS,
                               0x10,
                               "Vyl3310InitializeDevice ERROR! Unexpected interrupt connection count: 0"},
                      FindCase{"TwoInterruptsOnlyWarn",
                               {interrupt(), i2c(0x10), interrupt()},
                               STATUS_SUCCESS,
                               0x10,
                               "Vyl3310InitializeDevice ERROR! Unexpected interrupt connection count: 2"},
                      FindCase{"GpioConnectionIsNeither",
                               {interrupt(), connection(CM_RESOURCE_CONNECTION_CLASS_GPIO, 1, 5, 0)},
                               STATUS_UNSUCCESSFUL,
                               0,
                               kNoI2c},
                      FindCase{"SpiConnectionIsNeither",
                               {interrupt(), connection(CM_RESOURCE_CONNECTION_CLASS_SERIAL,
                                                        CM_RESOURCE_CONNECTION_TYPE_SERIAL_SPI, 5, 0)},
                               STATUS_UNSUCCESSFUL,
                               0,
                               kNoI2c},
                      // With the I2C count right, the interrupt count shows what the other connection counted as.
                      FindCase{"GpioConnectionIsNoInterrupt",
                               {i2c(0x10), connection(CM_RESOURCE_CONNECTION_CLASS_GPIO, 1, 5, 0)},
                               STATUS_SUCCESS,
                               0x10,
                               "Vyl3310InitializeDevice ERROR! Unexpected interrupt connection count: 0"},
                      FindCase{"SpiConnectionIsNoInterrupt",
                               {interrupt(), i2c(0x10),
                                connection(CM_RESOURCE_CONNECTION_CLASS_SERIAL, CM_RESOURCE_CONNECTION_TYPE_SERIAL_SPI,
                                           5, 0)},
                               STATUS_SUCCESS,
                               0x10,
                               ""},
                      FindCase{"OtherResourcesAreSkipped",
                               {memory(), interrupt(), memory(), i2c(7, 9)},
                               STATUS_SUCCESS,
                               0x0000000900000007ull,
                               ""}),
    [](const auto& info) { return info.param.name; });

struct PathCase {
  const char* name;
  ULONGLONG id;
  const char16_t* text;
};

class BuildTargetPath : public testsupport::PlatformTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(BuildTargetPath, IsTheResourceHubPrefixAndSixteenLowercaseDigits) {
  const PathCase& c = GetParam();
  // Four characters more than the path may use, so that a write past the stated maximum lands in
  // the array and can be seen.
  WCHAR buffer[kTargetPathBytes / sizeof(WCHAR) + 4];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  // Length starts at 0 and MaximumLength is the limit in bytes without the four spare characters;
  // the function under test must fill in the length.
  UNICODE_STRING path{0, kTargetPathBytes, buffer};
  NTSTATUS status = -1;
  run([&] { status = I2CSensorBuildTargetPath(c.id, &path); });
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(path.Length, 74);
  EXPECT_EQ(path.MaximumLength, kTargetPathBytes);
  // Built from the length, since a UNICODE_STRING need not end in a null character.
  EXPECT_EQ(std::u16string(buffer, path.Length / 2), std::u16string(c.text));
  EXPECT_EQ(buffer[kTargetPathBytes / sizeof(WCHAR)], u'#') << "nothing written past the buffer";
}

// The ids cover letters that must come out in lowercase, leading zeros that must be kept, and the
// largest value, which fills all 16 digits.
INSTANTIATE_TEST_SUITE_P(
    Ids, BuildTargetPath,
    ::testing::Values(PathCase{"Example", 0x00000001000000ABull, u"\\Device\\RESOURCE_HUB\\00000001000000ab"},
                      PathCase{"SmallIdIsZeroPadded", 0x10, u"\\Device\\RESOURCE_HUB\\0000000000000010"},
                      PathCase{"AllOnes", 0xFFFFFFFFFFFFFFFFull, u"\\Device\\RESOURCE_HUB\\ffffffffffffffff"}),
    [](const auto& info) { return info.param.name; });

class OpenConnection : public testsupport::BusTest {};

TEST_F(OpenConnection, CreatedTargetOpensByItsPathAndCarriesTransfers) {
  WDFIOTARGET target = nullptr;
  // Neither starts as a success, because a failed ASSERT inside the lambda leaves just the lambda
  // and the checks after run() still execute.
  NTSTATUS create = -1, open = -1;
  run([&] {
    create = I2CSensorCreateTarget(device_, &target);
    WCHAR buffer[kTargetPathBytes / sizeof(WCHAR)];
    UNICODE_STRING path{0, kTargetPathBytes, buffer};
    // The fixture's own connection id, so the path names something that can be opened.
    ASSERT_EQ(I2CSensorBuildTargetPath(testsupport::kConnectionId, &path), STATUS_SUCCESS);
    open = I2CSensorOpenTarget(target, &path);
  });
  EXPECT_EQ(create, STATUS_SUCCESS);
  EXPECT_EQ(open, STATUS_SUCCESS);
  // Looks behind the handle at the simulated object, whose parent and state the driver's calls do
  // not return.
  sim::FrameworkObject* object = framework().find(target);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->parent, framework().find(device_)->id) << "the target is the device's child";
  EXPECT_EQ(object->target_state, sim::TargetState::open);
}

TEST_F(OpenConnection, UnknownPathFailsToOpenAndKeepsTheCreatedTarget) {
  WDFIOTARGET target = nullptr;
  // Starts as success, so the check below fails if the open is not reached.
  NTSTATUS open = 0;
  run([&] {
    ASSERT_EQ(I2CSensorCreateTarget(device_, &target), STATUS_SUCCESS);
    WCHAR buffer[kTargetPathBytes / sizeof(WCHAR)];
    UNICODE_STRING path{0, kTargetPathBytes, buffer};
    // An id unlike the fixture's: building its path succeeds, and the error comes from opening it.
    ASSERT_EQ(I2CSensorBuildTargetPath(0x1234, &path), STATUS_SUCCESS);
    open = I2CSensorOpenTarget(target, &path);
  });
  EXPECT_EQ(open, STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(debug_text(), "Vyl3310InitializeDevice ERROR! WdfIoTargetOpen failed. 0xc0000034");
  ASSERT_NE(target, nullptr);
  // The failed open neither deletes the target nor changes its state, so the handle is still valid
  // for the caller.
  EXPECT_EQ(framework().find(target)->target_state, sim::TargetState::created);
}

TEST_F(OpenConnection, FailedCreationLeavesNoTargetAndSaysSo) {
  // The call to fail is given by its number counted from the start, so one more than the calls
  // made so far selects the next creation, whatever the set-up has already created.
  platform().faults().fail_call(sim::Service::io_target_create,
                                platform().faults().calls(sim::Service::io_target_create) + 1);
  // A non-null start value shows that the failure really clears the caller's handle; with nullptr
  // the check below would pass even if nothing were written.
  WDFIOTARGET target = reinterpret_cast<WDFIOTARGET>(0x1);
  NTSTATUS status = 0;
  run([&] { status = I2CSensorCreateTarget(device_, &target); });
  EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(target, nullptr);
  EXPECT_EQ(debug_text(), "Vyl3310InitializeDevice ERROR! WdfIoTargetCreate failed 0xc000009a )");
}

}  // namespace
