// The script runner driving a client through the class extension: order and exact timing, expected statuses, the
// records the class extension checks, the rules it enforces after callbacks, and scripts the runner refuses. The
// client is a stand-in whose callbacks record their calls and behave as each test says.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driver/device_context.h"
#include "sim/board/board.h"
#include "sim/clx/class_extension.h"
#include "sim/clx/script_runner.h"
#include "tests/support/platform_fixture.h"

namespace {

// One callback call as the stand-in saw it.
struct Seen {
  std::string name;
  ULONG argument = 0;
  sim::Ticks time = 0;

  friend bool operator==(const Seen&, const Seen&) = default;
  // Gives a failed comparison a readable form: a power on at 18 ms prints as
  // EvtPowerEnable(1)@180000, as a millisecond has 10000 ticks.
  friend std::ostream& operator<<(std::ostream& os, const Seen& call) {
    return os << call.name << "(" << call.argument << ")@" << call.time;
  }
};

// What the stand-in keeps in the client context the class extension provides.
struct StandInContext {
  // The slot is kept per device because a callback gets only the device handle; slot_of reads it
  // back to find the device's thread and event.
  std::size_t slot;
};

// Writes a record the class extension accepts. The record cases call it first and then spoil one
// field, so the rest stays right.
void write_information(PDEVICE_INFORMATION information) {
  *information = DEVICE_INFORMATION{1, sizeof(DEVICE_INFORMATION), 3, sizeof(MAG_SAMPLE), 0, 2, 0};
}
void write_timing(PSENSOR_TIMING timing) {
  *timing = SENSOR_TIMING{0, 0, 10};
}

// What the stand-in client does, and what it saw.
struct Client {
  std::vector<Seen> calls;
  std::size_t next_slot = 0;                    // the slot of the next device added
  std::map<std::string, NTSTATUS> results;      // by callback; none: success
  std::map<std::string, sim::Ticks> durations;  // how long a callback takes
  std::function<void(PDEVICE_INFORMATION)> information = write_information;
  std::function<void(PSENSOR_TIMING)> timing = write_timing;
  // When false, the power callback leaves its out value untouched, so the class extension finds
  // what it had put there before the call.
  bool clear_power_out = true;
  // Makes the start callback return with the lock held; the stop callback gives it back.
  bool hold_lock_after_start = false;
  bool start_thread = false;  // EvtInitializeDevice starts a system thread
  bool stop_thread = true;    // EvtUnInitializeDevice ends it
  ULONG raw_count = 0;
  ULONG translated_count = 0;
  // The handles are kept past the callback on purpose, so that a test can ask whether the lists
  // behind them were deleted.
  WDFCMRESLIST lists[2] = {};
  WDFWAITLOCK lock = nullptr;
  // Events and thread handles are indexed by slot. Two entries are enough because the fixture's
  // board has sites for slots 0 and 1 only.
  KEVENT thread_exit[2];
  HANDLE thread[2] = {};
};

// The callbacks are plain functions with no argument for test data, so what they do and see is
// kept in one shared object. SetUp assigns a fresh one, or calls and settings would carry over
// from the test before.
Client& client() {
  static Client instance;
  return instance;
}

NTSTATUS called(const char* name, ULONG argument = 0) {
  Client& c = client();
  // The time is taken before the scripted delay, so it is the moment the callback was entered. The
  // end of the step, which the runner records, includes the delay.
  c.calls.push_back({name, argument, static_cast<sim::Ticks>(KeQueryInterruptTime())});
  if (auto duration = c.durations.find(name); duration != c.durations.end()) {
    LARGE_INTEGER delay;
    delay.QuadPart = -duration->second;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
  }
  // The result is looked up by callback name, so it applies to each call of that callback and on
  // both devices. A name that is not in the map succeeds.
  auto result = c.results.find(name);
  return result != c.results.end() ? result->second : STATUS_SUCCESS;
}

std::size_t slot_of(WDFDEVICE device) {
  return reinterpret_cast<StandInContext*>(SENSOR_CLX_GetClientContext(device))->slot;
}

VOID NTAPI thread_body(PVOID event) {
  // The thread does nothing but wait for the event it was given, and ends by returning once that
  // is set. It lives as long as the test wants it to.
  KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
}

NTSTATUS NTAPI device_add(WDFDRIVER driver, PWDFDEVICE_INIT init) {
  NTSTATUS status = called("EvtDriverDeviceAdd");
  if (!NT_SUCCESS(status)) return status;
  WDF_OBJECT_ATTRIBUTES attributes = {};
  // This has to come before WdfDeviceCreate, because the attributes it prepares are passed to the
  // creation, and the client context read further down comes from the created device.
  status = SENSOR_CLX_ProcessAddDevicePreDeviceCreate(driver, init, &attributes);
  WDFDEVICE device = nullptr;
  if (NT_SUCCESS(status)) status = WdfDeviceCreate(&init, &attributes, &device);
  if (!NT_SUCCESS(status)) return status;
  // Slots are numbered by the order of the adds and not taken from the script, so a test that uses
  // both devices must add device 0 before device 1.
  reinterpret_cast<StandInContext*>(SENSOR_CLX_GetClientContext(device))->slot = client().next_slot++;
  return SENSOR_CLX_ProcessAddDevicePostDeviceCreate(driver, device, 3);
}

NTSTATUS NTAPI initialize_device(WDFDEVICE device, PDEVICE_CONTEXT, WDFCMRESLIST raw, WDFCMRESLIST translated) {
  Client& c = client();
  c.raw_count = WdfCmResourceListGetCount(raw);
  c.translated_count = WdfCmResourceListGetCount(translated);
  c.lists[0] = raw;
  c.lists[1] = translated;
  // The lock is made by the first initialization and then shared by both devices; a later
  // initialization finds it and leaves it alone. TearDown deletes it.
  if (c.lock == nullptr && !NT_SUCCESS(WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &c.lock)))
    return STATUS_UNSUCCESSFUL;
  if (c.start_thread) {
    std::size_t slot = slot_of(device);
    // The event must be ready and unset before the thread starts, since the thread waits on it at
    // once. It lives in the shared client object, which outlasts the callback.
    KeInitializeEvent(&c.thread_exit[slot], SynchronizationEvent, FALSE);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    PsCreateSystemThread(&c.thread[slot], THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, thread_body,
                         &c.thread_exit[slot]);
  }
  return called("EvtInitializeDevice");
}

