// ClxSamples handed to the class extension: the checks of the record, what is collected with each one, and the
// scripted result.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "driver/device_context.h"
#include "platform/wdf.h"
#include "sim/simulation.h"
#include "tests/support/calibration_double.h"

// The image's entry point, the loader stub of platform/image_entry.cpp, as linked into this program.
extern "C" NTSTATUS NTAPI FxDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace {

MAG_SAMPLE good_sample() {
  // Clearing the whole record first makes the reserved and must-be-zero fields zero, so a test
  // that sets one of them has a single deviation. The field values differ from one another, so
  // mixed-up axes would show.
  MAG_SAMPLE sample = {};
  sample.Size = sizeof(MAG_SAMPLE);
  sample.Timestamp = 12345;
  sample.SensorType = 3;
  sample.Field[0] = 1.5f;
  sample.Field[1] = -2.25f;
  sample.Field[2] = 40.0f;
  return sample;
}

bool same_bytes(const MAG_SAMPLE& a, const MAG_SAMPLE& b) {
  // Comparing bytes takes in the reserved fields and any padding, which a comparison field by
  // field could pass over. It tells whether the collected record is the one that was sent, down to
  // the last byte.
  return std::memcmp(&a, &b, sizeof(MAG_SAMPLE)) == 0;
}

// The driver loaded and its device added; samples are handed over directly, from a thread named "worker".
class ClxSamples : public ::testing::Test {
 protected:
  void SetUp() override {
    // The calibration double is reached through a global accessor and outlives a single test, so
    // it is reset before the driver can use it.
    testsupport::calibration() = testsupport::CalibrationDouble{};
    sim::SimulationOptions options;
    options.class_extension.client_context_size = sizeof(DEVICE_CONTEXT);
    sim::SimulationBuild built = sim::Simulation::create(options);
    ASSERT_TRUE(built.simulation) << built.error;
    sim_ = std::move(built.simulation);
    // The order matters: the driver has to be loaded before the add_device step can reach a
    // client, and only after that step is there a device handle to deliver samples for.
    ASSERT_TRUE(sim_->load_static(&FxDriverEntry).ok());
    ASSERT_TRUE(sim_->run_script({sim::Step::after(0, sim::Call::add_device)}).clean());
    device_ = clx().device(0);
    ASSERT_NE(device_, nullptr);
  }
  void TearDown() override {
    // A setup that failed to create the simulation leaves nothing to take down, and TearDown runs
    // even then.
    if (!sim_) return;
    if (sim_->loader().loaded()) {
      EXPECT_EQ(sim_->unload(), STATUS_SUCCESS);
    }
    // This comes after the unload, so that what the driver left behind can be reported, and before
    // the clean check, so that such findings count. A test that expects a finding must take it, or
    // it fails here.
    sim_->check_teardown();
    EXPECT_TRUE(sim_->platform().verifier().clean()) << sim_->platform().verifier().report_text();
  }

  sim::ClassExtension& clx() { return sim_->class_extension(); }
  sim::Verifier& verifier() { return sim_->platform().verifier(); }

  NTSTATUS deliver(MAG_SAMPLE* sample, WDFDEVICE device = nullptr, sim::Ticks at = 0) {
    NTSTATUS status = -1;
    sim_->platform().scheduler().run("worker", [&] {
      if (at > 0) {
        LARGE_INTEGER delay;
        // The argument is a time on the simulated clock, but a negative delay is relative in units
        // of 100 ns, so the current time is subtracted first. For 250 ms asked at time 0 the delay
        // is -2500000.
        delay.QuadPart = -(at - sim_->platform().now());
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
      }
      // Without a device argument the sample goes to the fixture's device; the bad-handle tests
      // pass their own. The call goes through the function table of the class extension.
      status = sim::ClassExtension::functions().SampleReady(device != nullptr ? device : device_, sample);
    });
    return status;
  }

  std::unique_ptr<sim::Simulation> sim_;
  WDFDEVICE device_ = nullptr;
};

TEST_F(ClxSamples, EachIsCollectedWithItsTimeDeviceThreadAndACopyOfTheRecord) {
  MAG_SAMPLE sample = good_sample();
  EXPECT_EQ(deliver(&sample, nullptr, sim::milliseconds(250)), STATUS_SUCCESS);
  // The copy is made before the caller's record is changed below. If the class extension had kept
  // a pointer instead of the content, the collected Field[0] would read 99 and the last comparison
  // would fail.
  const MAG_SAMPLE sent = sample;
  sample.Field[0] = 99.0f;  // the caller's record is its own again once the call returned
  auto samples = clx().samples();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].time, sim::milliseconds(250));
  EXPECT_EQ(samples[0].device, 0u);
  EXPECT_EQ(samples[0].handle, device_);
  EXPECT_EQ(samples[0].thread, "worker");
  EXPECT_TRUE(samples[0].accepted);
  EXPECT_EQ(samples[0].returned, STATUS_SUCCESS);
  EXPECT_TRUE(same_bytes(samples[0].record, sent));
}

