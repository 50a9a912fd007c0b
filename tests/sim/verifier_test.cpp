// The verifier's checks, each shown firing. A small broken driver variant plants the bug one check catches and
// calls the platform as such a driver would; the finding must carry that check's rule, its severity and the
// broken function as its site, and be the only one. The same calls made correctly first must give no finding.
//
// Checks shown elsewhere: pool.tag_mismatch (sim/kernel_test), wait.uninitialized_object for a single wait
// (sim/kernel_test), thread.handle_leak (sim/kernel_test), wait_lock.held_after_callback and
// thread.outlives_teardown (sim/clx_script_test), the class extension's records — CLIENT_REGISTRATION,
// device attributes, MAG_SAMPLE, DEVICE_INFORMATION, SENSOR_TIMING, the power-enable out value —
// (sim/clx_registration_test, sim/clx_context_test, sim/clx_sample_test, sim/clx_script_test), the ACPI input
// record (sim/acpi_eval_handler_test), request.deleted_in_flight and a use of a request deleted long before
// (sim/framework_requests_test), the chip model's own rules (sim/chip_model_test).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "bus/register_access.h"
#include "platform/kernel.h"
#include "platform/spb.h"
#include "platform/wdf.h"
#include "sim/board/board.h"
#include "sim/board/i2c_connection.h"
#include "sim/chip/vy3310_model.h"
#include "sim/chip/vy3310_registers.h"
#include "sim/verifier/lock_order.h"
#include "tests/support/bus_fixture.h"
#include "tests/support/kernel_handles.h"

namespace {

namespace vy3310 = sim::chip::vy3310;

using sim::Severity;

// The low byte of the value is the first character of the tag in memory: 0x55, 0x54, 0x4C, 0x78
// read as UTLx. The leak case in the Pool group expects exactly that text in its message, so the
// value and the string there must change together.
constexpr ULONG kTag = 0x784C5455;       // "UTLx"
// A second tag for KeepTwoBlocks, so that the per-tag summary is shown with a tag other than the
// one the rest of the cases allocate with.
constexpr ULONG kOtherTag = 0x67614D53;  // "SMag"
constexpr std::uint16_t kModelAddress = 0x0D;
// SetUp publishes the chip under the path built from this id and then opens a target by the same
// path. Both uses must keep to this one constant or the open finds nothing.
constexpr std::uint64_t kModelConnectionId = 0x00000001000000CDull;

// What the broken variants work on: the fixture's device, a target to a plain register device and one to a
// VY3310 model.
struct Rig {
  WDFDEVICE device = nullptr;
  WDFIOTARGET target = nullptr;
  WDFIOTARGET chip = nullptr;
};

using Variant = void (*)(const Rig&);

enum class Checked {
  at_once,      // the finding comes from the call that breaks the rule
  at_teardown,  // the end-of-life checks find it
};

// The entries below fill this aggregate by position, so a new field belongs at the end. A case
// that needs one of the later fields has to spell out the ones before it, which is why some
// entries repeat the default for checked or severity.
struct PlantedBug {
  // Becomes the last part of the test's name, so it may hold just letters, digits and underscores
  // and must be unique within its group. "leak" can appear under both Pool and Requests because
  // the group's prefix keeps the two apart.
  const char* name;
  // Runs first, on the same platform as the broken calls. Whatever it leaves in running totals
  // therefore shows up in the expected message of the broken run, as in the timer cases.
  Variant correct;      // the calls made right: no finding
  Variant broken;       // the same with the bug planted
  const char* rule;     // exactly one finding with this rule
  const char* caller;   // the function its site names
  const char* message;  // a part of its message
  Checked checked = Checked::at_once;
  Severity severity = Severity::error;
  // This second rule must really fire: the test fails when nothing is found under it. It is taken
  // out before the check that no other finding is left.
  const char* also = nullptr;  // a rule that goes with it and is taken too, e.g. the summary of a leak
  Variant cleanup = nullptr;   // undoes what the broken calls left behind (a thread still blocked, say)
};

// Googletest calls this for each entry to get the readable suffix in place of a running number.
std::string bug_name(const testing::TestParamInfo<PlantedBug>& info) {
  return info.param.name;
}

// Googletest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failing case would show the raw bytes of the struct, which are mostly pointers.
void PrintTo(const PlantedBug& bug, std::ostream* out) {
  *out << bug.name << " (" << bug.rule << ")";
}

// Kernel time-outs count in units of 100 ns, and a negative value means from now on.
// Relative(10000) is thus 1 ms from now, while Relative(0) is zero, which makes a wait poll and
// return at once.
LARGE_INTEGER Relative(LONGLONG ticks) {
  LARGE_INTEGER value;
  value.QuadPart = -ticks;
  return value;
}

VOID Delay(LONGLONG ticks) {
  LARGE_INTEGER interval = Relative(ticks);
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// A write of two bytes to the target; the site is the caller's.
NTSTATUS SendTwoBytes(WDFIOTARGET Target, WDFREQUEST Request, PLATFORM_SITE Site = PLATFORM_SITE_HERE) {
  // The default argument is evaluated where SendTwoBytes is called, so Site holds the variant's
  // own function. The override makes a finding from the send below name, say,
  // WriteWithDeletedRequest, which is what the case's caller field is compared with.
  sim::CallSiteOverride Named(Site);
  UCHAR Bytes[2] = {0x0A, 0x00};
  WDF_MEMORY_DESCRIPTOR Input;
  WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&Input, Bytes, sizeof(Bytes));
  return WdfIoTargetSendWriteSynchronously(Target, Request, &Input, nullptr, nullptr, nullptr);
}

// Stores the pointer and not the byte, so the byte must stay alive until the send that uses the
// entry has returned. SendReadSequence keeps both bytes as locals and sends before it leaves.
VOID SetSimpleTransfer(PSPB_TRANSFER_LIST_ENTRY Entry, SPB_TRANSFER_DIRECTION Direction, PUCHAR Byte) {
  Entry->Direction = Direction;
  Entry->Buffer.Format = SpbTransferBufferFormatSimple;
  Entry->Buffer.Simple.Buffer = Byte;
  Entry->Buffer.Simple.BufferCb = 1;
}

// A register read as one SPB sequence whose list claims `ListSize`; the site is the caller's.
NTSTATUS SendReadSequence(WDFIOTARGET Target, WDFREQUEST Request, ULONG ListSize,
                          PLATFORM_SITE Site = PLATFORM_SITE_HERE) {
  sim::CallSiteOverride Named(Site);
  UCHAR Address = vy3310::kWia;
  UCHAR Value = 0;
  SPB_TRANSFER_LIST_AND_ENTRIES<2> Sequence = {};
  // The size that passes is sizeof(SPB_TRANSFER_LIST), the list header with its one built-in
  // entry, and not the size of the whole sequence. SendSequenceOfWrongListSize passes 4 more than
  // that to plant its bug.
  Sequence.List.Size = ListSize;
  Sequence.List.TransferCount = 2;
  SetSimpleTransfer(&Sequence.List.Transfers[0], SpbTransferDirectionToDevice, &Address);
  // The list type has room for one entry, and the second follows it directly in MoreEntries. The
  // order matters: the register address goes out first, then the value comes in.
  SetSimpleTransfer(&Sequence.MoreEntries[0], SpbTransferDirectionFromDevice, &Value);
  WDF_MEMORY_DESCRIPTOR Input;
  // The descriptor covers both entries whatever ListSize claims, so a wrong list size is the one
  // thing amiss in the input. There is no output descriptor, since the byte read arrives through
  // the pointer in the second entry.
  WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&Input, &Sequence, sizeof(Sequence));
  return WdfIoTargetSendIoctlSynchronously(Target, Request, IOCTL_SPB_EXECUTE_SEQUENCE, &Input, nullptr, nullptr,
                                           nullptr);
}

// Starts a system thread, keeps a reference to its object and closes the handle, as the driver's worker start
// does. The thread's object, or none.
PVOID StartThread(PKSTART_ROUTINE Routine, PVOID Context) {
  // The caller owns the one reference that comes back and gives it up through JoinThread. Nothing
  // is left open when the creation fails.
  HANDLE Handle = nullptr;
  if (!NT_SUCCESS(PsCreateSystemThread(&Handle, THREAD_ALL_ACCESS, testsupport::kernel_handle_attributes(), nullptr,
                                       nullptr, Routine, Context))) {
    return nullptr;
  }
  PVOID Object = nullptr;
  // The reference has to be taken before the handle is closed, because the handle is what the
  // object is looked up by. Afterwards the reference alone keeps the object usable for a wait,
  // even if the thread has already ended.
  ObReferenceObjectByHandle(Handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &Object, nullptr);
  ZwClose(Handle);
  return Object;
}

// Uses up the caller's reference. After the return Object must not be touched again, and
// DereferenceTwice and WaitForReleasedThread plant their bugs by doing just that.
VOID JoinThread(PVOID Object) {
  KeWaitForSingleObject(Object, Executive, KernelMode, FALSE, nullptr);
  ObfDereferenceObject(Object);
}

// Returns after the routine has ended. A Context on the caller's stack therefore stays valid for
// the whole life of the thread, which ReleaseOnAnotherThread and OppositeOrderToTheWorker rely on.
VOID RunOnThread(PKSTART_ROUTINE Routine, PVOID Context) {
  JoinThread(StartThread(Routine, Context));
}

// The body for cases in which the thread's object or handle matters and its work does not. It ends
// as soon as it runs, so a join on it is short.
VOID NTAPI Nothing(PVOID) {}