NTSTATUS NTAPI uninitialize_device(WDFDEVICE device, PDEVICE_CONTEXT) {
  Client& c = client();
  std::size_t slot = slot_of(device);
  if (c.start_thread && c.stop_thread && c.thread[slot] != nullptr) {
    // The order is signal, wait, close: the wait returns only when the thread has ended, and it
    // needs the handle still open. Clearing the handle afterwards keeps a second uninitialize from
    // touching it again.
    KeSetEvent(&c.thread_exit[slot], 0, FALSE);
    ZwWaitForSingleObject(c.thread[slot], FALSE, nullptr);
    ZwClose(c.thread[slot]);
    c.thread[slot] = nullptr;
  }
  return called("EvtUnInitializeDevice");
}

NTSTATUS NTAPI initialize_hardware(PDEVICE_CONTEXT) {
  return called("EvtInitializeHardware");
}
NTSTATUS NTAPI query_device_information(PDEVICE_CONTEXT, PDEVICE_INFORMATION information) {
  // The record is written before the call is logged, so it is filled in even when the script gives
  // this callback a delay or a failing status.
  client().information(information);
  return called("EvtQueryDeviceInformation");
}
NTSTATUS NTAPI get_sensor_timing(PDEVICE_CONTEXT, PSENSOR_TIMING timing) {
  client().timing(timing);
  return called("EvtGetSensorTiming");
}
NTSTATUS NTAPI start_acquisition(PDEVICE_CONTEXT, ULONG interval_us) {
  // Acquired in this function and not in a helper, because the finding about a lock still held is
  // expected to name start_acquisition as its site.
  if (client().hold_lock_after_start) WdfWaitLockAcquire(client().lock, nullptr);
  return called("EvtStartAcquisition", interval_us);
}
NTSTATUS NTAPI stop_acquisition(PDEVICE_CONTEXT) {
  if (client().hold_lock_after_start) WdfWaitLockRelease(client().lock);
  return called("EvtStopAcquisition");
}
NTSTATUS NTAPI power_enable(PDEVICE_CONTEXT, BOOLEAN enable, PULONG out) {
  // The out value is a pointer to the class extension's own variable, and 0 is what it expects to
  // find there after the call.
  if (client().clear_power_out) *out = 0;
  return called("EvtPowerEnable", enable);
}
NTSTATUS NTAPI interrupt_enable(PDEVICE_CONTEXT, ULONG value) {
  return called("EvtInterruptEnable", value);
}

