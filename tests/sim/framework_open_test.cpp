// WdfIoTargetOpen reads the open record as the framework does: it checks the record's size and, for an open by
// name, that there is a name, and passes the rest on; a field other than the driver's connection fixes is named
// in a finding, and the open still goes ahead.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "platform/wdf.h"
#include "sim/framework/framework.h"
#include "tests/support/bus_fixture.h"

namespace {

class TargetOpen : public testsupport::BusTest {
 protected:
  // The record as the driver fills it for its connection.
  WDF_IO_TARGET_OPEN_PARAMS driver_params(UNICODE_STRING& name) {
    name_ = sim::resource_hub_path(testsupport::kConnectionId);
    name.Buffer = name_.data();
    name.Length = static_cast<USHORT>(name_.size() * sizeof(WCHAR));
    name.MaximumLength = name.Length;
    WDF_IO_TARGET_OPEN_PARAMS params{};
    params.Size = sizeof(params);
    params.Type = WdfIoTargetOpenByName;
    params.TargetDeviceName = name;
    params.DesiredAccess = FILE_ALL_ACCESS;
    params.CreateDisposition = FILE_OPEN;
    params.CreateOptions = FILE_NON_DIRECTORY_FILE;
    return params;
  }

  // Opens a new target of the device with the record; the status, and whether it is open (sends reach the bus).
  NTSTATUS open(WDF_IO_TARGET_OPEN_PARAMS& params, bool* opened = nullptr) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    run([&] {
      WDF_OBJECT_ATTRIBUTES attributes;
      WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
      attributes.ParentObject = device_;
      WDFIOTARGET target = nullptr;
      ASSERT_EQ(WdfIoTargetCreate(device_, &attributes, &target), STATUS_SUCCESS);
      status = WdfIoTargetOpen(target, &params);
      if (opened != nullptr) {
        UCHAR bytes[2] = {0x0A, 0x00};
        WDF_MEMORY_DESCRIPTOR input;
        WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&input, bytes, sizeof(bytes));
        *opened = NT_SUCCESS(WdfIoTargetSendWriteSynchronously(target, nullptr, &input, nullptr, nullptr, nullptr));
      }
      WdfObjectDelete(target);
    });
    return status;
  }

  std::u16string name_;
};

TEST_F(TargetOpen, TheDriversRecordOpensWithoutFindings) {
  UNICODE_STRING name;
  WDF_IO_TARGET_OPEN_PARAMS params = driver_params(name);
  bool opened = false;
  EXPECT_EQ(open(params, &opened), STATUS_SUCCESS);
  EXPECT_TRUE(opened);
  EXPECT_TRUE(platform().verifier().clean()) << platform().verifier().report_text();
}

// The framework takes this version's record and 1.11's (without FileInformation and FileName); any other size is
// refused as the framework refuses it.
TEST_F(TargetOpen, TheRecordsSizeIsThisVersionsOr1_11s) {
  struct Case {
    ULONG size;
    NTSTATUS status;
  };
  const Case cases[] = {
      {sizeof(WDF_IO_TARGET_OPEN_PARAMS), STATUS_SUCCESS},
      {offsetof(WDF_IO_TARGET_OPEN_PARAMS, FileInformation), STATUS_SUCCESS},
      {sizeof(WDF_IO_TARGET_OPEN_PARAMS) - 4, STATUS_INFO_LENGTH_MISMATCH},
      {sizeof(WDF_IO_TARGET_OPEN_PARAMS) + 4, STATUS_INFO_LENGTH_MISMATCH},
      {0, STATUS_INFO_LENGTH_MISMATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    UNICODE_STRING name;
    WDF_IO_TARGET_OPEN_PARAMS params = driver_params(name);
    params.Size = c.size;
    EXPECT_EQ(open(params), c.status);
    auto findings = platform().verifier().take("record.open_params");
    EXPECT_EQ(findings.size(), NT_SUCCESS(c.status) ? 0u : 1u) << platform().verifier().report_text();
  }
}

TEST_F(TargetOpen, AnOpenByNameNeedsAName) {
  const struct {
    const char* what;
    bool no_buffer;
    USHORT length;
    USHORT maximum;
  } cases[] = {{"no buffer", true, 8, 8}, {"no length", false, 0, 8}, {"no room", false, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UNICODE_STRING name;
    WDF_IO_TARGET_OPEN_PARAMS params = driver_params(name);
    if (c.no_buffer) params.TargetDeviceName.Buffer = nullptr;
    params.TargetDeviceName.Length = c.length;
    params.TargetDeviceName.MaximumLength = c.maximum;
    EXPECT_EQ(open(params), STATUS_INVALID_PARAMETER);
    auto findings = platform().verifier().take("record.open_params");
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_NE(findings[0].message.find("without a TargetDeviceName"), std::string::npos) << findings[0].message;
  }
}

// What the framework passes on to the file create is the driver's to choose: each value other than the one the
// connection fixes is named, and the target opens all the same.
TEST_F(TargetOpen, AFieldOtherThanTheConnectionFixesIsNamedAndTheOpenGoesAhead) {
  LONGLONG allocation = 0;
  const struct {
    const char* field;
    void (*plant)(WDF_IO_TARGET_OPEN_PARAMS&, LONGLONG*);
  } cases[] = {
      {"DesiredAccess is 0x1", [](WDF_IO_TARGET_OPEN_PARAMS& p, LONGLONG*) { p.DesiredAccess = 1; }},
      {"ShareAccess is 0x1", [](WDF_IO_TARGET_OPEN_PARAMS& p, LONGLONG*) { p.ShareAccess = 1; }},
      {"FileAttributes is 0x80", [](WDF_IO_TARGET_OPEN_PARAMS& p, LONGLONG*) { p.FileAttributes = 0x80; }},
      {"CreateDisposition is 0x3", [](WDF_IO_TARGET_OPEN_PARAMS& p, LONGLONG*) { p.CreateDisposition = 3; }},
      {"CreateOptions is 0x0", [](WDF_IO_TARGET_OPEN_PARAMS& p, LONGLONG*) { p.CreateOptions = 0; }},
      {"EaBufferLength is 0x4", [](WDF_IO_TARGET_OPEN_PARAMS& p, LONGLONG*) { p.EaBufferLength = 4; }},
      {"AllocationSize is 0x1", [](WDF_IO_TARGET_OPEN_PARAMS& p, LONGLONG* a) { p.AllocationSize = a; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    UNICODE_STRING name;
    WDF_IO_TARGET_OPEN_PARAMS params = driver_params(name);
    c.plant(params, &allocation);
    bool opened = false;
    EXPECT_EQ(open(params, &opened), STATUS_SUCCESS);
    EXPECT_TRUE(opened);
    auto findings = platform().verifier().take("record.open_params");
    ASSERT_EQ(findings.size(), 1u) << platform().verifier().report_text();
    EXPECT_NE(findings[0].message.find(std::string("WDF_IO_TARGET_OPEN_PARAMS.") + c.field), std::string::npos)
        << findings[0].message;
  }
}

// The name is the record's own counted string, read from the record: a string the file create would refuse
// (an odd byte count) fails there.
TEST_F(TargetOpen, ANameThatIsNoCountedStringFailsAsTheFileCreateFailsIt) {
  UNICODE_STRING name;
  WDF_IO_TARGET_OPEN_PARAMS params = driver_params(name);
  params.TargetDeviceName.Length -= 1;
  EXPECT_EQ(open(params), STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(platform().verifier().take("record.open_params").size(), 1u);
}

}  // namespace