// Adds the chip to the bus fixture and runs one table entry per test. All the groups below are
// instances of this one fixture, so a change to its set-up reaches every planted bug in the
// tables.
class PlantedBugTest : public testsupport::BusTest, public testing::WithParamInterface<PlantedBug> {
 protected:
  void SetUp() override {
    // Comes first because the lines below use the controller, device and target that the base
    // fixture provides.
    BusTest::SetUp();
    // The reporter passes the model's complaints on to the platform's verifier. That is how the
    // Chip cases can take them with the same code as the framework's own findings.
    controller_->attach(kModelAddress, std::make_shared<sim::chip::Vy3310Model>(sim::chip::Vy3310Config{},
                                                                                sim::misuse_reporter(platform())));
    // The name has to be published before open_target asks for it below.
    framework().publish_name(sim::resource_hub_path(kModelConnectionId),
                             std::make_shared<sim::I2cConnectionTarget>(platform(), controller_, kModelAddress));
    rig_.device = device_;
    rig_.target = target_;
    // Opening a target calls into the simulated platform, so it goes through run like the variants
    // do and not straight from the test's body.
    run([&] { rig_.chip = open_target(sim::resource_hub_path(kModelConnectionId)); });
    // A fatal failure in SetUp keeps the test body from running, so no variant works with a null
    // chip target.
    ASSERT_NE(rig_.chip, nullptr);
  }

  Rig rig_;
};

TEST_P(PlantedBugTest, IsFoundAtTheBrokenCallAndOnlyThere) {
  const PlantedBug& bug = GetParam();
  run([&] { bug.correct(rig_); });
  // Without the end-of-life checks here a correct variant of an at_teardown case would pass
  // without having been examined. A block it forgot to free, for instance, is found nowhere else.
  if (bug.checked == Checked::at_teardown) platform().check_teardown();
  // findings() just looks and leaves the list as it is. An empty list here also means that
  // whatever is found later belongs to the broken calls.
  ASSERT_TRUE(platform().verifier().findings().empty()) << "the correct calls:\n"
                                                        << platform().verifier().report_text();

  run([&] { bug.broken(rig_); });
  if (bug.checked == Checked::at_teardown) check_teardown();  // the fixture then checks only what is left
  // Taking removes the findings from the verifier. A companion left in the list would fail the
  // last check of this test.
  if (bug.also != nullptr) {
    EXPECT_FALSE(platform().verifier().take(bug.also).empty()) << bug.also;
  }
  auto findings = platform().verifier().take(bug.rule);
  // Fatal on purpose: the lines below index findings[0], which does not exist when the rule did
  // not fire. Two findings fail as well, so a check that reports the same bug twice is caught.
  ASSERT_EQ(findings.size(), 1u) << platform().verifier().report_text();
  EXPECT_EQ(findings[0].rule, bug.rule);
  EXPECT_EQ(findings[0].severity, bug.severity);
  EXPECT_EQ(findings[0].site.function, bug.caller) << findings[0].to_string();
  // A substring is enough, so the entries can leave out parts that change with edits, such as the
  // line number after "verifier_test.cpp:".
  EXPECT_NE(findings[0].message.find(bug.message), std::string::npos) << findings[0].message;
  EXPECT_TRUE(platform().verifier().findings().empty()) << "nothing else:\n" << platform().verifier().report_text();
  // Runs after the findings have been compared, so that what the clean-up does cannot change them.
  if (bug.cleanup != nullptr) run([&] { bug.cleanup(rig_); });
}

// --- Pool ---

VOID AllocateAndFree(const Rig&) {
  PVOID Block = ExAllocatePoolWithTag(NonPagedPoolNx, 24, kTag);
  ExFreePoolWithTag(Block, kTag);
}

VOID FreeTwice(const Rig&) {
  PVOID Block = ExAllocatePoolWithTag(NonPagedPoolNx, 24, kTag);
  // This free is in order, and its site is remembered. The message of the finding for the next one
  // quotes it as the place where the block was already freed.
  ExFreePoolWithTag(Block, kTag);
  ExFreePoolWithTag(Block, kTag);
}

VOID FreeWhatWasNeverAllocated(const Rig&) {
  // Memory of the program itself, which no allocation call ever returned. The verifier has no
  // record of it, so the rule is pool.bad_free and not pool.double_free.
  static UCHAR NotPool[16];
  ExFreePoolWithTag(NotPool, kTag);
}

VOID AllocateWithoutTag(const Rig&) {
  PVOID Block = ExAllocatePoolWithTag(NonPagedPoolNx, 24, 0);
  // Freed with the same zero tag it was allocated with, so neither a leak nor a tag mismatch joins
  // the finding for the missing tag.
  ExFreePoolWithTag(Block, 0);
}

VOID KeepOneBlock(const Rig&) {
  // The two sizes differ so that the message tells the blocks apart: the finding must name 40
  // bytes, the block kept, and not the 24 bytes freed below.
  PVOID Kept = ExAllocatePoolWithTag(NonPagedPoolNx, 40, kTag);
  (void)Kept;
  PVOID Freed = ExAllocatePoolWithTag(NonPagedPoolNx, 24, kTag);
  ExFreePoolWithTag(Freed, kTag);
}

VOID KeepTwoBlocks(const Rig&) {
  // The results are dropped, so neither block can be freed. The summary adds them up per tag: 2
  // blocks and 40 + 24 = 64 bytes in a single finding for this tag.
  ExAllocatePoolWithTag(NonPagedPoolNx, 40, kOtherTag);
  ExAllocatePoolWithTag(NonPagedPoolNx, 24, kOtherTag);
}

// A block left behind raises two rules at teardown, pool.leak for the block and
// pool.outstanding_by_tag for its tag. The last two entries each check one of them and name the
// other in the also field. The per-tag summary is a note where the leak itself is an error.
INSTANTIATE_TEST_SUITE_P(
    Pool, PlantedBugTest,
    testing::Values(PlantedBug{"double_free", AllocateAndFree, FreeTwice, "pool.double_free", "FreeTwice",
                               "a block already freed at FreeTwice (verifier_test.cpp:"},
                    PlantedBug{"free_of_no_block", AllocateAndFree, FreeWhatWasNeverAllocated, "pool.bad_free",
                               "FreeWhatWasNeverAllocated", "which is not an allocated block"},
                    PlantedBug{"zero_tag", AllocateAndFree, AllocateWithoutTag, "pool.zero_tag", "AllocateWithoutTag",
                               "without a tag"},
                    PlantedBug{"leak", AllocateAndFree, KeepOneBlock, "pool.leak", "KeepOneBlock",
                               "pool block of 40 bytes with tag \"UTLx\" was never freed", Checked::at_teardown,
                               Severity::error, "pool.outstanding_by_tag"},
                    PlantedBug{"outstanding_by_tag", AllocateAndFree, KeepTwoBlocks, "pool.outstanding_by_tag",
                               "KeepTwoBlocks", "tag \"SMag\": 2 blocks, 64 bytes still allocated",
                               Checked::at_teardown, Severity::note, "pool.leak"}),
    bug_name);

// --- Requests ---

VOID CreateSendDelete(const Rig& rig) {
  WDFREQUEST Request = nullptr;
  WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, rig.target, &Request);
  SendTwoBytes(rig.target, Request);
  SendReadSequence(rig.target, Request, sizeof(SPB_TRANSFER_LIST));
  WdfObjectDelete(Request);
}

VOID NeverDeleteRequest(const Rig& rig) {
  WDFREQUEST Request = nullptr;
  WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, rig.target, &Request);
  // The send is in order and the request is idle afterwards. What the teardown finds is the
  // missing delete alone.
  SendTwoBytes(rig.target, Request);
}

VOID WriteWithDeletedRequest(const Rig& rig) {
  WDFREQUEST Request = nullptr;
  WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, rig.target, &Request);
  // The variable keeps the old handle value after the delete, so the send below passes a handle
  // that was valid a moment ago. The verifier must recognise it and say where the request was
  // deleted.
  WdfObjectDelete(Request);
  SendTwoBytes(rig.target, Request);
}

VOID IoctlWithDeletedRequest(const Rig& rig) {
  WDFREQUEST Request = nullptr;
  WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, rig.target, &Request);
  WdfObjectDelete(Request);
  // The list size is the right one, so the deleted request is the one thing wrong with this call.
  SendReadSequence(rig.target, Request, sizeof(SPB_TRANSFER_LIST));
}

VOID DeleteRequestTwice(const Rig& rig) {
  WDFREQUEST Request = nullptr;
  WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, rig.target, &Request);
  SendTwoBytes(rig.target, Request);
  WdfObjectDelete(Request);
  // The first delete is in order. The finding belongs to this second one, and its message quotes
  // the site of the first.
  WdfObjectDelete(Request);
}

VOID ParentOnDeletedRequest(const Rig& rig) {
  WDFREQUEST Request = nullptr;
  WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, rig.target, &Request);
  WdfObjectDelete(Request);
  WDF_OBJECT_ATTRIBUTES Attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&Attributes);
  // Neither call is given the deleted request as its own object here: it is handed over inside a
  // record. The check must look at ParentObject as well as at the plain arguments.
  Attributes.ParentObject = Request;
  WDFREQUEST Child = nullptr;
  // Should the creation be let through, the child is deleted, so that no request.leak is added to
  // the finding the case looks for.
  if (NT_SUCCESS(WdfRequestCreate(&Attributes, rig.target, &Child))) WdfObjectDelete(Child);
}

