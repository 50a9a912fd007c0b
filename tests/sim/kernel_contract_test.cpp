// The values the driver's kernel calls fix that the kernel itself accepts otherwise: each differing value is a
// verifier finding naming it, and the call still does what the kernel does. Where the kernel refuses (an object type
// that is not the handle's), it answers its status.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/kernel.h"
#include "tests/support/kernel_handles.h"
#include "tests/support/platform_fixture.h"

namespace {

// One kernel call with the status it must return and the verifier rule it must break, if there is
// one.
struct KernelCase {
  const char* name;
  // Runs inside the test body, not while the table is built, so *PsThreadType is also read only
  // then.
  std::function<NTSTATUS()> call;
  NTSTATUS status;
  const char* rule;  // the one finding, or none
  // Text that must occur somewhere in each finding; it need not be the whole message.
  const char* message = "";
  std::size_t count = 1;  // how many calls make it
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name in failure
// output instead of the raw bytes of the struct.
void PrintTo(const KernelCase& c, std::ostream* out) {
  *out << c.name;
}

// Thread body that returns at once, so waiting on the thread's handle comes to an end.
VOID NTAPI Nothing(PVOID) {}

// Starts a thread with these attributes, references it with this type, access and mode, and ends it.
NTSTATUS start_and_reference(POBJECT_ATTRIBUTES attributes, POBJECT_TYPE type, ACCESS_MASK access,
                             KPROCESSOR_MODE mode) {
  HANDLE handle = nullptr;
  NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, attributes, nullptr, nullptr, Nothing, nullptr);
  // Without a thread there is no handle to wait on or close.
  if (!NT_SUCCESS(status)) return status;
  PVOID object = nullptr;
  status = ObReferenceObjectByHandle(handle, access, type, mode, &object, nullptr);
  // The wait and the close happen whether or not the reference succeeded, so no case leaves a
  // running thread or an open handle behind. Their results are dropped, which keeps the
  // reference's status as the answer.
  ZwWaitForSingleObject(handle, FALSE, nullptr);
  ZwClose(handle);
  // A refused reference gives no object, so only a successful one is released.
  if (NT_SUCCESS(status)) ObfDereferenceObject(object);
  return status;
}

// Creates the thread with the shared kernel-handle attributes, so that a finding can only come
// from the type, access or mode passed here.
NTSTATUS reference(POBJECT_TYPE type, ACCESS_MASK access = THREAD_ALL_ACCESS, KPROCESSOR_MODE mode = KernelMode) {
  return start_and_reference(testsupport::kernel_handle_attributes(), type, access, mode);
}

NTSTATUS wait_single(KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable) {
  KEVENT event;
  // The event starts signalled because the null timeout means waiting without limit; the wait is
  // satisfied at once and returns STATUS_WAIT_0.
  KeInitializeEvent(&event, SynchronizationEvent, TRUE);
  return KeWaitForSingleObject(&event, reason, mode, alertable, nullptr);
}

NTSTATUS wait_multiple(KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable) {
  KEVENT events[2];
  KeInitializeEvent(&events[0], SynchronizationEvent, FALSE);
  // Only the second event is signalled, so WaitAny must answer with index 1, STATUS_WAIT_1, which
  // shows that the right object ended the wait.
  KeInitializeEvent(&events[1], SynchronizationEvent, TRUE);
  PVOID objects[] = {&events[0], &events[1]};
  // The first null is the timeout, the second the wait block array, which may be left out for so
  // few objects.
  return KeWaitForMultipleObjects(2, objects, WaitAny, reason, mode, alertable, nullptr, nullptr);
}

NTSTATUS delay(KPROCESSOR_MODE mode, BOOLEAN alertable) {
  LARGE_INTEGER interval;
  // A negative interval is relative to now, in units of 100 ns: -1000 is a pause of 100
  // microseconds.
  interval.QuadPart = -1000;
  return KeDelayExecutionThread(mode, alertable, &interval);
}

NTSTATUS set_event(KPRIORITY increment, BOOLEAN wait) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  // KeSetEvent returns the previous state of the event. It starts unsignalled, so the cases expect
  // 0 whatever the other arguments are.
  return KeSetEvent(&event, increment, wait);
}

const _OBJECT_TYPE* other_type() {
  // Only the address matters: it differs from *PsThreadType, and static storage keeps it valid
  // after the return. It must not be read as an object type.
  static const int some_type = 0;
  return reinterpret_cast<const _OBJECT_TYPE*>(&some_type);
}