using sim::Step;
using Kind = sim::Call;

class ClxScript : public testsupport::PlatformTest {
 protected:
  explicit ClxScript(sim::PlatformOptions options = {}) : PlatformTest(options) {}

  void SetUp() override {
    // Comes first, so that callbacks made during the test meet default settings and an empty call
    // list.
    client() = Client{};
    PlatformTest::SetUp();
    // The board of these tests has two sites, with different resources by slot: 0x100 for device 0
    // and 0x101 for device 1. Slot 2 and above yield no site, which the runner reports as a device
    // the board lacks.
    runner_.set_sites([](std::size_t slot) -> std::optional<sim::DeviceSite> {
      if (slot >= 2) return std::nullopt;
      return sim::DeviceSite{{sim::interrupt_descriptor()}, sim::standard_resources(0x100 + slot), nullptr};
    });
    run([&] {
      WDF_DRIVER_CONFIG config;
      WDF_DRIVER_CONFIG_INIT(&config, device_add);
      ASSERT_EQ(WdfDriverCreate(driver().driver_object(), driver().registry_path(), WDF_NO_OBJECT_ATTRIBUTES, &config,
                                &driver_),
                STATUS_SUCCESS);
      // Starts cleared, so the slots that are not set below stay empty, as the registration check
      // wants. Version, Size, Revision and the pool tag must hold exactly these values, or the
      // registration is refused and no script could run.
      CLIENT_REGISTRATION record = {};
      record.Version = 1;
      record.Size = sizeof(record);
      record.Revision = 4;
      record.DriverPoolTag = 0x67614D53;
      record.EvtInitializeDevice = initialize_device;
      record.EvtUnInitializeDevice = uninitialize_device;
      record.EvtInitializeHardware = initialize_hardware;
      record.EvtQueryDeviceInformation = query_device_information;
      record.EvtGetSensorTiming = get_sensor_timing;
      record.EvtStartAcquisition = start_acquisition;
      record.EvtStopAcquisition = stop_acquisition;
      record.EvtPowerEnable = power_enable;
      record.EvtInterruptEnable = interrupt_enable;
      ASSERT_EQ(SENSOR_CLX_RegisterClient(driver_, &record, driver().registry_path()), STATUS_SUCCESS);
      // The record lived only for the call: the class extension works from its own copy.
      std::memset(&record, 0xEE, sizeof(record));
    });
  }

  void TearDown() override {
    // The lock exists only if a test initialized a device. It is deleted before the base teardown.
    if (client().lock != nullptr) run([&] { WdfObjectDelete(client().lock); });
    PlatformTest::TearDown();
  }

  sim::ScriptRun run_script(const sim::Script& script) {
    sim::ScriptRun result = runner_.run_script(script);
    // A script that hangs fails any test that goes through here, with the scheduler's report as
    // the message, so the tests need not check for it themselves.
    EXPECT_NE(result.run.outcome, sim::RunOutcome::hang) << result.run.report;
    return result;
  }

  sim::ClassExtension clx_{platform(), {.client_context_size = sizeof(DEVICE_CONTEXT)}};
  // Takes the class extension by reference and so has to be declared after it: members are built
  // in the order of their declaration and destroyed in reverse.
  sim::ScriptRunner runner_{platform(), clx_};
  WDFDRIVER driver_ = nullptr;
};