// A request made a child of the target it is sent to goes when the target goes.
VOID SendAfterTheParentWentWithIt(const Rig& rig) {
  // A target of its own, opened just to be deleted. Deleting rig.target instead would make the
  // send below fail on the target and not on the request.
  WDFIOTARGET Target = harness::open_remote_target(rig.device, sim::resource_hub_path(testsupport::kConnectionId));
  WDF_OBJECT_ATTRIBUTES Attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&Attributes);
  Attributes.ParentObject = Target;
  WDFREQUEST Request = nullptr;
  // The request is created for rig.target but hangs below Target. Giving a request a parent is a
  // finding in itself, request.parent, which the table entry takes through its also field.
  WdfRequestCreate(&Attributes, rig.target, &Request);
  // Framework objects are deleted together with their parent, so this line ends the life of
  // Request without naming it. The finding must still give this function as the place of the
  // deletion.
  WdfObjectDelete(Target);
  SendTwoBytes(rig.target, Request);
}

// The three ways to use a request after its deletion, send, delete and parent, share one rule.
// They are told apart by the message, which names the call that was given the old handle.
INSTANTIATE_TEST_SUITE_P(
    Requests, PlantedBugTest,
    testing::Values(PlantedBug{"leak", CreateSendDelete, NeverDeleteRequest, "request.leak", "NeverDeleteRequest",
                               "never deleted", Checked::at_teardown},
                    PlantedBug{"write_after_delete", CreateSendDelete, WriteWithDeletedRequest,
                               "request.use_after_delete", "WriteWithDeletedRequest",
                               "WdfIoTargetSendWriteSynchronously used a request deleted at WriteWithDeletedRequest"},
                    PlantedBug{"ioctl_after_delete", CreateSendDelete, IoctlWithDeletedRequest,
                               "request.use_after_delete", "IoctlWithDeletedRequest",
                               "WdfIoTargetSendIoctlSynchronously used a request deleted at IoctlWithDeletedRequest"},
                    PlantedBug{"deleted_twice", CreateSendDelete, DeleteRequestTwice, "request.use_after_delete",
                               "DeleteRequestTwice", "WdfObjectDelete of a request already deleted at"},
                    PlantedBug{"parent_after_delete", CreateSendDelete, ParentOnDeletedRequest,
                               "request.use_after_delete", "ParentOnDeletedRequest",
                               "WdfRequestCreate given as ParentObject a request deleted at"},
                    PlantedBug{"deleted_with_its_parent", CreateSendDelete, SendAfterTheParentWentWithIt,
                               "request.use_after_delete", "SendAfterTheParentWentWithIt",
                               "used a request deleted at SendAfterTheParentWentWithIt", Checked::at_once,
                               Severity::error, "request.parent"}),
    bug_name);

// --- Wait locks ---

struct TwoThreads {
  WDFWAITLOCK Lock = nullptr;
};

// The correct run for the WaitLocks group and also for the context type case in the Records group,
// which creates a lock too.
VOID CreateTakeReleaseDelete(const Rig&) {
  WDFWAITLOCK Lock = nullptr;
  WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &Lock);
  WdfWaitLockAcquire(Lock, nullptr);
  WdfWaitLockRelease(Lock);
  WdfObjectDelete(Lock);
}

// With a time-out, so that the second acquire gives up instead of waiting for itself for ever.
VOID AcquireTwice(const Rig&) {
  WDFWAITLOCK Lock = nullptr;
  WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &Lock);
  WdfWaitLockAcquire(Lock, nullptr);
  // In units of 100 ns and relative to now, this is 100 microseconds. An acquire with any time-out
  // is a finding of its own here, wait_lock.timeout, which the table entry takes as the companion.
  LONGLONG Timeout = -1000;
  // Compared with STATUS_SUCCESS and not through NT_SUCCESS, because STATUS_TIMEOUT also counts as
  // a success for that macro. With NT_SUCCESS the lock would be released here without having been
  // acquired, and the release below would then be one too many.
  if (WdfWaitLockAcquire(Lock, &Timeout) == STATUS_SUCCESS) WdfWaitLockRelease(Lock);
  WdfWaitLockRelease(Lock);
  WdfObjectDelete(Lock);
}

VOID ReleaseWithoutAcquire(const Rig&) {
  WDFWAITLOCK Lock = nullptr;
  WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &Lock);
  // The lock was created and never acquired, so there is no owner at all. The same rule covers a
  // release by the wrong thread, and the message says which of the two it was.
  WdfWaitLockRelease(Lock);
  WdfObjectDelete(Lock);
}

VOID NTAPI ReleaseOnWorker(PVOID Context) {
  // The expected site is this routine and not ReleaseOnAnotherThread, since the call that breaks
  // the rule is made here, on the worker.
  WdfWaitLockRelease(static_cast<TwoThreads*>(Context)->Lock);
}

VOID ReleaseOnAnotherThread(const Rig&) {
  TwoThreads Shared;
  WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &Shared.Lock);
  WdfWaitLockAcquire(Shared.Lock, nullptr);
  RunOnThread(ReleaseOnWorker, &Shared);
  // The owner's release must still be in order. The case allows a single finding, so the worker's
  // attempt may not have taken the lock away from its owner.
  WdfWaitLockRelease(Shared.Lock);
  WdfObjectDelete(Shared.Lock);
}

VOID DeleteHeldLock(const Rig&) {
  WDFWAITLOCK Lock = nullptr;
  WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &Lock);
  WdfWaitLockAcquire(Lock, nullptr);
  // The lock goes while its owner still holds it, and no release follows. A release after this
  // point would add wait_lock.use_after_delete.
  WdfObjectDelete(Lock);
}

VOID AcquireDeletedLock(const Rig&) {
  WDFWAITLOCK Lock = nullptr;
  WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &Lock);
  WdfObjectDelete(Lock);
  // If the acquire of the deleted lock were to succeed, the release would follow so as not to
  // leave it held. The case then fails on the second finding instead of passing by accident.
  if (NT_SUCCESS(WdfWaitLockAcquire(Lock, nullptr))) WdfWaitLockRelease(Lock);
}

VOID ReleaseDeletedLock(const Rig&) {
  WDFWAITLOCK Lock = nullptr;
  WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &Lock);
  WdfWaitLockAcquire(Lock, nullptr);
  WdfWaitLockRelease(Lock);
  WdfObjectDelete(Lock);
  // The acquire and release before the delete are balanced, so the rule that applies here is the
  // use of a deleted lock and not a release by a thread that does not own it.
  WdfWaitLockRelease(Lock);
}

VOID DeleteLockTwice(const Rig&) {
  WDFWAITLOCK Lock = nullptr;
  WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &Lock);
  WdfObjectDelete(Lock);
  WdfObjectDelete(Lock);
}

VOID ParentOnDeletedLock(const Rig&) {
  WDFWAITLOCK Lock = nullptr;
  WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &Lock);
  WdfObjectDelete(Lock);
  WDF_OBJECT_ATTRIBUTES Attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&Attributes);
  // The counterpart of ParentOnDeletedRequest for wait locks: the stale handle reaches the
  // framework inside the attributes record.
  Attributes.ParentObject = Lock;
  WDFWAITLOCK Child = nullptr;
  if (NT_SUCCESS(WdfWaitLockCreate(&Attributes, &Child))) WdfObjectDelete(Child);
}

VOID KeepHoldingLock(const Rig&) {
  WDFWAITLOCK Lock = nullptr;
  WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &Lock);
  // Left neither released nor deleted. At the call itself nothing is wrong yet, so the finding
  // comes from the end-of-life checks, and these point back to this function.
  WdfWaitLockAcquire(Lock, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    WaitLocks, PlantedBugTest,
    testing::Values(
        PlantedBug{"recursive_acquire", CreateTakeReleaseDelete, AcquireTwice, "wait_lock.recursive_acquire",
                   "AcquireTwice", "a thread acquires a wait lock it already holds (acquired at AcquireTwice",
                   Checked::at_once, Severity::error, "wait_lock.timeout"},
        PlantedBug{"release_unheld", CreateTakeReleaseDelete, ReleaseWithoutAcquire, "wait_lock.release_not_owner",
                   "ReleaseWithoutAcquire", "release of a wait lock nobody holds"},
        PlantedBug{"release_by_another_thread", CreateTakeReleaseDelete, ReleaseOnAnotherThread,
                   "wait_lock.release_not_owner", "ReleaseOnWorker", "release of a wait lock held by another thread"},
        PlantedBug{"deleted_while_held", CreateTakeReleaseDelete, DeleteHeldLock, "wait_lock.deleted_while_held",
                   "DeleteHeldLock", "deleted while held"},
        PlantedBug{"acquire_after_delete", CreateTakeReleaseDelete, AcquireDeletedLock, "wait_lock.use_after_delete",
                   "AcquireDeletedLock", "WdfWaitLockAcquire used a wait lock deleted at AcquireDeletedLock"},
        PlantedBug{"release_after_delete", CreateTakeReleaseDelete, ReleaseDeletedLock, "wait_lock.use_after_delete",
                   "ReleaseDeletedLock", "WdfWaitLockRelease used a wait lock deleted at ReleaseDeletedLock"},
        PlantedBug{"deleted_twice", CreateTakeReleaseDelete, DeleteLockTwice, "wait_lock.use_after_delete",
                   "DeleteLockTwice", "WdfObjectDelete of a wait lock already deleted at DeleteLockTwice"},
        PlantedBug{"parent_after_delete", CreateTakeReleaseDelete, ParentOnDeletedLock, "wait_lock.use_after_delete",
                   "ParentOnDeletedLock", "WdfWaitLockCreate given as ParentObject a wait lock deleted at"},
        PlantedBug{"held_at_teardown", CreateTakeReleaseDelete, KeepHoldingLock, "wait_lock.held_at_teardown",
                   "KeepHoldingLock", "still held", Checked::at_teardown}),
    bug_name);