// Differs from Executive, which is 0; the number 6 comes back in the expected messages.
constexpr KWAIT_REASON kUserRequest = static_cast<KWAIT_REASON>(6);

// PlatformTest is the fixture, so the parameter is added through WithParamInterface. TestWithParam
// would bring in testing::Test as a second base.
class KernelContract : public testsupport::PlatformTest, public ::testing::WithParamInterface<KernelCase> {};

TEST_P(KernelContract, DiffersOnlyWhereTheDriversCallsAreFixed) {
  const KernelCase& c = GetParam();
  // No case expects -1, so a call that never ran would fail the comparison below.
  NTSTATUS status = -1;
  run([&] { status = c.call(); });
  EXPECT_EQ(status, c.status);
  if (c.rule == nullptr) {
    EXPECT_TRUE(platform().verifier().findings().empty()) << platform().verifier().report_text();
    return;
  }
  // Takes the findings of the expected rule out of the verifier, so the last check can demand that
  // no other rule was broken.
  auto findings = platform().verifier().take(c.rule);
  // The full report is printed on a mismatch, since the finding may have been filed under another
  // rule.
  ASSERT_EQ(findings.size(), c.count) << platform().verifier().report_text();
  for (const auto& finding : findings) EXPECT_NE(finding.message.find(c.message), std::string::npos) << finding.message;
  EXPECT_TRUE(platform().verifier().findings().empty()) << platform().verifier().report_text();
}