TEST_F(ClxScript, RunsTheStepsInOrderAtTheirExactTimes) {
  // Only two callbacks take time, 3 ms and 1 ms, so the exact times below can be followed by hand.
  client().durations["EvtInitializeHardware"] = sim::milliseconds(3);
  client().durations["EvtPowerEnable"] = sim::milliseconds(1);
  sim::ScriptRun run = run_script({
      Step::after(0, Kind::add_device),
      Step::after(sim::milliseconds(2), Kind::initialize_device),
      Step::at(sim::milliseconds(10), Kind::initialize_hardware),
      Step::after(0, Kind::query_device_information),
      Step::after(0, Kind::get_sensor_timing),
      Step::after(sim::milliseconds(5), Kind::power_enable, 1),
      Step::at(sim::milliseconds(30), Kind::start_acquisition, 50'000),
      Step::after(0, Kind::interrupt_enable, 7),
      Step::after(sim::milliseconds(100), Kind::stop_acquisition),
      Step::after(0, Kind::power_enable, 0),
      Step::after(0, Kind::uninitialize_device),
      Step::after(0, Kind::remove_device),
  });
  EXPECT_TRUE(run.ok());
  const sim::Ticks ms = sim::milliseconds(1);
  EXPECT_EQ(client().calls, (std::vector<Seen>{
                                {"EvtDriverDeviceAdd", 0, 0},
                                {"EvtInitializeDevice", 0, 2 * ms},
                                {"EvtInitializeHardware", 0, 10 * ms},
                                {"EvtQueryDeviceInformation", 0, 13 * ms},
                                {"EvtGetSensorTiming", 0, 13 * ms},
                                {"EvtPowerEnable", 1, 18 * ms},
                                {"EvtStartAcquisition", 50'000, 30 * ms},
                                {"EvtInterruptEnable", 7, 30 * ms},
                                {"EvtStopAcquisition", 0, 130 * ms},
                                {"EvtPowerEnable", 0, 130 * ms},
                                {"EvtUnInitializeDevice", 0, 131 * ms},
                            }));
  ASSERT_EQ(run.steps.size(), 12u);
  EXPECT_EQ(run.steps[2].time, 10 * ms);
  EXPECT_EQ(run.steps[2].end, 13 * ms);
  EXPECT_EQ(run.steps[5].call, Kind::power_enable);
  EXPECT_EQ(run.steps[5].end, 19 * ms);
  EXPECT_EQ(run.steps[11].call, Kind::remove_device);
  EXPECT_EQ(run.steps[11].time, 131 * ms);
  EXPECT_EQ(runner_.step_results().size(), 12u);
}

TEST_F(ClxScript, InitializeDeviceGetsTheBoardsListsForTheCallOnly) {
  run_script({Step::after(0, Kind::add_device), Step::after(0, Kind::initialize_device)});
  EXPECT_EQ(client().raw_count, 1u);
  EXPECT_EQ(client().translated_count, 2u);
  for (WDFCMRESLIST list : client().lists) {
    // The framework can still find the object behind a deleted handle, which is how the test sees
    // that the lists were deleted and not merely forgotten.
    sim::FrameworkObject* object = framework().find(list);
    ASSERT_NE(object, nullptr);
    EXPECT_TRUE(object->deleted) << "the lists are gone once the callback returned";
  }
}

struct StatusCase {
  const char* name;
  NTSTATUS returned;
  std::optional<NTSTATUS> expected;
  bool ok;
};

class ClxScriptStatus : public ClxScript, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ClxScriptStatus, IsOkOnlyAsExpectedAndTheScriptGoesOn) {
  const StatusCase& c = GetParam();
  client().results["EvtInitializeHardware"] = c.returned;
  Step hardware = Step::after(0, Kind::initialize_hardware);
  // The expectation is a member of the step that is empty unless set, so a step without one is
  // judged by success or failure alone.
  hardware.expected = c.expected;
  sim::ScriptRun run =
      run_script({Step::after(0, Kind::add_device), hardware, Step::after(0, Kind::get_sensor_timing)});
  ASSERT_EQ(run.steps.size(), 3u);
  EXPECT_EQ(run.steps[1].status, c.returned);
  EXPECT_EQ(run.steps[1].expected, c.expected);
  EXPECT_EQ(run.steps[1].ok, c.ok) << run.steps[1].note;
  // A note is there exactly when the step is not ok, so each failed step has a reason to show and
  // a good one stays silent.
  EXPECT_EQ(run.steps[1].note.empty(), c.ok);
  EXPECT_TRUE(run.steps[2].ok) << "a failed step does not end the script";
  EXPECT_EQ(run.ok(), c.ok);
}

// Without an expectation any success status will do, and STATUS_TIMEOUT is one, as it is not
// negative. With an expectation only that very status is ok: an expected failure passes, and a
// success in its place does not.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ClxScriptStatus,
    ::testing::Values(StatusCase{"SuccessWithoutExpectation", STATUS_SUCCESS, std::nullopt, true},
                      StatusCase{"InformationalStatusIsASuccess", STATUS_TIMEOUT, std::nullopt, true},
                      StatusCase{"FailureWithoutExpectation", STATUS_IO_TIMEOUT, std::nullopt, false},
                      StatusCase{"ExpectedFailure", STATUS_IO_TIMEOUT, STATUS_IO_TIMEOUT, true},
                      StatusCase{"AnotherFailureThanExpected", STATUS_IO_TIMEOUT, STATUS_DEVICE_NOT_READY, false},
                      StatusCase{"SuccessWhereAFailureWasExpected", STATUS_SUCCESS, STATUS_IO_TIMEOUT, false}),
    [](const auto& info) { return info.param.name; });