// --- Lock order ---

struct Locks {
  WDFWAITLOCK A = nullptr;
  WDFWAITLOCK B = nullptr;
  WDFWAITLOCK C = nullptr;
};

// The order of creation is relied on: SummaryListsEachOrderWithItsCountAndEachCycleOnce expects
// the three locks to have consecutive numbers in the order A, B, C. The summary text must also
// name this function as the place they were created.
VOID CreateLocks(Locks* L) {
  WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &L->A);
  WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &L->B);
  WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &L->C);
}

VOID DeleteLocks(Locks* L) {
  WdfObjectDelete(L->A);
  WdfObjectDelete(L->B);
  WdfObjectDelete(L->C);
}

VOID TakeFirstThenSecond(WDFWAITLOCK First, WDFWAITLOCK Second, PLATFORM_SITE Site = PLATFORM_SITE_HERE) {
  // The default argument is taken in the small wrappers below, so the findings name TakeAThenB or
  // TakeBThenA. That name tells the order, which the name of this shared function would not.
  sim::CallSiteOverride Named(Site);
  WdfWaitLockAcquire(First, nullptr);
  WdfWaitLockAcquire(Second, nullptr);
  WdfWaitLockRelease(Second);
  WdfWaitLockRelease(First);
}

// Takes no site of its own, which is why the reported function is this wrapper and not the variant
// that calls it.
VOID TakeAThenB(Locks* L) {
  TakeFirstThenSecond(L->A, L->B);
}
VOID TakeBThenC(Locks* L) {
  TakeFirstThenSecond(L->B, L->C);
}
VOID TakeBThenA(Locks* L) {
  TakeFirstThenSecond(L->B, L->A);
}
VOID TakeCThenA(Locks* L) {
  TakeFirstThenSecond(L->C, L->A);
}

// Every thread takes the locks in one order, A before B before C.
VOID OneOrder(const Rig&) {
  Locks L;
  CreateLocks(&L);
  TakeAThenB(&L);
  TakeBThenC(&L);
  TakeAThenB(&L);
  DeleteLocks(&L);
}

// The opposite order later on the same thread: no deadlock in this run, but two threads could deadlock on it.
VOID OppositeOrderLater(const Rig&) {
  Locks L;
  CreateLocks(&L);
  TakeAThenB(&L);
  TakeBThenA(&L);
  DeleteLocks(&L);
}

// No two locks are ever taken in both orders here. The cycle appears with the third step, when C
// to A closes the path from A over B to C, so a check that compares pairs alone would miss it.
VOID ThreeLockCycle(const Rig&) {
  Locks L;
  CreateLocks(&L);
  TakeAThenB(&L);
  TakeBThenC(&L);
  TakeCThenA(&L);
  DeleteLocks(&L);
}

VOID NTAPI TakeAThenBOnWorker(PVOID Context) {
  TakeAThenB(static_cast<Locks*>(Context));
}

VOID OppositeOrderToTheWorker(const Rig&) {
  Locks L;
  CreateLocks(&L);
  // The worker has ended before this thread takes the locks the other way round, so this run
  // cannot deadlock. The finding must come from the remembered orders, and those must be kept
  // across threads.
  RunOnThread(TakeAThenBOnWorker, &L);
  TakeBThenA(&L);
  DeleteLocks(&L);
}

// In each case the site is the acquire that closes the cycle, and the message names an earlier
// acquire on the cycle. For three_locks these are TakeCThenA and TakeBThenC.
INSTANTIATE_TEST_SUITE_P(LockOrder, PlantedBugTest,
                         testing::Values(PlantedBug{"two_locks_one_thread", OneOrder, OppositeOrderLater,
                                                    "wait_lock.order_cycle", "TakeBThenA", "acquired at TakeAThenB"},
                                         PlantedBug{"three_locks", OneOrder, ThreeLockCycle, "wait_lock.order_cycle",
                                                    "TakeCThenA", "acquired at TakeBThenC"},
                                         PlantedBug{"two_threads", OneOrder, OppositeOrderToTheWorker,
                                                    "wait_lock.order_cycle", "TakeBThenA", "acquired at TakeAThenB"}),
                         bug_name);

// --- Events and threads ---

VOID WaitForTwoEvents(const Rig&) {
  static KEVENT Events[2];
  KeInitializeEvent(&Events[0], SynchronizationEvent, FALSE);
  KeInitializeEvent(&Events[1], SynchronizationEvent, FALSE);
  PVOID Objects[] = {&Events[0], &Events[1]};
  // A time-out of zero: neither event is signalled, so the wait gives up at once and does not stop
  // the test.
  LARGE_INTEGER Poll = Relative(0);
  KeWaitForMultipleObjects(2, Objects, WaitAny, Executive, KernelMode, FALSE, &Poll, nullptr);
  KeSetEvent(&Events[0], 0, FALSE);
  KeResetEvent(&Events[0]);
}

VOID WaitForTwoEventsOneUninitialized(const Rig&) {
  // Static storage starts out as zeros, so the event that is skipped below has known content and
  // not leftovers of the stack. These are not the events of WaitForTwoEvents, whose initialization
  // therefore does not count here.
  static KEVENT Events[2];
  KeInitializeEvent(&Events[0], SynchronizationEvent, FALSE);
  // The initialized event comes first, at index 0, and the other one at index 1. The message must
  // say "object 1", which shows that the check goes past the first object and reports the right
  // index.
  PVOID Objects[] = {&Events[0], &Events[1]};
  LARGE_INTEGER Poll = Relative(0);
  KeWaitForMultipleObjects(2, Objects, WaitAny, Executive, KernelMode, FALSE, &Poll, nullptr);
}

VOID SignalUninitializedEvent(const Rig&) {
  // All zeros and never passed to KeInitializeEvent. Its address is known to nothing else in the
  // file, so no other case can have initialized it.
  static KEVENT Event;
  KeSetEvent(&Event, 0, FALSE);
}

VOID ResetUninitializedEvent(const Rig&) {
  static KEVENT Event;
  KeResetEvent(&Event);
}

VOID WaitOnEventInBlock(const Rig&) {
  // The block has the size of the event itself, so the event lives exactly as long as the block.
  // This correct variant frees it after the last wait.
  auto* Event = static_cast<PKEVENT>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KEVENT), kTag));
  KeInitializeEvent(Event, SynchronizationEvent, FALSE);
  LARGE_INTEGER Poll = Relative(0);
  KeWaitForSingleObject(Event, Executive, KernelMode, FALSE, &Poll);
  ExFreePoolWithTag(Event, kTag);
}

VOID WaitOnEventInFreedBlock(const Rig&) {
  auto* Event = static_cast<PKEVENT>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KEVENT), kTag));
  KeInitializeEvent(Event, SynchronizationEvent, FALSE);
  // The event was initialized, yet the expected rule is wait.uninitialized_object: once the block
  // is freed, the initialization no longer counts for that address.
  ExFreePoolWithTag(Event, kTag);
  LARGE_INTEGER Poll = Relative(0);
  KeWaitForSingleObject(Event, Executive, KernelMode, FALSE, &Poll);
}

VOID StartAndJoin(const Rig&) {
  RunOnThread(Nothing, nullptr);
}

VOID KeepThreadReference(const Rig&) {
  HANDLE Handle = nullptr;
  PsCreateSystemThread(&Handle, THREAD_ALL_ACCESS, testsupport::kernel_handle_attributes(), nullptr, nullptr, Nothing,
                       nullptr);
  PVOID Object = nullptr;
  ObReferenceObjectByHandle(Handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &Object, nullptr);
  // Handle closed and thread waited for, so neither a handle leak nor a running thread is left.
  // The reference taken above is the one thing that remains for the teardown to find.
  ZwClose(Handle);
  KeWaitForSingleObject(Object, Executive, KernelMode, FALSE, nullptr);
}

VOID DereferenceTwice(const Rig&) {
  PVOID Object = StartThread(Nothing, nullptr);
  JoinThread(Object);
  // StartThread took one reference and JoinThread gave it back. This release is the second for a
  // single taking, which is what the underflow rule counts.
  ObfDereferenceObject(Object);
}

VOID WaitForReleasedThread(const Rig&) {
  PVOID Object = StartThread(Nothing, nullptr);
  JoinThread(Object);
  // The address is still in the variable, but the reference behind it is gone. The thread has
  // ended as well, so this is about the right to use the object and not about a thread that still
  // runs.
  KeWaitForSingleObject(Object, Executive, KernelMode, FALSE, nullptr);
}