// Each group starts with the driver's own values, which must give no finding, and then departs
// from them one value at a time. A departure normally keeps the status of the correct call; the
// exception is ReferenceAsAnotherType, which is refused with STATUS_OBJECT_TYPE_MISMATCH and still
// leaves a finding.
INSTANTIATE_TEST_SUITE_P(
    Calls, KernelContract,
    ::testing::Values(
        // Waits and pauses: kernel mode, not alertable, for the executive.
        KernelCase{"WaitAsTheDriverWaits", [] { return wait_single(Executive, KernelMode, FALSE); }, STATUS_WAIT_0,
                   nullptr},
        KernelCase{"WaitInUserMode", [] { return wait_single(Executive, UserMode, FALSE); }, STATUS_WAIT_0, "wait.mode",
                   "KeWaitForSingleObject with wait reason 0, mode 1 and alertable 0"},
        KernelCase{"WaitAlertable", [] { return wait_single(Executive, KernelMode, TRUE); }, STATUS_WAIT_0, "wait.mode",
                   "alertable 1"},
        KernelCase{"WaitForAnotherReason", [] { return wait_single(kUserRequest, KernelMode, FALSE); }, STATUS_WAIT_0,
                   "wait.mode", "wait reason 6"},
        KernelCase{"WorkerWaitAsTheDriverWaits", [] { return wait_multiple(Executive, KernelMode, FALSE); },
                   STATUS_WAIT_1, nullptr},
        KernelCase{"WorkerWaitInUserMode", [] { return wait_multiple(Executive, UserMode, FALSE); }, STATUS_WAIT_1,
                   "wait.mode", "KeWaitForMultipleObjects with wait reason 0, mode 1"},
        KernelCase{"WorkerWaitAlertable", [] { return wait_multiple(Executive, KernelMode, TRUE); }, STATUS_WAIT_1,
                   "wait.mode", "alertable 1"},
        KernelCase{"WorkerWaitForAnotherReason", [] { return wait_multiple(kUserRequest, KernelMode, FALSE); },
                   STATUS_WAIT_1, "wait.mode", "wait reason 6"},
        KernelCase{"PauseAsTheDriverPauses", [] { return delay(KernelMode, FALSE); }, STATUS_SUCCESS, nullptr},
        KernelCase{"PauseInUserMode", [] { return delay(UserMode, FALSE); }, STATUS_SUCCESS, "wait.mode",
                   "KeDelayExecutionThread with mode 1 and alertable 0"},
        KernelCase{"PauseAlertable", [] { return delay(KernelMode, TRUE); }, STATUS_SUCCESS, "wait.mode",
                   "alertable 1"},
        // Events: auto-reset, set without a boost or a wait to follow.
        KernelCase{"SetAsTheDriverSets", [] { return static_cast<NTSTATUS>(set_event(0, FALSE)); }, 0, nullptr},
        KernelCase{"SetWithABoost", [] { return static_cast<NTSTATUS>(set_event(1, FALSE)); }, 0, "event.set_arguments",
                   "priority increment 1 and wait 0"},
        KernelCase{"SetWithAWaitToFollow", [] { return static_cast<NTSTATUS>(set_event(0, TRUE)); }, 0,
                   "event.set_arguments", "priority increment 0 and wait 1"},
        KernelCase{"NotificationEvent",
                   [] {
                     KEVENT event;
                     // Initialising the event is enough to cause the finding; it is never set or
                     // waited on.
                     KeInitializeEvent(&event, NotificationEvent, FALSE);
                     return STATUS_SUCCESS;
                   },
                   STATUS_SUCCESS, "event.type", "of type 0, expected SynchronizationEvent (1)"},
        // The timer resolution the driver asks for.
        KernelCase{"OneMillisecond",
                   [] {
                     ExSetTimerResolution(10000, TRUE);
                     // FALSE withdraws the request made above, so the resolution does not stay
                     // raised after the case.
                     ExSetTimerResolution(10000, FALSE);
                     return STATUS_SUCCESS;
                   },
                   STATUS_SUCCESS, nullptr},
        KernelCase{"TwoMilliseconds",
                   [] {
                     // Setting and withdrawing are both checked against 10000, so this case
                     // expects two findings. The unit is 100 ns, which makes 20000 two
                     // milliseconds.
                     ExSetTimerResolution(20000, TRUE);
                     ExSetTimerResolution(20000, FALSE);
                     return STATUS_SUCCESS;
                   },
                   STATUS_SUCCESS, "timer_resolution.value", "ExSetTimerResolution(20000), expected 10000", 2},
        // The worker's thread: a kernel handle, referenced as a thread with all access in kernel mode.
        KernelCase{"ThreadAsTheDriverMakesIt", [] { return reference(*PsThreadType); }, STATUS_SUCCESS, nullptr},
        KernelCase{"UserHandle",
                   [] {
                     OBJECT_ATTRIBUTES attributes;
                     // The attributes are present but carry no flags, unlike the next case, which
                     // passes none at all; the two are told apart by their messages. The thread is
                     // still created, and the reference uses the driver's values so that it adds
                     // no finding.
                     InitializeObjectAttributes(&attributes, nullptr, 0, nullptr, nullptr);
                     return start_and_reference(&attributes, *PsThreadType, THREAD_ALL_ACCESS, KernelMode);
                   },
                   STATUS_SUCCESS, "thread.user_handle", "without OBJ_KERNEL_HANDLE"},
        KernelCase{"NoAttributesAtAll",
                   [] { return start_and_reference(nullptr, *PsThreadType, THREAD_ALL_ACCESS, KernelMode); },
                   STATUS_SUCCESS, "thread.user_handle", "not a kernel handle"},
        KernelCase{"ReferenceWithoutAType", [] { return reference(nullptr); }, STATUS_SUCCESS, "thread.reference_type",
                   "without an object type, expected *PsThreadType"},
        KernelCase{"ReferenceAsAnotherType", [] { return reference(const_cast<POBJECT_TYPE>(other_type())); },
                   STATUS_OBJECT_TYPE_MISMATCH, "thread.reference_type", "other than *PsThreadType"},
        KernelCase{"ReferenceWithLessAccess", [] { return reference(*PsThreadType, 0x00100000); }, STATUS_SUCCESS,
                   "thread.reference_access", "access 0x100000 and mode 0"},
        KernelCase{"ReferenceInUserMode", [] { return reference(*PsThreadType, THREAD_ALL_ACCESS, UserMode); },
                   STATUS_SUCCESS, "thread.reference_access", "mode 1, expected"},
        // The ROTM output block: non-paged and no-execute.
        KernelCase{"NoExecutePool",
                   [] {
                     // The block is freed at once with the tag it was allocated with, so neither a
                     // leak nor a tag mismatch can add a finding.
                     ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPoolNx, 83, 0x784C5455), 0x784C5455);
                     return STATUS_SUCCESS;
                   },
                   STATUS_SUCCESS, nullptr},
        KernelCase{"ExecutablePool",
                   [] {
                     // Same size and tag as above; only the pool type differs, 0 instead of 512.
                     ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 83, 0x784C5455), 0x784C5455);
                     return STATUS_SUCCESS;
                   },
                   STATUS_SUCCESS, "pool.type", "type 0, expected NonPagedPoolNx (512)"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