struct RecordCase {
  const char* name;
  Kind call;
  std::function<void(Client&)> spoil;
  const char* rule;
  const char* message;
};

class ClxScriptRecord : public ClxScript, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(ClxScriptRecord, AWrongByteIsAFindingAndTheStepIsNotOk) {
  const RecordCase& c = GetParam();
  c.spoil(client());
  // The argument 1 matters to power_enable alone, where it means on; the query and timing
  // callbacks take no argument, so one script serves all the cases.
  sim::ScriptRun run = run_script({Step::after(0, Kind::add_device), Step::after(0, c.call, 1)});
  ASSERT_EQ(run.steps.size(), 2u);
  // The callback itself returned success. The step is not ok because of what the record holds, so
  // the two are judged apart.
  EXPECT_EQ(run.steps[1].status, STATUS_SUCCESS);
  EXPECT_FALSE(run.steps[1].ok);
  auto findings = platform().verifier().take(c.rule);
  ASSERT_EQ(findings.size(), 1u) << platform().verifier().report_text();
  EXPECT_NE(findings[0].message.find(c.message), std::string::npos) << findings[0].message;
}

INSTANTIATE_TEST_SUITE_P(
    Records, ClxScriptRecord,
    ::testing::Values(
        RecordCase{"InformationSampleSize", Kind::query_device_information,
                   [](Client& c) {
                     c.information = [](PDEVICE_INFORMATION i) {
                       write_information(i);
                       i->SampleSize = 48;
                     };
                   },
                   "record.device_information", "DEVICE_INFORMATION.SampleSize = 0x30, expected 56"},
        RecordCase{"InformationVersion", Kind::query_device_information,
                   [](Client& c) {
                     c.information = [](PDEVICE_INFORMATION i) {
                       write_information(i);
                       i->Version = 2;
                     };
                   },
                   "record.device_information", "DEVICE_INFORMATION.Version = 0x2, expected 1"},
        RecordCase{"InformationReservedNeverWritten", Kind::query_device_information,
                   [](Client& c) {
                     c.information = [](PDEVICE_INFORMATION i) {
                       // The value found on entry is saved and put back after the valid record is
                       // written, which has the same effect as never writing the field. The class
                       // extension fills the record beforehand, so the field still reads
                       // 0xcccccccc and the finding can say it was never written.
                       ULONG reserved = i->Reserved;
                       write_information(i);
                       i->Reserved = reserved;
                     };
                   },
                   "record.device_information", "DEVICE_INFORMATION.Reserved = 0xcccccccc, expected 0 (never written)"},
        RecordCase{"TimingInterval", Kind::get_sensor_timing,
                   [](Client& c) {
                     c.timing = [](PSENSOR_TIMING t) {
                       write_timing(t);
                       t->MinimumIntervalMs = 5;
                     };
                   },
                   "record.sensor_timing", "SENSOR_TIMING.MinimumIntervalMs = 0x5, expected 10"},
        RecordCase{"TimingFlagsNeverWritten", Kind::get_sensor_timing,
                   [](Client& c) {
                     c.timing = [](PSENSOR_TIMING t) {
                       // Put back in the same way, so the flags keep the fill pattern while the
                       // other fields are right.
                       ULONG flags = t->Flags;
                       write_timing(t);
                       t->Flags = flags;
                     };
                   },
                   "record.sensor_timing", "SENSOR_TIMING.Flags = 0xcccccccc, expected 0 (never written)"},
        RecordCase{"PowerOutLeftAsItWas", Kind::power_enable, [](Client& c) { c.clear_power_out = false; },
                   "record.power_enable_out", "EvtPowerEnable left its out value 0xffffffff, expected 0"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ClxScript, AWaitLockStillHeldWhenACallbackReturnsIsAFindingAtItsAcquisition) {
  client().hold_lock_after_start = true;
  sim::ScriptRun run =
      run_script({Step::after(0, Kind::add_device), Step::after(0, Kind::initialize_device),
                  Step::after(0, Kind::start_acquisition, 100'000), Step::after(0, Kind::stop_acquisition)});
  // The steps are ok because each callback returned success; the held lock is a finding of its own
  // and does not change the result of a step.
  EXPECT_TRUE(run.ok()) << "the statuses were all fine";
  auto findings = platform().verifier().take("wait_lock.held_after_callback");
  ASSERT_EQ(findings.size(), 1u) << "after the start only; the stop released it";
  EXPECT_NE(findings[0].message.find("EvtStartAcquisition"), std::string::npos) << findings[0].message;
  EXPECT_EQ(findings[0].site.function, "start_acquisition");
}

struct ThreadCase {
  const char* name;
  bool stopped;
};

class ClxScriptThreads : public ClxScript, public ::testing::WithParamInterface<ThreadCase> {};

TEST_P(ClxScriptThreads, NoSystemThreadOfTheDeviceMayOutliveItsUninitialize) {
  client().start_thread = true;
  client().stop_thread = GetParam().stopped;
  // A single device is used, in slot 0, which is why the cleanup below works on entry 0 of the
  // events and threads.
  run_script({Step::after(0, Kind::add_device), Step::after(0, Kind::initialize_device),
              Step::after(sim::milliseconds(1), Kind::uninitialize_device)});
  auto findings = platform().verifier().take("thread.outlives_teardown");
  // The check is made when uninitialize returns: a thread that was signalled and waited for is
  // gone by then, one left running gives exactly one finding.
  EXPECT_EQ(findings.size(), GetParam().stopped ? 0u : 1u) << platform().verifier().report_text();
  if (!GetParam().stopped) {
    // Ended here, so that the rest of the teardown is judged on its own.
    run([&] {
      KeSetEvent(&client().thread_exit[0], 0, FALSE);
      ZwWaitForSingleObject(client().thread[0], FALSE, nullptr);
      ZwClose(client().thread[0]);
    });
  }
  EXPECT_TRUE(platform().scheduler().live_threads(true).empty());
}

INSTANTIATE_TEST_SUITE_P(Threads, ClxScriptThreads,
                         ::testing::Values(ThreadCase{"EndedByUninitialize", true}, ThreadCase{"LeftRunning", false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ClxScript, AnotherDevicesThreadIsNotHeldAgainstThisOne) {
  client().start_thread = true;
  // Both devices get a thread, but only device 0 is uninitialized. Its own thread ends, and the
  // one still running belongs to device 1, so a check that counted every live thread would report
  // it wrongly.
  run_script({Step::after(0, Kind::add_device), Step::after(0, Kind::add_device).on_device(1),
              Step::after(0, Kind::initialize_device), Step::after(0, Kind::initialize_device).on_device(1),
              Step::after(0, Kind::uninitialize_device)});
  EXPECT_TRUE(platform().verifier().take("thread.outlives_teardown").empty());
  EXPECT_EQ(platform().scheduler().live_threads(true).size(), 1u) << "device 1's thread still runs";
  sim::ScriptRun last = run_script({Step::after(0, Kind::uninitialize_device).on_device(1)});
  EXPECT_TRUE(last.ok());
  EXPECT_TRUE(platform().verifier().take("thread.outlives_teardown").empty());
  EXPECT_TRUE(platform().scheduler().live_threads(true).empty());
}

TEST_F(ClxScript, AStepDueBeforeThePreviousOneReturnedRunsLateAndIsNotOk) {
  // The hardware step runs from 0 to 3 ms, but the next one is due at 1 ms. It starts at 3 ms,
  // which is 2 ms or 20000 ticks late.
  client().durations["EvtInitializeHardware"] = sim::milliseconds(3);
  sim::ScriptRun run = run_script({Step::after(0, Kind::add_device), Step::after(0, Kind::initialize_hardware),
                                   Step::at(sim::milliseconds(1), Kind::get_sensor_timing)});
  ASSERT_EQ(run.steps.size(), 3u);
  EXPECT_EQ(run.steps[2].status, STATUS_SUCCESS);
  // Lateness alone makes the step not ok, although its callback ran and succeeded.
  EXPECT_FALSE(run.steps[2].ok);
  EXPECT_EQ(run.steps[2].time, sim::milliseconds(3));
  EXPECT_NE(run.steps[2].note.find("ran 20000 ticks late"), std::string::npos) << run.steps[2].note;
  EXPECT_EQ(client().calls.back(), (Seen{"EvtGetSensorTiming", 0, sim::milliseconds(3)})) << "it still ran";
}

struct RefusedScript {
  const char* name;
  sim::Script script;
  const char* error;
};

class ClxScriptRefused : public ClxScript, public ::testing::WithParamInterface<RefusedScript> {};

TEST_P(ClxScriptRefused, IsAClearErrorAndNothingRuns) {
  sim::ScriptRun run = run_script(GetParam().script);
  EXPECT_NE(run.error.find(GetParam().error), std::string::npos) << run.error;
  EXPECT_FALSE(run.ok());
  EXPECT_TRUE(run.steps.empty());
  // The bad step may be the second of two, and still the good add before it did not run: the
  // script is checked as a whole before the first step, and the clock has not moved from 0.
  EXPECT_TRUE(client().calls.empty());
  EXPECT_EQ(now(), 0);
}

// The message gives the index of the step, counted from 0, and its call. Absolute times may not go
// back: 5 ms and then 4 ms is reported as 40000 due before 50000. Device 2 is refused since the
// board has only slots 0 and 1.
INSTANTIATE_TEST_SUITE_P(
    Scripts, ClxScriptRefused,
    ::testing::Values(
        RefusedScript{"PowerEnableOfTwo",
                      {Step::after(0, Kind::add_device), Step::after(0, Kind::power_enable, 2)},
                      "step 1 (power_enable): power_enable takes 0 or 1, not 2"},
        RefusedScript{"NegativeDelay", {Step::after(-1, Kind::add_device)}, "step 0 (add_device): a negative delay"},
        RefusedScript{
            "AbsoluteTimesOutOfOrder",
            {Step::at(sim::milliseconds(5), Kind::add_device), Step::at(sim::milliseconds(4), Kind::initialize_device)},
            "step 1 (initialize_device): due at 40000, before an earlier step due at 50000"},
        RefusedScript{"DeviceTheBoardLacks",
                      {Step::after(0, Kind::add_device), Step::after(0, Kind::add_device).on_device(2)},
                      "step 1 (add_device): the board has no device 2"}),
    [](const auto& info) { return info.param.name; });

// These scripts are well formed and do start; what is missing shows only when a step runs. That
// makes them failed steps with a status and a note, not errors of the script.
struct UnavailableCase {
  const char* name;
  sim::Script script;
  bool unregister_first;
  NTSTATUS status;
  const char* note;
};

class ClxScriptUnavailable : public ClxScript, public ::testing::WithParamInterface<UnavailableCase> {};

TEST_P(ClxScriptUnavailable, IsAFailedStepThatSaysWhy) {
  const UnavailableCase& c = GetParam();
  if (c.unregister_first) run([&] { ASSERT_EQ(SENSOR_CLX_UnregisterClient(driver_), STATUS_SUCCESS); });
  sim::ScriptRun run = run_script(c.script);
  ASSERT_FALSE(run.steps.empty());
  // The step of interest is the last one. In the case that adds twice, the first add succeeds and
  // only the second finds the device already there.
  const sim::StepResult& last = run.steps.back();
  EXPECT_EQ(last.status, c.status);
  EXPECT_FALSE(last.ok);
  EXPECT_EQ(last.note, c.note);
}

// NoClient unregisters before the script, so the add has no client to go to. The fixture's runner
// is built from a platform and a class extension only, so the unload step finds no loader.
INSTANTIATE_TEST_SUITE_P(Steps, ClxScriptUnavailable,
                         ::testing::Values(UnavailableCase{"DeviceNotAdded",
                                                           {Step::after(0, Kind::initialize_hardware)},
                                                           false,
                                                           STATUS_NO_SUCH_DEVICE,
                                                           "there is no device 0"},
                                           UnavailableCase{
                                               "AddedTwice",
                                               {Step::after(0, Kind::add_device), Step::after(0, Kind::add_device)},
                                               false,
                                               STATUS_INVALID_DEVICE_STATE,
                                               "device 0 is already added"},
                                           UnavailableCase{"NoClient",
                                                           {Step::after(0, Kind::add_device)},
                                                           true,
                                                           STATUS_INVALID_DEVICE_STATE,
                                                           "no client is registered"},
                                           UnavailableCase{"UnloadWithoutALoader",
                                                           {Step::after(0, Kind::unload)},
                                                           false,
                                                           STATUS_NOT_IMPLEMENTED,
                                                           "there is no loader to unload the driver"}),
                         [](const auto& info) { return info.param.name; });

TEST(ClxCallNames, EveryCallHasANameThatReadsBack) {
  // The loop runs from 0 up to unload, so it covers the calls only as long as unload has the
  // highest value.
  for (int index = 0; index <= static_cast<int>(Kind::unload); ++index) {
    auto call = static_cast<Kind>(index);
    EXPECT_EQ(sim::call_from_name(sim::call_name(call)), call) << sim::call_name(call);
  }
  EXPECT_EQ(sim::call_from_name("power_on"), std::nullopt);
  EXPECT_EQ(sim::call_name(Kind::query_device_information), "query_device_information");
}

// The same class extension thread in real time: the order holds and delays are at least what was asked.
class ClxScriptRealTime : public ClxScript {
 protected:
  // Switches only the scheduler's time mode; the registration, board and callbacks are those of
  // the base fixture.
  ClxScriptRealTime() : ClxScript(sim::PlatformOptions{sim::SchedulerOptions{.mode = sim::TimeMode::real_time}}) {}
};

TEST_F(ClxScriptRealTime, RunsTheStepsInOrderWithTheirDelays) {
  sim::ScriptRun run =
      run_script({Step::after(0, Kind::add_device), Step::after(sim::milliseconds(20), Kind::initialize_hardware),
                  Step::after(sim::milliseconds(10), Kind::get_sensor_timing)});
  EXPECT_TRUE(run.ok());
  ASSERT_EQ(client().calls.size(), 3u);
  // Measured from the end of one step to the start of the next, as that is what the delay counts
  // from. There is only a lower bound, because real threads may wake later than asked but not
  // earlier.
  EXPECT_GE(run.steps[1].time - run.steps[0].end, sim::milliseconds(20));
  EXPECT_GE(run.steps[2].time - run.steps[1].end, sim::milliseconds(10));
}

}  // namespace