VOID WaitForReleasedThreadAmongEvents(const Rig&) {
  static KEVENT Event;
  KeInitializeEvent(&Event, SynchronizationEvent, FALSE);
  PVOID Object = StartThread(Nothing, nullptr);
  JoinThread(Object);
  // The event is valid and not signalled, and the stale object sits at index 1, which the message
  // must name.
  PVOID Objects[] = {&Event, Object};
  KeWaitForMultipleObjects(2, Objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
}

// A thread that waits for its own end, through its object, among other objects, or through a handle.
struct SelfWait {
  KEVENT Ready;
  PVOID Object = nullptr;
  HANDLE Handle = nullptr;
};

VOID NTAPI WaitForOwnObject(PVOID Context) {
  auto* Self = static_cast<SelfWait*>(Context);
  KeWaitForSingleObject(&Self->Ready, Executive, KernelMode, FALSE, nullptr);
  // This wait could never be satisfied, as the thread ends after it returns. StartSelfWaiter joins
  // this thread without a time-out, so the case completes because the wait is reported and comes
  // back.
  KeWaitForSingleObject(Self->Object, Executive, KernelMode, FALSE, nullptr);
}

VOID NTAPI WaitForOwnObjectAmongOthers(PVOID Context) {
  auto* Self = static_cast<SelfWait*>(Context);
  KeWaitForSingleObject(&Self->Ready, Executive, KernelMode, FALSE, nullptr);
  PVOID Objects[] = {&Self->Ready, Self->Object};
  // Ready has to be unsignalled here, or the wait for any of the two objects could end through
  // index 0. The reset makes sure of that whatever state the event was left in.
  KeResetEvent(&Self->Ready);
  KeWaitForMultipleObjects(2, Objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
}

VOID NTAPI WaitForOwnHandle(PVOID Context) {
  auto* Self = static_cast<SelfWait*>(Context);
  KeWaitForSingleObject(&Self->Ready, Executive, KernelMode, FALSE, nullptr);
  // The same mistake through a handle instead of an object pointer. It goes through another kernel
  // call, so it needs a case of its own.
  ZwWaitForSingleObject(Self->Handle, FALSE, nullptr);
}

// The correct counterpart of the three routines above: it waits for the starter's signal and then
// ends, without waiting for itself.
VOID NTAPI WaitForReady(PVOID Context) {
  KeWaitForSingleObject(&static_cast<SelfWait*>(Context)->Ready, Executive, KernelMode, FALSE, nullptr);
}

VOID StartSelfWaiter(PKSTART_ROUTINE Routine) {
  SelfWait Self;
  KeInitializeEvent(&Self.Ready, SynchronizationEvent, FALSE);
  PsCreateSystemThread(&Self.Handle, THREAD_ALL_ACCESS, testsupport::kernel_handle_attributes(), nullptr, nullptr,
                       Routine, &Self);
  ObReferenceObjectByHandle(Self.Handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &Self.Object, nullptr);
  // Set after both the handle and the object are stored. Signalling any earlier would let the
  // thread read a null Object or Handle.
  KeSetEvent(&Self.Ready, 0, FALSE);
  // Keeps Self on the stack until the thread has ended. The reference and the handle are given
  // back after that, so no leak joins the finding of the broken variants.
  KeWaitForSingleObject(Self.Object, Executive, KernelMode, FALSE, nullptr);
  ObfDereferenceObject(Self.Object);
  ZwClose(Self.Handle);
}

VOID StartWaiterForReady(const Rig&) {
  StartSelfWaiter(WaitForReady);
}
VOID StartWaiterForOwnObject(const Rig&) {
  StartSelfWaiter(WaitForOwnObject);
}
VOID StartWaiterForOwnObjectAmongOthers(const Rig&) {
  StartSelfWaiter(WaitForOwnObjectAmongOthers);
}
VOID StartWaiterForOwnHandle(const Rig&) {
  StartSelfWaiter(WaitForOwnHandle);
}

// Ends when the event it was given is signalled. LeaveThreadRunning uses it to have a thread that
// is blocked when the teardown checks run.
VOID NTAPI WaitForever(PVOID Event) {
  KeWaitForSingleObject(Event, Executive, KernelMode, FALSE, nullptr);
}

// At namespace scope because the thread goes on waiting after LeaveThreadRunning has returned, and
// because EndThreadLeftRunning has to reach the same event later.
KEVENT Never;

VOID LeaveThreadRunning(const Rig&) {
  KeInitializeEvent(&Never, SynchronizationEvent, FALSE);
  HANDLE Handle = nullptr;
  PsCreateSystemThread(&Handle, THREAD_ALL_ACCESS, testsupport::kernel_handle_attributes(), nullptr, nullptr,
                       WaitForever, &Never);
  // Closing the handle keeps thread.handle_leak out of the result and does not end the thread.
  ZwClose(Handle);
}

// The thread left running ends, so that nothing of it outlives the test.
VOID EndThreadLeftRunning(const Rig&) {
  KeSetEvent(&Never, 0, FALSE);
}

// The last entry is the one that needs a clean-up. Since the fields go by position, it writes out
// the severity and an empty companion rule to get there.
INSTANTIATE_TEST_SUITE_P(
    EventsAndThreads, PlantedBugTest,
    testing::Values(PlantedBug{"wait_for_many_uninitialized", WaitForTwoEvents, WaitForTwoEventsOneUninitialized,
                               "wait.uninitialized_object", "WaitForTwoEventsOneUninitialized", "wait on object 1"},
                    PlantedBug{"set_uninitialized", WaitForTwoEvents, SignalUninitializedEvent, "event.uninitialized",
                               "SignalUninitializedEvent", "KeSetEvent on an event that was never initialized"},
                    PlantedBug{"reset_uninitialized", WaitForTwoEvents, ResetUninitializedEvent, "event.uninitialized",
                               "ResetUninitializedEvent", "KeResetEvent on an event that was never initialized"},
                    PlantedBug{"wait_on_event_in_freed_pool", WaitOnEventInBlock, WaitOnEventInFreedBlock,
                               "wait.uninitialized_object", "WaitOnEventInFreedBlock", "not an initialized event"},
                    PlantedBug{"reference_kept", StartAndJoin, KeepThreadReference, "thread.reference_leak",
                               "KeepThreadReference", "1 reference(s) to system thread", Checked::at_teardown},
                    PlantedBug{"reference_released_twice", StartAndJoin, DereferenceTwice, "thread.reference_underflow",
                               "DereferenceTwice", "released more often than taken"},
                    PlantedBug{"wait_after_release", StartAndJoin, WaitForReleasedThread, "thread.use_after_release",
                               "WaitForReleasedThread", "no longer references"},
                    PlantedBug{"wait_for_many_after_release", StartAndJoin, WaitForReleasedThreadAmongEvents,
                               "thread.use_after_release", "WaitForReleasedThreadAmongEvents", "(object 1)"},
                    PlantedBug{"wait_for_own_object", StartWaiterForReady, StartWaiterForOwnObject,
                               "thread.wait_for_self", "WaitForOwnObject", "waits for its own end"},
                    PlantedBug{"wait_for_own_object_among_others", StartWaiterForReady,
                               StartWaiterForOwnObjectAmongOthers, "thread.wait_for_self",
                               "WaitForOwnObjectAmongOthers", "(object 1)"},
                    PlantedBug{"wait_for_own_handle", StartWaiterForReady, StartWaiterForOwnHandle,
                               "thread.wait_for_self", "WaitForOwnHandle", "waits for its own end"},
                    PlantedBug{"still_running_at_unload", StartAndJoin, LeaveThreadRunning, "thread.still_running",
                               "LeaveThreadRunning", "is still running", Checked::at_teardown, Severity::error, nullptr,
                               EndThreadLeftRunning}),
    bug_name);

// --- Timer resolution ---

VOID RequestAndRelease(const Rig&) {
  // The resolution is in units of 100 ns, so 10000 asks for 1 ms. Each request has to be matched
  // by one release.
  ExSetTimerResolution(10000, TRUE);
  ExSetTimerResolution(10000, FALSE);
}

VOID RequestOnly(const Rig&) {
  ExSetTimerResolution(10000, TRUE);
}

VOID ReleaseOnly(const Rig&) {
  ExSetTimerResolution(10000, FALSE);
}

VOID RequestTwiceReleaseOnce(const Rig&) {
  ExSetTimerResolution(10000, TRUE);
  // Made through RequestOnly so that the two open requests carry different sites. After one
  // release the finding must name RequestTwiceReleaseOnce, the earlier of them. The empty Rig is
  // enough because RequestOnly does not look at it.
  RequestOnly({});
  ExSetTimerResolution(10000, FALSE);
}

// The counts in the messages include the correct run, which adds one request and one release. A
// lone request thus reads 2 and 1, a lone release 1 and 2, and two requests with one release 3 and
// 2.
INSTANTIATE_TEST_SUITE_P(
    TimerResolution, PlantedBugTest,
    testing::Values(PlantedBug{"request_never_released", RequestAndRelease, RequestOnly, "timer.unbalanced",
                               "RequestOnly", "timer resolution: 2 requests, 1 releases", Checked::at_teardown,
                               Severity::note},
                    PlantedBug{"release_without_request", RequestAndRelease, ReleaseOnly, "timer.unbalanced",
                               "ReleaseOnly", "timer resolution: 1 requests, 2 releases", Checked::at_teardown,
                               Severity::note},
                    PlantedBug{"earliest_unreleased_named", RequestAndRelease, RequestTwiceReleaseOnce,
                               "timer.unbalanced", "RequestTwiceReleaseOnce",
                               "timer resolution: 3 requests, 2 releases", Checked::at_teardown, Severity::note}),
    bug_name);

// --- Records handed across ---

VOID CreateRequestWithAttributesOfSize(WDFIOTARGET Target, ULONG Size, PLATFORM_SITE Site = PLATFORM_SITE_HERE) {
  sim::CallSiteOverride Named(Site);
  WDF_OBJECT_ATTRIBUTES Attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&Attributes);
  // Set after the INIT call, which has filled in the proper size. The other fields keep their
  // regular values, so the size is the one deviation.
  Attributes.Size = Size;
  WDFREQUEST Request = nullptr;
  if (NT_SUCCESS(WdfRequestCreate(&Attributes, Target, &Request))) WdfObjectDelete(Request);
}

VOID CreateRequestWithAttributes(const Rig& rig) {
  CreateRequestWithAttributesOfSize(rig.target, sizeof(WDF_OBJECT_ATTRIBUTES));
}
VOID CreateRequestWithShortAttributes(const Rig& rig) {
  CreateRequestWithAttributesOfSize(rig.target, sizeof(WDF_OBJECT_ATTRIBUTES) - 4);
}

VOID CreateLockWithContextTypeOfSize(ULONG Size, PLATFORM_SITE Site = PLATFORM_SITE_HERE) {
  sim::CallSiteOverride Named(Site);
  // The attributes below hold just a pointer to this record, so it is static and stays valid
  // beyond the call, as context type records usually do.
  static WDF_OBJECT_CONTEXT_TYPE_INFO Type{};
  static char Name[] = "LOCK_CONTEXT";
  Type.Size = Size;
  Type.ContextName = Name;
  Type.ContextSize = 16;
  WDF_OBJECT_ATTRIBUTES Attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&Attributes);
  Attributes.ContextTypeInfo = &Type;
  WDFWAITLOCK Lock = nullptr;
  if (NT_SUCCESS(WdfWaitLockCreate(&Attributes, &Lock))) WdfObjectDelete(Lock);
}