struct BadSample {
  const char* name;
  std::function<void(MAG_SAMPLE&)> spoil;
  const char* field;
};

class ClxMalformedSample : public ClxSamples, public ::testing::WithParamInterface<BadSample> {};

TEST_P(ClxMalformedSample, IsAFindingNamingTheFieldAndIsCollectedAsRefused) {
  MAG_SAMPLE sample = good_sample();
  GetParam().spoil(sample);
  EXPECT_EQ(deliver(&sample), STATUS_INVALID_PARAMETER);
  auto findings = verifier().take("record.mag_sample");
  ASSERT_EQ(findings.size(), 1u) << verifier().report_text();
  EXPECT_NE(findings[0].message.find(GetParam().field), std::string::npos) << findings[0].message;
  auto samples = clx().samples();
  // A refused sample is still collected, with accepted false and the status the caller got, so a
  // test can look at just what the client sent.
  ASSERT_EQ(samples.size(), 1u) << "nothing is lost";
  EXPECT_FALSE(samples[0].accepted);
  EXPECT_EQ(samples[0].returned, STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(same_bytes(samples[0].record, sample));
}

// The record has 56 bytes, of which the last 8 are reserved, so a Size of 48 is that of a record
// without them. The two trailing-byte cases set the first and the last of the eight, so a check
// that stops short or starts late is noticed, and the dump must list them in memory order.
INSTANTIATE_TEST_SUITE_P(
    Records, ClxMalformedSample,
    ::testing::Values(
        BadSample{"SizeZero", [](auto& s) { s.Size = 0; }, "MAG_SAMPLE.Size is 0, expected 56"},
        BadSample{"SizeWithoutTheTrailingBytes", [](auto& s) { s.Size = 48; }, "MAG_SAMPLE.Size is 48, expected 56"},
        BadSample{"SensorTypeOfAnotherSensor", [](auto& s) { s.SensorType = 1; },
                  "MAG_SAMPLE.SensorType is 1, expected 3"},
        BadSample{"ZeroAtOffset20", [](auto& s) { s.Zero = 0x80000000; }, "MAG_SAMPLE.Zero (offset 20) is 0x80000000"},
        BadSample{"FirstTrailingByte", [](auto& s) { s.Reserved2[0] = 0xFF; },
                  "MAG_SAMPLE.Reserved2 (the last 8 bytes) holds ff 00 00 00 00 00 00 00"},
        BadSample{"LastTrailingByte", [](auto& s) { s.Reserved2[7] = 0x01; },
                  "MAG_SAMPLE.Reserved2 (the last 8 bytes) holds 00 00 00 00 00 00 00 01"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ClxSamples, TheFieldsAtTheFixedOffsetsAreTheOnesChecked) {
  MAG_SAMPLE sample = good_sample();
  // Writing by byte offset checks the layout itself, not the member names. Offset 4 lies in the
  // reserved bytes and gives only the note; offset 20 and the last byte, 55, give one finding
  // each, in that order.
  unsigned char* bytes = reinterpret_cast<unsigned char*>(&sample);
  bytes[4] = 0x10;
  bytes[20] = 0x20;
  bytes[sizeof(MAG_SAMPLE) - 1] = 0x30;
  EXPECT_EQ(deliver(&sample), STATUS_INVALID_PARAMETER);
  auto findings = verifier().take("record.mag_sample");
  ASSERT_EQ(findings.size(), 2u) << verifier().report_text();
  EXPECT_NE(findings[0].message.find("offset 20"), std::string::npos);
  EXPECT_NE(findings[1].message.find("Reserved2"), std::string::npos);
  EXPECT_EQ(verifier().take("sample.reserved_bytes").size(), 1u);
}

// The four bytes at offset 4 belong to nobody: whatever they hold, the sample is taken, with a note.
TEST_F(ClxSamples, AnythingInTheReservedBytesIsANoteAndTheSampleIsTaken) {
  // A single bit and all bits set stand for the two ends of what the field can hold.
  for (ULONG reserved : {0x1u, 0xFFFFFFFFu}) {
    MAG_SAMPLE sample = good_sample();
    sample.Reserved = reserved;
    EXPECT_EQ(deliver(&sample), STATUS_SUCCESS) << std::hex << reserved;
    auto notes = verifier().take("sample.reserved_bytes");
    ASSERT_EQ(notes.size(), 1u) << verifier().report_text();
    EXPECT_EQ(notes[0].severity, sim::Severity::note);
    EXPECT_TRUE(verifier().clean()) << verifier().report_text();
  }
  auto samples = clx().samples();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_TRUE(samples[0].accepted && samples[1].accepted);
}

TEST_F(ClxSamples, AScriptedResultIsReturnedAfterTheSampleWasCollected) {
  // The 2 picks the second delivery only, so the first and third succeed. That sample has accepted
  // true and a failing status together: accepted speaks of the record check, returned of what the
  // caller was told.
  sim_->platform().faults().fail_call(sim::Service::sample_ready, 2, STATUS_DEVICE_NOT_READY);
  MAG_SAMPLE sample = good_sample();
  EXPECT_EQ(deliver(&sample), STATUS_SUCCESS);
  EXPECT_EQ(deliver(&sample), STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(deliver(&sample), STATUS_SUCCESS);
  auto samples = clx().samples();
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[1].returned, STATUS_DEVICE_NOT_READY);
  EXPECT_TRUE(samples[1].accepted);
}

TEST_F(ClxSamples, WithoutARecordIsAFindingAndNothingIsCollected) {
  EXPECT_EQ(deliver(nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(verifier().take("record.mag_sample").size(), 1u);
  // Unlike a malformed record, a null one has no content to copy, so there is no entry at all.
  EXPECT_TRUE(clx().samples().empty());
}

TEST_F(ClxSamples, ForADeviceTheClassExtensionDoesNotKnowIsAFinding) {
  MAG_SAMPLE sample = good_sample();
  EXPECT_EQ(deliver(&sample, reinterpret_cast<WDFDEVICE>(0x4440)), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(verifier().take("class_extension.unknown_device").size(), 1u);
  // The same handle value was good until this step, so the second refusal shows that the device is
  // looked up at each delivery. Each take yields one finding, since the first take already removed
  // the earlier one.
  ASSERT_TRUE(sim_->run_script({sim::Step::after(0, sim::Call::remove_device)}).clean());
  EXPECT_EQ(deliver(&sample, device_), STATUS_INVALID_PARAMETER) << "a removed device is gone";
  EXPECT_EQ(verifier().take("class_extension.unknown_device").size(), 1u);
  EXPECT_TRUE(clx().samples().empty());
}

// Once the client made its device lock (a wait lock made while it initialized the device), samples of that device
// are expected with the lock held by the delivering thread: delivery is ordered against power and acquisition by
// it.
class ClxSampleLock : public ClxSamples {
 protected:
  void SetUp() override {
    ClxSamples::SetUp();
    // A fatal failure in the base setup only returns from that function, so without this check the
    // lines below would go on with no simulation or device.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(sim_->run_script({sim::Step::after(0, sim::Call::initialize_device)}).clean())
        << verifier().report_text();
    // The lock is the one the driver made itself and is read from its context. It can be fetched
    // only after initialize_device, which is why that step comes first.
    lock_ = static_cast<DEVICE_CONTEXT*>(clx().client_context(0))->Lock;
    ASSERT_NE(lock_, nullptr);
  }
  void TearDown() override {
    if (sim_) {
      // The device has to be uninitialized before the base class unloads the driver and checks
      // what is left.
      EXPECT_TRUE(sim_->run_script({sim::Step::after(0, sim::Call::uninitialize_device)}).clean());
    }
    ClxSamples::TearDown();
  }
  // Delivers a sample from a thread named "worker", holding the device lock or not.
  NTSTATUS deliver_holding(bool hold) {
    MAG_SAMPLE sample = good_sample();
    NTSTATUS status = -1;
    sim_->platform().scheduler().run("worker", [&] {
      // The lock is taken on the worker thread itself, since what counts is which thread owns it,
      // not just that it is held.
      if (hold) WdfWaitLockAcquire(lock_, nullptr);
      status = sim::ClassExtension::functions().SampleReady(device_, &sample);
      if (hold) WdfWaitLockRelease(lock_);
    });
    return status;
  }
  WDFWAITLOCK lock_ = nullptr;
};

TEST_F(ClxSampleLock, HeldByTheDeliveringThreadIsClean) {
  EXPECT_EQ(deliver_holding(true), STATUS_SUCCESS);
  EXPECT_TRUE(verifier().clean()) << verifier().report_text();
  EXPECT_EQ(clx().samples().size(), 1u);
}

TEST_F(ClxSampleLock, NotHeldIsAFindingAtTheDeliverySite) {
  EXPECT_EQ(deliver_holding(false), STATUS_SUCCESS) << "the sample itself is taken";
  auto findings = verifier().take("class_extension.sample_without_device_lock");
  ASSERT_EQ(findings.size(), 1u) << verifier().report_text();
  EXPECT_NE(findings[0].message.find("device 0"), std::string::npos) << findings[0].message;
  EXPECT_NE(findings[0].message.find("lifecycle.cpp"), std::string::npos) << "where the lock was made";
  // The finding names two places: its message says where the lock was made, in the driver, and its
  // site is the call in this file that delivered the sample.
  EXPECT_NE(findings[0].site.file.find("clx_sample_test.cpp"), std::string::npos) << findings[0].site.to_string();
}

// Held, but by another thread: the delivering thread is the one that must hold it.
TEST_F(ClxSampleLock, HeldByAnotherThreadIsAFinding) {
  sim::Waitable delivered{"sample delivered", false, false};
  MAG_SAMPLE sample = good_sample();
  sim_->platform().scheduler().run("holder", [&] {
    WdfWaitLockAcquire(lock_, nullptr);
    {
      auto lock = sim_->platform().scheduler().lock();
      // The worker is started while the holder already owns the device lock, so the delivery
      // cannot happen before the lock is taken.
      sim_->platform().scheduler().spawn(
          lock, "worker",
          [&] {
            sim::ClassExtension::functions().SampleReady(device_, &sample);
            auto inner = sim_->platform().scheduler().lock();
            sim_->platform().scheduler().signal(inner, delivered);
          },
          false);
      sim::Waitable* objects[] = {&delivered};
      // The holder waits until the worker has signalled, and gives the lock back only afterwards,
      // so the lock is held by the wrong thread for the whole delivery. Releasing it earlier would
      // turn this into the case where nobody holds it.
      sim_->platform().scheduler().wait(lock, objects, std::nullopt, "the delivery");
    }
    WdfWaitLockRelease(lock_);
  });
  auto findings = verifier().take("class_extension.sample_without_device_lock");
  ASSERT_EQ(findings.size(), 1u) << verifier().report_text();
  EXPECT_NE(findings[0].message.find("by another thread"), std::string::npos) << findings[0].message;
}

}  // namespace