VOID CreateLockWithBadContextType(const Rig&) {
  // Too large by 8, where most of the other size cases are too small. The check has to compare for
  // the exact size and not for a minimum.
  CreateLockWithContextTypeOfSize(sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO) + 8);
}

VOID StartThreadWithAttributesOfLength(ULONG Length, PLATFORM_SITE Site = PLATFORM_SITE_HERE) {
  sim::CallSiteOverride Named(Site);
  OBJECT_ATTRIBUTES Attributes;
  InitializeObjectAttributes(&Attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  // Overwrites the length that InitializeObjectAttributes has put in. The correct variant writes
  // the same value again, so both variants run through the same lines.
  Attributes.Length = Length;
  HANDLE Handle = nullptr;
  // The record may be refused, and then there is no thread and no handle to give back. If it is
  // accepted, the thread is joined below so that nothing is left over.
  if (!NT_SUCCESS(PsCreateSystemThread(&Handle, THREAD_ALL_ACCESS, &Attributes, nullptr, nullptr, Nothing, nullptr))) {
    return;
  }
  PVOID Object = nullptr;
  ObReferenceObjectByHandle(Handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &Object, nullptr);
  ZwClose(Handle);
  JoinThread(Object);
}

VOID StartThreadWithAttributes(const Rig&) {
  StartThreadWithAttributesOfLength(sizeof(OBJECT_ATTRIBUTES));
}
VOID StartThreadWithShortAttributes(const Rig&) {
  StartThreadWithAttributesOfLength(sizeof(OBJECT_ATTRIBUTES) - 4);
}

VOID SendWithOptionsOfSize(WDFIOTARGET Target, ULONG Size, PLATFORM_SITE Site = PLATFORM_SITE_HERE) {
  sim::CallSiteOverride Named(Site);
  UCHAR Bytes[2] = {0x0A, 0x00};
  WDF_MEMORY_DESCRIPTOR Input;
  WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&Input, Bytes, sizeof(Bytes));
  WDF_REQUEST_SEND_OPTIONS Options;
  WDF_REQUEST_SEND_OPTIONS_INIT(&Options, 0);
  WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&Options, -10000);
  // Has to come after both option macros, since the INIT one sets the size. The broken variant
  // takes 8 off the 16 bytes, hence "is 8, expected 16" in its message.
  Options.Size = Size;
  // Sent without a request of its own, which the framework allows, so there is nothing to delete
  // and no finding about requests can mix in.
  WdfIoTargetSendWriteSynchronously(Target, nullptr, &Input, nullptr, &Options, nullptr);
}

VOID SendWithOptions(const Rig& rig) {
  SendWithOptionsOfSize(rig.target, sizeof(WDF_REQUEST_SEND_OPTIONS));
}
VOID SendWithShortOptions(const Rig& rig) {
  SendWithOptionsOfSize(rig.target, sizeof(WDF_REQUEST_SEND_OPTIONS) - 8);
}

VOID SendFromDescriptor(WDFIOTARGET Target, WDF_MEMORY_DESCRIPTOR_TYPE Type, PVOID Buffer,
                        PLATFORM_SITE Site = PLATFORM_SITE_HERE) {
  sim::CallSiteOverride Named(Site);
  WDF_MEMORY_DESCRIPTOR Input;
  WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&Input, Buffer, 2);
  // The INIT call has marked the descriptor as a plain buffer, and this replaces that mark alone.
  // For the MDL case the pointer still leads to ordinary bytes, so the check must act on the type
  // before anything uses the pointer as an MDL.
  Input.Type = Type;
  WdfIoTargetSendWriteSynchronously(Target, nullptr, &Input, nullptr, nullptr, nullptr);
}

UCHAR TwoBytes[2] = {0x0A, 0x00};

VOID SendFromBuffer(const Rig& rig) {
  SendFromDescriptor(rig.target, WdfMemoryDescriptorTypeBuffer, TwoBytes);
}
VOID SendFromMdlDescriptor(const Rig& rig) {
  SendFromDescriptor(rig.target, WdfMemoryDescriptorTypeMdl, TwoBytes);
}
VOID SendFromMissingBuffer(const Rig& rig) {
  SendFromDescriptor(rig.target, WdfMemoryDescriptorTypeBuffer, nullptr);
}

// Each parameter after the rig bends one property of the open. With the full size, no cut and no
// sharing the call is correct, which is what OpenTarget passes.
VOID OpenWithParams(const Rig& rig, ULONG Size, USHORT NameLengthCut, ULONG ShareAccess = 0,
                    PLATFORM_SITE Site = PLATFORM_SITE_HERE) {
  sim::CallSiteOverride Named(Site);
  WDFIOTARGET Target = nullptr;
  WDF_OBJECT_ATTRIBUTES Attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&Attributes);
  // Needed even in the broken variants: a target created without a parent is a finding of its own,
  // io_target.no_parent.
  Attributes.ParentObject = rig.device;
  WdfIoTargetCreate(rig.device, &Attributes, &Target);
  std::u16string Name = sim::resource_hub_path(testsupport::kConnectionId);
  UNICODE_STRING Path;
  // The string is not copied into Path, so Name has to live until the open has returned.
  Path.Buffer = Name.data();
  // Counted strings give their length in bytes. Each character takes 2, so a cut of 1 leaves an
  // odd length that no whole number of characters can have.
  Path.Length = static_cast<USHORT>(Name.size() * sizeof(WCHAR) - NameLengthCut);
  // Stays uncut, so that Length remains within MaximumLength and the odd length is the one fault
  // of the name.
  Path.MaximumLength = static_cast<USHORT>(Name.size() * sizeof(WCHAR));
  WDF_IO_TARGET_OPEN_PARAMS Params{};
  Params.Size = Size;
  Params.Type = WdfIoTargetOpenByName;
  Params.TargetDeviceName = Path;
  Params.DesiredAccess = 0x1F01FF;
  Params.ShareAccess = ShareAccess;
  Params.CreateDisposition = 1;
  Params.CreateOptions = 0x40;
  WdfIoTargetOpen(Target, &Params);
  // Deleted whether or not the open was accepted, because the target exists since its creation
  // above.
  WdfObjectDelete(Target);
}

VOID OpenTarget(const Rig& rig) {
  OpenWithParams(rig, sizeof(WDF_IO_TARGET_OPEN_PARAMS), 0);
}
VOID OpenWithShortParams(const Rig& rig) {
  OpenWithParams(rig, sizeof(WDF_IO_TARGET_OPEN_PARAMS) - 4, 0);
}
VOID OpenShared(const Rig& rig) {
  OpenWithParams(rig, sizeof(WDF_IO_TARGET_OPEN_PARAMS), 0, 1);
}
VOID CreateTargetWithoutParent(const Rig& rig) {
  WDFIOTARGET Target = nullptr;
  WdfIoTargetCreate(rig.device, WDF_NO_OBJECT_ATTRIBUTES, &Target);
  // The target is deleted although its creation is the planted bug, so nothing remains for the
  // fixture to complain about.
  WdfObjectDelete(Target);
}
VOID CreateTargetWithParent(const Rig& rig) {
  WDF_OBJECT_ATTRIBUTES Attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&Attributes);
  Attributes.ParentObject = rig.device;
  WDFIOTARGET Target = nullptr;
  WdfIoTargetCreate(rig.device, &Attributes, &Target);
  WdfObjectDelete(Target);
}
VOID SendWithOptionFlags(WDFIOTARGET Target, ULONG Flags, PLATFORM_SITE Site = PLATFORM_SITE_HERE) {
  sim::CallSiteOverride Named(Site);
  UCHAR Bytes[2] = {0x0A, 0x00};
  WDF_MEMORY_DESCRIPTOR Input;
  WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&Input, Bytes, sizeof(Bytes));
  WDF_REQUEST_SEND_OPTIONS Options;
  WDF_REQUEST_SEND_OPTIONS_INIT(&Options, Flags);
  // Adds the time-out flag 0x1 to the flags given above. The 0x2 from SendIgnoringTargetState
  // therefore arrives as 0x3, which is the value in the expected message.
  WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&Options, -10000);
  WdfIoTargetSendWriteSynchronously(Target, nullptr, &Input, nullptr, &Options, nullptr);
}
VOID SendIgnoringTargetState(const Rig& rig) {
  SendWithOptionFlags(rig.target, 0x2);
}
VOID CreateRequestAt(WDF_EXECUTION_LEVEL Level, WDFOBJECT Parent, const Rig& rig,
                     PLATFORM_SITE Site = PLATFORM_SITE_HERE) {
  sim::CallSiteOverride Named(Site);
  WDF_OBJECT_ATTRIBUTES Attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&Attributes);
  Attributes.ExecutionLevel = Level;
  // A null parent leaves the field as the INIT call set it. CreateRequestInherited passes null for
  // that reason.
  Attributes.ParentObject = Parent;
  WDFREQUEST Request = nullptr;
  if (NT_SUCCESS(WdfRequestCreate(&Attributes, rig.target, &Request))) WdfObjectDelete(Request);
}
VOID CreateRequestInherited(const Rig& rig) {
  CreateRequestAt(WdfExecutionLevelInheritFromParent, nullptr, rig);
}
VOID CreateRequestAtPassiveLevel(const Rig& rig) {
  // The expected message quotes this number, so it is written as 2 and cast to the enum type.
  CreateRequestAt(static_cast<WDF_EXECUTION_LEVEL>(2), nullptr, rig);
}
VOID CreateRequestWithAParent(const Rig& rig) {
  CreateRequestAt(WdfExecutionLevelInheritFromParent, rig.device, rig);
}
VOID StartThreadWith(ACCESS_MASK Access, HANDLE Process, PCLIENT_ID ClientId, PLATFORM_SITE Site = PLATFORM_SITE_HERE) {
  sim::CallSiteOverride Named(Site);
  HANDLE Handle = nullptr;
  if (!NT_SUCCESS(PsCreateSystemThread(&Handle, Access, testsupport::kernel_handle_attributes(), Process, ClientId,
                                       Nothing, nullptr)))
    return;
  PVOID Object = nullptr;
  // The object is referenced with full access whatever the thread was created with, so the three
  // broken variants differ in the creation call alone.
  ObReferenceObjectByHandle(Handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &Object, nullptr);
  ZwClose(Handle);
  JoinThread(Object);
}
VOID StartThreadAsTheDriverDoes(const Rig&) {
  StartThreadWith(THREAD_ALL_ACCESS, nullptr, nullptr);
}
VOID StartThreadWithLessAccess(const Rig&) {
  // Lacks some of the bits in THREAD_ALL_ACCESS. The message prints the mask in lower case,
  // 0x1f03ff.
  StartThreadWith(0x1F03FF, nullptr, nullptr);
}
VOID StartThreadInAProcess(const Rig&) {
  // All bits set is the pseudo handle of the current process. The number goes through a
  // pointer-sized integer first, so that it fills the whole width of the handle.
  StartThreadWith(THREAD_ALL_ACCESS, reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(-1)), nullptr);
}
VOID StartThreadAskingForItsId(const Rig&) {
  static CLIENT_ID Id;
  StartThreadWith(THREAD_ALL_ACCESS, nullptr, &Id);
}
VOID AllocatePaged(const Rig&) {
  // Allocated and freed in one expression with one tag. The pool type is the sole deviation,
  // reported as type 1 against the expected 512.
  ExFreePoolWithTag(ExAllocatePoolWithTag(PagedPool, 24, kTag), kTag);
}
VOID OpenWithOddNameLength(const Rig& rig) {
  OpenWithParams(rig, sizeof(WDF_IO_TARGET_OPEN_PARAMS), 1);
}

// The controller behind the connection refuses the list; its finding names the driver's send.
VOID SendSequence(const Rig& rig) {
  SendReadSequence(rig.target, nullptr, sizeof(SPB_TRANSFER_LIST));
}
VOID SendSequenceOfWrongListSize(const Rig& rig) {
  SendReadSequence(rig.target, nullptr, sizeof(SPB_TRANSFER_LIST) + 4);
}

// In each pair the correct variant makes the same kind of call with the expected record, so a
// check that rejected every record would fail on the first half of the test.
INSTANTIATE_TEST_SUITE_P(
    Records, PlantedBugTest,
    testing::Values(
        PlantedBug{"object_attributes_size", CreateRequestWithAttributes, CreateRequestWithShortAttributes,
                   "record.object_attributes", "CreateRequestWithShortAttributes",
                   "WdfRequestCreate: WDF_OBJECT_ATTRIBUTES.Size is"},
        PlantedBug{"context_type_size", CreateTakeReleaseDelete, CreateLockWithBadContextType,
                   "record.object_attributes", "CreateLockWithBadContextType",
                   "WdfWaitLockCreate: WDF_OBJECT_CONTEXT_TYPE_INFO.Size is"},
        PlantedBug{"thread_object_attributes_length", StartThreadWithAttributes, StartThreadWithShortAttributes,
                   "record.object_attributes", "StartThreadWithShortAttributes", "OBJECT_ATTRIBUTES.Length is"},
        PlantedBug{"send_options_size", SendWithOptions, SendWithShortOptions, "record.send_options",
                   "SendWithShortOptions", "WDF_REQUEST_SEND_OPTIONS.Size is 8, expected 16"},
        PlantedBug{"memory_descriptor_type", SendFromBuffer, SendFromMdlDescriptor, "record.memory_descriptor",
                   "SendFromMdlDescriptor", "memory descriptor of type 2 is not modelled"},
        PlantedBug{"memory_descriptor_without_buffer", SendFromBuffer, SendFromMissingBuffer,
                   "record.memory_descriptor", "SendFromMissingBuffer", "memory descriptor without a buffer"},
        PlantedBug{"open_params_size", OpenTarget, OpenWithShortParams, "record.open_params", "OpenWithShortParams",
                   "WDF_IO_TARGET_OPEN_PARAMS missing or Size"},
        PlantedBug{"open_params_name", OpenTarget, OpenWithOddNameLength, "record.open_params", "OpenWithOddNameLength",
                   "TargetDeviceName is not a valid counted string"},
        PlantedBug{"spb_list_size", SendSequence, SendSequenceOfWrongListSize, "record.spb_sequence",
                   "SendSequenceOfWrongListSize", "malformed SPB transfer list"},
        // What the driver's calls fix beyond sizes: each value that differs is named at the call.
        PlantedBug{"open_params_share_access", OpenTarget, OpenShared, "record.open_params", "OpenShared",
                   "WDF_IO_TARGET_OPEN_PARAMS.ShareAccess is 0x1, expected 0x0"},
        PlantedBug{"target_without_parent", CreateTargetWithParent, CreateTargetWithoutParent, "io_target.no_parent",
                   "CreateTargetWithoutParent", "WdfIoTargetCreate without a ParentObject"},
        PlantedBug{"send_option_flags", SendWithOptions, SendIgnoringTargetState, "record.send_options",
                   "SendIgnoringTargetState", "WDF_REQUEST_SEND_OPTIONS.Flags is 0x3"},
        PlantedBug{"request_execution_level", CreateRequestInherited, CreateRequestAtPassiveLevel,
                   "record.object_attributes", "CreateRequestAtPassiveLevel",
                   "WdfRequestCreate: WDF_OBJECT_ATTRIBUTES.ExecutionLevel 2"},
        PlantedBug{"request_parent", CreateRequestInherited, CreateRequestWithAParent, "request.parent",
                   "CreateRequestWithAParent", "WdfRequestCreate given a ParentObject"},
        PlantedBug{"thread_access", StartThreadAsTheDriverDoes, StartThreadWithLessAccess, "thread.access",
                   "StartThreadWithLessAccess", "PsCreateSystemThread with access 0x1f03ff"},
        PlantedBug{"thread_process", StartThreadAsTheDriverDoes, StartThreadInAProcess, "thread.process",
                   "StartThreadInAProcess", "with a process handle"},
        PlantedBug{"thread_client_id", StartThreadAsTheDriverDoes, StartThreadAskingForItsId, "thread.client_id",
                   "StartThreadAskingForItsId", "client id"},
        PlantedBug{"pool_type", AllocateAndFree, AllocatePaged, "pool.type", "AllocatePaged",
                   "pool allocation of type 1, expected NonPagedPoolNx (512)"}),
    bug_name);

// --- The chip's findings ---

VOID WriteMode(WDFIOTARGET Target, UCHAR Mode) {
  // No site override here, in contrast to the helpers above. The Chip cases expect
  // I2CSensorWriteRegister itself as the site.
  I2CSensorWriteRegister(Target, vy3310::kCntl1, &Mode);
}

VOID EnterModeFromPowerDown(WDFIOTARGET Target, UCHAR Mode) {
  WriteMode(Target, vy3310::kPowerDown);
  // 1000 units of 100 ns are those 100 microseconds. The next mode must not be written earlier.
  Delay(1000);  // the chip's 100 us in power-down
  WriteMode(Target, Mode);
}

VOID MeasureThenFuseThroughPowerDown(const Rig& rig) {
  EnterModeFromPowerDown(rig.chip, vy3310::kMeasure);
  EnterModeFromPowerDown(rig.chip, vy3310::kFuseAccess);
  UCHAR Fuse[3] = {};
  I2CSensorReadRegister(rig.chip, vy3310::kAsax, Fuse, sizeof(Fuse));
  // The broken variant runs afterwards on the same chip, so this one leaves it in power-down.
  WriteMode(rig.chip, vy3310::kPowerDown);
}

VOID MeasureThenFuseDirectly(const Rig& rig) {
  EnterModeFromPowerDown(rig.chip, vy3310::kMeasure);
  // The one step left out is the return to power-down between the two modes. The model must see
  // 0x6 followed directly by 0xF.
  WriteMode(rig.chip, vy3310::kFuseAccess);
  WriteMode(rig.chip, vy3310::kPowerDown);
}

VOID ReadFuseInPowerDown(const Rig& rig) {
  WriteMode(rig.chip, vy3310::kPowerDown);
  UCHAR Fuse[3] = {};
  // The message counts the bytes, and the 3 in it is the size of this array. The chip has to be in
  // power-down at this point, as the fuse registers are to be read in fuse access mode.
  I2CSensorReadRegister(rig.chip, vy3310::kAsax, Fuse, sizeof(Fuse));
}

// The site is the driver's send in its register transport, through which the chip was misused.
INSTANTIATE_TEST_SUITE_P(
    Chip, PlantedBugTest,
    testing::Values(PlantedBug{"mode_change_without_power_down", MeasureThenFuseThroughPowerDown,
                               MeasureThenFuseDirectly, "chip.mode_without_power_down", "I2CSensorWriteRegister",
                               "mode 0x6 to 0xF without passing through power-down"},
                    PlantedBug{"fuse_read_in_the_wrong_mode", MeasureThenFuseThroughPowerDown, ReadFuseInPowerDown,
                               "chip.fuse_read_outside_fuse_mode", "I2CSensorReadRegister", "read of 3 fuse byte(s)"}),
    bug_name);

// --- The lock-order graph itself ---

class LockOrderTest : public testsupport::PlatformTest {};

// Two threads that take two locks in opposite orders and really deadlock: the cycle is reported as the acquire
// that closes it starts to wait, before the run hangs.
VOID NTAPI TakeAThenBSlowly(PVOID Context) {
  auto* L = static_cast<Locks*>(Context);
  WdfWaitLockAcquire(L->A, nullptr);
  // 1 ms, half the delay of the other thread. The order A to B is thus known, and this thread
  // already waits for B, when the other one asks for A.
  Delay(10000);
  WdfWaitLockAcquire(L->B, nullptr);
}

VOID NTAPI TakeBThenASlowly(PVOID Context) {
  auto* L = static_cast<Locks*>(Context);
  WdfWaitLockAcquire(L->B, nullptr);
  // The longer delay fixes which acquire closes the cycle and when: this thread's, at 20000 units
  // of 100 ns. The test checks both the function and the time.
  Delay(20000);
  WdfWaitLockAcquire(L->A, nullptr);
}

TEST_F(LockOrderTest, DeadlockingOrderIsReportedBeforeTheRunHangs) {
  // Declared outside the run because both threads are still blocked on these locks when the run
  // returns as hung.
  Locks L;
  // Goes to the scheduler directly to get hold of the result, since a hang is the expected outcome
  // of this test.
  sim::RunResult result = platform().scheduler().run("test", [&] {
    CreateLocks(&L);
    HANDLE Handles[2] = {};
    PsCreateSystemThread(&Handles[0], THREAD_ALL_ACCESS, testsupport::kernel_handle_attributes(), nullptr, nullptr,
                         TakeAThenBSlowly, &L);
    PsCreateSystemThread(&Handles[1], THREAD_ALL_ACCESS, testsupport::kernel_handle_attributes(), nullptr, nullptr,
                         TakeBThenASlowly, &L);
    ZwWaitForSingleObject(Handles[0], FALSE, nullptr);  // for ever: the two deadlock
  });
  EXPECT_EQ(result.outcome, sim::RunOutcome::hang) << result.report;
  auto cycles = platform().verifier().take("wait_lock.order_cycle");
  ASSERT_EQ(cycles.size(), 1u) << platform().verifier().report_text();
  EXPECT_EQ(cycles[0].site.function, "TakeBThenASlowly");
  EXPECT_EQ(cycles[0].time, 20000) << "at the acquire that closes it, 2 ms in";
  EXPECT_NE(cycles[0].message.find("acquired at TakeAThenBSlowly"), std::string::npos) << cycles[0].message;
  // The hang leaves things behind that are counted below: the two locks held, the two threads and
  // their two unclosed handles. The third lock was never taken and does not count.
  check_teardown();
  EXPECT_EQ(platform().verifier().take("wait_lock.held_at_teardown").size(), 2u);
  EXPECT_EQ(platform().verifier().take("thread.still_running").size(), 2u);
  EXPECT_EQ(platform().verifier().take("thread.handle_leak").size(), 2u);
}

// A wait with a time-out cannot deadlock: taking the locks the other way round with one orders nothing.
TEST_F(LockOrderTest, TimedAcquireInTheOppositeOrderClosesNoCycle) {
  // Starts as a failure so that the check for STATUS_SUCCESS cannot pass if the acquire is never
  // reached.
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  run([&] {
    Locks L;
    CreateLocks(&L);
    TakeAThenB(&L);
    WdfWaitLockAcquire(L.B, nullptr);
    LONGLONG Timeout = 0;
    // The first lock is free, so even a time-out of zero gets it. The test therefore covers an
    // acquire that really succeeds while the second lock is held, and not one that gave up.
    status = WdfWaitLockAcquire(L.A, &Timeout);
    WdfWaitLockRelease(L.A);
    WdfWaitLockRelease(L.B);
    DeleteLocks(&L);
  });
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(platform().verifier().take("wait_lock.timeout").size(), 1u) << "the driver's acquires have no time-out";
  EXPECT_TRUE(platform().verifier().findings().empty()) << platform().verifier().report_text();
  // The one edge is A to B from TakeAThenB. A second edge would mean that the timed acquire had
  // been entered into the graph.
  EXPECT_EQ(platform().verifier().lock_order().edges().size(), 1u) << platform().verifier().lock_order().summary();
}

// The graph as a tool reads it: each order once with how often it was taken, and each cycle once however often
// the order that closes it comes again.
TEST_F(LockOrderTest, SummaryListsEachOrderWithItsCountAndEachCycleOnce) {
  run([&] {
    Locks L;
    CreateLocks(&L);
    // The calls give A to B twice, B to C once and C to A twice. The first C to A closes the
    // cycle, and the second must raise its count without a second finding.
    TakeAThenB(&L);
    TakeAThenB(&L);
    TakeBThenC(&L);
    TakeCThenA(&L);
    TakeCThenA(&L);
    DeleteLocks(&L);
  });
  EXPECT_EQ(platform().verifier().take("wait_lock.order_cycle").size(), 1u);
  const sim::LockOrder& order = platform().verifier().lock_order();
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::size_t, std::string>> edges;
  // Copied into tuples so that the whole list can be compared in one go, the order of the edges
  // included.
  for (const auto& edge : order.edges()) {
    edges.emplace_back(edge.from, edge.to, edge.times, edge.to_site.function);
  }
  ASSERT_EQ(order.cycles().size(), 1u);
  ASSERT_EQ(edges.size(), 3u);
  // The number of the first lock is read from the graph and not assumed, as it depends on what was
  // created before. The other two follow as a + 1 and a + 2 from the order in CreateLocks.
  const std::uint32_t a = std::get<0>(edges[0]);
  EXPECT_EQ(edges, (std::vector<std::tuple<std::uint32_t, std::uint32_t, std::size_t, std::string>>{
                       {a, a + 1, 2, "TakeAThenB"}, {a + 1, a + 2, 1, "TakeBThenC"}, {a + 2, a, 2, "TakeCThenA"}}));
  const std::string summary = order.summary();
  // The line break in front makes sure that each lock starts a line of its own, which a tool that
  // reads the summary can rely on.
  EXPECT_NE(summary.find(fmt::format("\nwait lock #{} created at CreateLocks (verifier_test.cpp:", a)),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find(": 2 time(s), first with the one acquired at TakeAThenB"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\ncycle: "), std::string::npos) << summary;
}

// --- A record the fixture's own driver object is in the way of ---

class DriverConfigTest : public testsupport::PlatformTest {};

// Has no site parameter, so the finding names this helper itself. The status goes back to the
// caller, because here the refusal is checked as well as the finding.
NTSTATUS CreateDriverWithConfigOfSize(harness::StaticDriver& Driver, ULONG Size) {
  WDF_DRIVER_CONFIG Config;
  WDF_DRIVER_CONFIG_INIT(&Config, nullptr);
  Config.Size = Size;
  WDFDRIVER Handle = nullptr;
  return WdfDriverCreate(Driver.driver_object(), Driver.registry_path(), WDF_NO_OBJECT_ATTRIBUTES, &Config, &Handle);
}

TEST_F(DriverConfigTest, ConfigOfTheWrongSizeIsRefusedAndTheRightOneIsNot) {
  // Each status starts with the opposite of what is expected, so neither check can pass unless its
  // call was made.
  NTSTATUS broken = STATUS_SUCCESS, correct = STATUS_UNSUCCESSFUL;
  run([&] {
    // The wrong size goes first. Its refusal must leave the driver object untouched enough for the
    // correct creation right after it to succeed.
    broken = CreateDriverWithConfigOfSize(driver(), sizeof(WDF_DRIVER_CONFIG) + 4);
    correct = CreateDriverWithConfigOfSize(driver(), sizeof(WDF_DRIVER_CONFIG));
  });
  EXPECT_EQ(broken, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(correct, STATUS_SUCCESS);
  auto findings = platform().verifier().take("record.driver_config");
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].site.function, "CreateDriverWithConfigOfSize");
  EXPECT_TRUE(platform().verifier().findings().empty()) << platform().verifier().report_text();
}

}  // namespace
