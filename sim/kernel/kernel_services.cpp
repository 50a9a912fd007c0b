// The kernel services the driver imports, standing on the simulated platform.
#include <fmt/format.h>
#include <sys/prctl.h>

#include <cstdio>

#include "platform/kernel.h"
#include "sim/kernel/kernel_objects.h"
#include "sim/platform.h"
#include "sim/verifier/call_site_lookup.h"

using sim::CallSite;
using sim::Platform;
using sim::Ticks;

namespace {

// A relative (negative) or absolute (positive) kernel time-out as a relative span; none waits forever.
std::optional<Ticks> relative_timeout(const PLARGE_INTEGER timeout, Ticks now) {
  // With now at 1000, a value of -10000 gives a span of 10000, an absolute 1500 gives 500, and an
  // absolute 400, already past, gives 0. Zero takes the relative branch and also gives 0, a wait
  // that only polls.
  if (timeout == nullptr) return std::nullopt;
  if (timeout->QuadPart <= 0) return -timeout->QuadPart;
  return std::max<Ticks>(0, timeout->QuadPart - now);
}

// "A or B in Function", built in one allocation.
std::string wait_description(const std::vector<const std::string*>& names, const PLATFORM_SITE& site) {
  constexpr std::string_view kOr = " or ";
  constexpr std::string_view kIn = " in ";
  const std::string_view function = site.Function != nullptr ? site.Function : "?";
  // An upper bound, since " or " is counted once for each name but written only between names. For
  // "A" and "B" in "F" it reserves 15 characters, and the text "A or B in F" takes 11.
  std::size_t length = kIn.size() + function.size();
  for (const std::string* name : names) length += name->size() + kOr.size();
  std::string description;
  description.reserve(length);
  for (std::size_t index = 0; index < names.size(); ++index) {
    if (index != 0) description += kOr;
    description += *names[index];
  }
  description += kIn;
  description += function;
  return description;
}

// The driver's waits and pauses are kernel-mode, not alertable, and its waits are for the executive: a user-mode
// or alertable wait can end early (a user APC, STATUS_USER_APC), and let the thread's stack be paged out.
void check_wait_mode(const char* service, std::optional<KWAIT_REASON> reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                     const PLATFORM_SITE& site) {
  // KeDelayExecutionThread has no wait reason and passes none, so the reason is tested for
  // presence before it is read. A mismatch is only reported: the caller carries on with its wait
  // or delay.
  if ((reason && *reason != Executive) || mode != KernelMode || alertable != FALSE) {
    Platform::current().report(
        "wait.mode",
        reason ? fmt::format("{} with wait reason {}, mode {} and alertable {}; expected Executive (0), KernelMode "
                             "(0), not alertable",
                             service, static_cast<int>(*reason), static_cast<int>(mode), static_cast<int>(alertable))
               : fmt::format("{} with mode {} and alertable {}; expected KernelMode (0), not alertable", service,
                             static_cast<int>(mode), static_cast<int>(alertable)),
        site);
  }
}

// Code running outside a simulated thread has no name in the scheduler and is labelled
// "controller". The caller holds the platform lock.
std::string thread_label() {
  sim::SimThread* thread = sim::Scheduler::current_thread();
  return thread != nullptr ? Platform::current().scheduler().thread_name(*thread) : "controller";
}

}  // namespace

// The kernel's object types, as ObReferenceObjectByHandle is given them.
struct _OBJECT_TYPE {
  const char* Name;
};

namespace {
// The type is recognized by the address of this object; its name is not compared.
_OBJECT_TYPE ThreadObjectType = {"Thread"};
POBJECT_TYPE ThreadObjectTypeExport = &ThreadObjectType;
}  // namespace

extern "C" {

// A pointer to a pointer, as the kernel exports it: the driver passes *PsThreadType, and
// ObReferenceObjectByHandle compares that value with the one here.
POBJECT_TYPE* PsThreadType = &ThreadObjectTypeExport;

VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  const PLATFORM_SITE Site = PLATFORM_CALLER_SITE();
  Platform& platform = Platform::current();
  auto lock = platform.enter();
  if (Event == nullptr) {
    platform.report("event.null", "KeInitializeEvent on a null event", Site);
    return;
  }
  // The driver's events are auto-reset: a notification event stays signalled and wakes its waiter every time.
  if (Type != SynchronizationEvent) {
    // A finding does not stop the call. The event is still initialized with the behaviour asked
    // for, so the run goes on and shows the effect of the wrong type.
    platform.report(
        "event.type",
        fmt::format("KeInitializeEvent of type {}, expected SynchronizationEvent (1)", static_cast<int>(Type)), Site);
  }
  // Here a type other than SynchronizationEvent is set up as a notification event. This call makes
  // the address known to KeSetEvent, KeResetEvent and the waits, which refuse an address without
  // an entry.
  platform.kernel().initialize_event(Event, Type == SynchronizationEvent, State != FALSE, CallSite::from(Site));
}

LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
  const PLATFORM_SITE Site = PLATFORM_CALLER_SITE();
  Platform& platform = Platform::current();
  auto lock = platform.enter();
  // No priority boost for the waiter, and no wait following at once (which would leave the caller at raised IRQL).
  if (Increment != 0 || Wait != FALSE) {
    // The arguments are reported but otherwise ignored: the event is still signalled, without a
    // boost and without keeping the lock for a following wait.
    platform.report("event.set_arguments",
                    fmt::format("KeSetEvent with priority increment {} and wait {}; expected 0 and FALSE", Increment,
                                static_cast<int>(Wait)),
                    Site);
  }
  sim::EventObject* event = platform.kernel().find_event(Event);
  if (event == nullptr) {
    platform.report("event.uninitialized", "KeSetEvent on an event that was never initialized", Site);
    // The same value as for an event that was not signalled, so only the finding tells the two
    // apart.
    return 0;
  }
  // Read before the signal, because a waiter that the signal releases may consume the state of an
  // auto-reset event, and the old value could then no longer be told.
  LONG previous = event->waitable->signalled() ? 1 : 0;
  platform.scheduler().signal(lock, *event->waitable);
  return previous;
}

LONG NTAPI KeResetEvent(PRKEVENT Event) {
  const PLATFORM_SITE Site = PLATFORM_CALLER_SITE();
  Platform& platform = Platform::current();
  auto lock = platform.enter();
  sim::EventObject* event = platform.kernel().find_event(Event);
  if (event == nullptr) {
    platform.report("event.uninitialized", "KeResetEvent on an event that was never initialized", Site);
    return 0;
  }
  // As in KeSetEvent, the old state is taken before it is changed. A reset releases no waiter, so
  // the scheduler is not involved.
  LONG previous = event->waitable->signalled() ? 1 : 0;
  event->waitable->reset();
  return previous;
}

NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                        KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                        PKWAIT_BLOCK WaitBlockArray) {
  // The steps run in a fixed order: check the arguments, resolve each address to a Waitable, take
  // an injected failure if there is one, then block. Until the scheduler's wait nothing has been
  // consumed, so an early return leaves the objects' signal states as they were.
  const PLATFORM_SITE Site = PLATFORM_CALLER_SITE();
  Platform& platform = Platform::current();
  auto lock = platform.enter();
  check_wait_mode("KeWaitForMultipleObjects", WaitReason, WaitMode, Alertable, Site);
  constexpr ULONG kObjectsWithoutWaitBlocks = 3;
  // The thread itself has room for three wait blocks, so 3 objects pass without an array and 4
  // need one. The array is tested only for being there; the simulation does not use its contents.
  if (Count == 0 || Object == nullptr || (Count > kObjectsWithoutWaitBlocks && WaitBlockArray == nullptr)) {
    platform.report("wait.bad_arguments", fmt::format("KeWaitForMultipleObjects with {} objects", Count), Site);
    return STATUS_INVALID_PARAMETER;
  }
  // Only a wait satisfied by one object is supported. WaitAll is refused before an object is
  // looked up, so it cannot be mistaken for a wait that any one object ends.
  if (WaitType != WaitAny) {
    platform.report("wait.not_modelled", "KeWaitForMultipleObjects with WaitAll is not modelled", Site);
    return STATUS_NOT_IMPLEMENTED;
  }
  // The two lists belong to the calling thread and keep their capacity between calls, so repeated
  // waits need not allocate them again. They must be cleared first, since they still hold the
  // pointers of the thread's previous wait, including one that returned early.
  sim::ThreadLocals& locals = sim::Scheduler::thread_locals();
  std::vector<sim::Waitable*>& objects = locals.wait_objects;
  std::vector<const std::string*>& names = locals.wait_names;
  objects.clear();
  names.clear();
  for (ULONG index = 0; index < Count; ++index) {
    const std::string* name = nullptr;
    // The name is borrowed from the object, not copied, and is valid while the object keeps its
    // entry.
    sim::Waitable* waitable = platform.kernel().find_waitable(Object[index], name);
    if (waitable == nullptr) {
      platform.report(
          "wait.uninitialized_object",
          fmt::format("wait on object {} ({}), which is not an initialized event or a thread", index, Object[index]),
          Site);
      return STATUS_INVALID_PARAMETER;
    }
    if (sim::ThreadObject* thread = platform.kernel().find_thread(Object[index])) {
      // Such a wait could not be satisfied, since the thread would have to end while blocked here.
      // It is refused before it can block.
      if (thread->thread == sim::Scheduler::current_thread()) {
        platform.report("thread.wait_for_self", fmt::format("a thread waits for its own end (object {})", index), Site);
        return STATUS_INVALID_PARAMETER;
      }
      // Reported without refusing the wait: the thread object outlives its references and handles
      // here, so the wait itself can still be carried out. Either a reference or an open handle is
      // enough to avoid the finding.
      if (thread->driver_references == 0 && thread->open_handles == 0) {
        platform.report("thread.use_after_release",
                        fmt::format("wait on a thread object the driver no longer references (object {})", index),
                        Site);
      }
    }
    objects.push_back(waitable);
    names.push_back(name);
  }
  // Taken once, before blocking, so that the conversion of the time-out, the recorded deadline and
  // the recorded time of the call rest on the same instant.
  const Ticks called = platform.now();
  const std::optional<Ticks> timeout = relative_timeout(Timeout, called);
  // Shared by the injected failure and the real return, so a watcher sees both. Nothing is
  // gathered unless someone watches, which spares ordinary waits the lookup of the thread's name.
  const auto record = [&](NTSTATUS status) {
    if (!platform.run_facts().watched()) return;
    sim::SimThread* self = sim::Scheduler::current_thread();
    // Depends on the name that PsCreateSystemThread gives its threads; changing the prefix there
    // must be matched here. A caller outside a simulated thread counts as no system thread.
    const bool system_thread = self != nullptr && platform.scheduler().thread_name(*self).starts_with("system thread");
    platform.run_facts().wait_returned(
        sim::WaitFact{self, system_thread, Count, called, timeout, platform.now(), status});
  };
  // Comes after the checks, so only a well-formed wait can be made to fail. The call returns
  // without blocking and without a TimedWait, though the failure is still recorded as a fact.
  if (auto failure = platform.inject(sim::Service::wait, Site)) {
    record(*failure);
    return *failure;
  }
  // The scheduler gets a callable in place of a finished text. It refers to locals of this call
  // and to the thread's name list, which stay in place while the thread is blocked below.
  const auto description = [&] { return wait_description(names, Site); };
  int result = platform.scheduler().wait(lock, objects, timeout, sim::WaitReason::lazy(description));
  // A wait without a time-out has no deadline and is left out. Called at 5000 with a span of
  // 10000, the deadline is 15000; a return at 15300 means it woke 300 units late. Waits ended by
  // an object are kept too, with timed_out false.
  if (timeout && platform.kernel().recording_timed_waits()) {
    platform.kernel().add_timed_wait(sim::TimedWait{sim::Scheduler::current_thread(), called + *timeout, platform.now(),
                                                    result == sim::kWaitTimedOut});
  }
  // Apart from a time-out, the result is the index of the object that ended the wait: the second
  // object, index 1, gives STATUS_WAIT_0 + 1. The driver tells its objects apart by this value, so
  // the list must keep the order of Object.
  const NTSTATUS status = result == sim::kWaitTimedOut ? STATUS_TIMEOUT : STATUS_WAIT_0 + result;
  record(status);
  return status;
}

NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                     PLARGE_INTEGER Timeout) {
  // Follows the same checks as the wait for several objects, in the same order, but injects no
  // failure and records neither a timed wait nor a fact.
  const PLATFORM_SITE Site = PLATFORM_CALLER_SITE();
  Platform& platform = Platform::current();
  auto lock = platform.enter();
  check_wait_mode("KeWaitForSingleObject", WaitReason, WaitMode, Alertable, Site);
  std::string name;
  // This overload copies the name, so the description below does not depend on the object's own
  // string.
  sim::Waitable* waitable = platform.kernel().find_waitable(Object, name);
  if (waitable == nullptr) {
    platform.report("wait.uninitialized_object",
                    fmt::format("wait on {}, which is not an initialized event or a thread", Object), Site);
    return STATUS_INVALID_PARAMETER;
  }
  if (sim::ThreadObject* thread = platform.kernel().find_thread(Object)) {
    // Must be caught before blocking: the thread's end cannot come while it waits here for it.
    if (thread->thread == sim::Scheduler::current_thread()) {
      platform.report("thread.wait_for_self", "a thread waits for its own end", Site);
      return STATUS_INVALID_PARAMETER;
    }
    // Only a finding, as in KeWaitForMultipleObjects; the thread object is still there to be
    // waited on.
    if (thread->driver_references == 0 && thread->open_handles == 0) {
      platform.report("thread.use_after_release", "wait on a thread object the driver no longer references", Site);
    }
  }
  sim::Waitable* objects[] = {waitable};
  const auto description = [&] {
    return fmt::format("{} in {}", name, Site.Function != nullptr ? Site.Function : "?");
  };
  int result = platform.scheduler().wait(lock, objects, relative_timeout(Timeout, platform.now()),
                                         sim::WaitReason::lazy(description));
  // With a single object the index can only be 0, so it need not be added to STATUS_WAIT_0.
  return result == sim::kWaitTimedOut ? STATUS_TIMEOUT : STATUS_WAIT_0;
}

NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
  const PLATFORM_SITE Site = PLATFORM_CALLER_SITE();
  Platform& platform = Platform::current();
  auto lock = platform.enter();
  // A delay has no wait reason to check, hence nullopt; the mode and alertable flag are still held
  // to the driver's rule.
  check_wait_mode("KeDelayExecutionThread", std::nullopt, WaitMode, Alertable, Site);
  // A null time-out means waiting forever in the wait services, but a delay must have an end, so
  // it is refused here. This also ensures that relative_timeout returns a value below.
  if (Interval == nullptr) {
    platform.report("delay.null_interval", "KeDelayExecutionThread without an interval", Site);
    return STATUS_INVALID_PARAMETER;
  }
  if (auto failure = platform.inject(sim::Service::delay, Site)) return *failure;
  // An interval of -10000 becomes a span of 10000 units of 100 ns, which is 1 ms. An absolute time
  // already past becomes 0.
  Ticks span = relative_timeout(Interval, platform.now()).value_or(0);
  const auto description = [&] {
    return fmt::format("a delay of {} in {}", span, Site.Function != nullptr ? Site.Function : "?");
  };
  platform.scheduler().sleep(lock, span, sim::WaitReason::lazy(description));
  return STATUS_SUCCESS;
}

ULONGLONG NTAPI KeQueryInterruptTime() {
  Platform& platform = Platform::current();
  auto lock = platform.enter();
  // The same clock from which the waits take their deadlines, so the driver can compare its
  // readings with its time-outs. It counts in 100-ns units.
  return static_cast<ULONGLONG>(platform.now());
}

ULONG NTAPI ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution) {
  const PLATFORM_SITE Site = PLATFORM_CALLER_SITE();
  Platform& platform = Platform::current();
  auto lock = platform.enter();
  // The driver asks for 1 ms, and gives up the same request.
  constexpr ULONG kDriverResolution = 10000;
  // The value is checked on a release as well as on a request. A different one is reported but
  // still passed on, so the count of requests and releases stays true to the calls made.
  if (DesiredTime != kDriverResolution) {
    platform.report(
        "timer_resolution.value",
        fmt::format("ExSetTimerResolution({}), expected {} (1 ms in 100-ns units)", DesiredTime, kDriverResolution),
        Site);
  }
  return platform.kernel().set_timer_resolution(DesiredTime, SetResolution != FALSE, CallSite::from(Site));
}

PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
  const PLATFORM_SITE Site = PLATFORM_CALLER_SITE();
  Platform& platform = Platform::current();
  auto lock = platform.enter();
  // A missing tag and a wrong pool type are findings only; the allocation goes on. Null is
  // returned just for an injected failure or for reaching the run's bound.
  if (Tag == 0) platform.report("pool.zero_tag", "pool allocation without a tag", Site);
  // The driver's pool is touched by its worker and at any level the framework calls it at: non-paged only, and
  // no-execute, since no code runs from it (executable pool is what an exploit looks for).
  if (PoolType != NonPagedPoolNx) {
    platform.report(
        "pool.type",
        fmt::format("pool allocation of type {}, expected NonPagedPoolNx (512)", static_cast<int>(PoolType)), Site);
  }
  // The injected status is dropped, because this service can tell its caller of a failure only by
  // a null pointer.
  if (platform.inject(sim::Service::pool_allocate, Site)) return nullptr;
  const std::uint64_t bound = platform.scheduler().options().bounds.max_pool_bytes;
  // A bound of 0 means no limit. The test looks at what would be held afterwards: with a bound of
  // 1000 and 900 held, 100 more bytes pass and 101 do not. Freed bytes no longer count, so this
  // limits what is held at one time, not the total allocated.
  if (bound != 0 && platform.kernel().pool_bytes() + NumberOfBytes > bound) {
    // Exceeding the bound stops the run and is not reported as a finding: the limit belongs to the
    // run's options, not to the driver's rules. The caller still gets null, as from a failed
    // allocation.
    platform.scheduler().stop(
        lock, fmt::format("an allocation of {} bytes at {} would hold more than the run's "
                          "bound of {} bytes of pool ({} held)",
                          NumberOfBytes, CallSite::from(Site).to_string(), bound, platform.kernel().pool_bytes()));
    return nullptr;
  }
  return platform.kernel().allocate(NumberOfBytes, Tag, CallSite::from(Site));
}

VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag) {
  const PLATFORM_SITE Site = PLATFORM_CALLER_SITE();
  Platform& platform = Platform::current();
  auto lock = platform.enter();
  // The kernel objects decide the outcome and change their records only for a proper free; the
  // switch just turns the other outcomes into findings. The driver gets no status, so a finding is
  // the only sign of a refused free.
  const sim::KernelObjects::FreeOutcome outcome = platform.kernel().free(P, Tag, CallSite::from(Site));
  switch (outcome.result) {
    case sim::KernelObjects::FreeResult::freed:
      break;
    // A null pointer ends up here too, since it is not the address of a block.
    case sim::KernelObjects::FreeResult::unknown_block:
      platform.report("pool.bad_free", fmt::format("free of {}, which is not an allocated block", P), Site);
      break;
    case sim::KernelObjects::FreeResult::double_free:
      // Names the site of the first free as well as this one, so both ends of the mistake can be
      // seen.
      platform.report("pool.double_free",
                      fmt::format("free of {}, a block already freed at {}", P, outcome.freed_at.to_string()), Site);
      break;
    case sim::KernelObjects::FreeResult::tag_mismatch:
      // The block is still allocated after this, so unless a later free has the right tag it is
      // also reported as a leak at teardown.
      platform.report("pool.tag_mismatch",
                      fmt::format("block allocated with tag \"{}\" freed with tag \"{}\"",
                                  sim::pool_tag_text(outcome.allocated_tag), sim::pool_tag_text(Tag)),
                      Site);
      break;
  }
}

NTSTATUS NTAPI PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                    HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                                    PVOID StartContext) {
  const PLATFORM_SITE Site = PLATFORM_CALLER_SITE();
  Platform& platform = Platform::current();
  auto lock = platform.enter();
  // Both are needed before a thread can exist: the routine to run and the place for its handle.
  // These and a wrong record length refuse the call; the argument findings further down let the
  // thread be created.
  if (ThreadHandle == nullptr || StartRoutine == nullptr) {
    platform.report("thread.bad_arguments", "PsCreateSystemThread without a handle place or a start routine", Site);
    return STATUS_INVALID_PARAMETER;
  }
  // The length is checked before the other fields because it tells whether the record has the
  // expected layout. Null attributes are let through here and reported further down for the lack
  // of OBJ_KERNEL_HANDLE.
  if (ObjectAttributes != nullptr && ObjectAttributes->Length != sizeof(OBJECT_ATTRIBUTES)) {
    platform.report(
        "record.object_attributes",
        fmt::format("OBJECT_ATTRIBUTES.Length is {}, expected {}", ObjectAttributes->Length, sizeof(OBJECT_ATTRIBUTES)),
        Site);
    return STATUS_INVALID_PARAMETER;
  }
  // A system thread of the driver: a handle with all access, in the system process (no process handle), its id
  // not asked for, and attributes that name nothing.
  if (DesiredAccess != THREAD_ALL_ACCESS) {
    // The access asked for is only reported. Handles here carry no access rights, so a later
    // ObReferenceObjectByHandle is not limited by it.
    platform.report(
        "thread.access",
        fmt::format("PsCreateSystemThread with access {:#x}, expected THREAD_ALL_ACCESS ({:#x}): the handle "
                    "cannot then be referenced with all access",
                    DesiredAccess, THREAD_ALL_ACCESS),
        Site);
  }
  if (ProcessHandle != nullptr) {
    // The process handle has no further effect: the thread runs in the simulation in either case.
    platform.report("thread.process",
                    "PsCreateSystemThread with a process handle: the thread would run in that process, not the "
                    "system process",
                    Site);
  }
  if (ClientId != nullptr) {
    // The id is not filled in; the caller's record stays as it was.
    platform.report("thread.client_id", "PsCreateSystemThread asked for a client id the driver never uses", Site);
  }
  if (ObjectAttributes != nullptr &&
      (ObjectAttributes->RootDirectory != nullptr || ObjectAttributes->ObjectName != nullptr ||
       (ObjectAttributes->Attributes & ~OBJ_KERNEL_HANDLE) != 0 || ObjectAttributes->SecurityDescriptor != nullptr ||
       ObjectAttributes->SecurityQualityOfService != nullptr)) {
    // Masking out OBJ_KERNEL_HANDLE leaves the flags that should not be there. With the check that
    // follows, attributes equal to exactly that flag pass both; a zero value passes this one and
    // fails the next.
    platform.report("record.object_attributes",
                    "PsCreateSystemThread: OBJECT_ATTRIBUTES names a directory, name, attributes or security; "
                    "expected OBJ_KERNEL_HANDLE alone",
                    Site);
  }
  // Without OBJ_KERNEL_HANDLE the handle lands in the table of whatever process the caller runs in, where that
  // process can use or close it.
  if (ObjectAttributes == nullptr || (ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE) == 0) {
    platform.report("thread.user_handle",
                    "PsCreateSystemThread without OBJ_KERNEL_HANDLE in its OBJECT_ATTRIBUTES: the thread handle is "
                    "not a kernel handle",
                    Site);
  }
  // Placed before the spawn, so that an injected failure leaves no thread behind and the caller's
  // handle unwritten.
  if (auto failure = platform.inject(sim::Service::thread_create, Site)) return *failure;
  auto& kernel = platform.kernel();
  // The words "system thread" are more than a label: KeWaitForMultipleObjects recognizes the
  // driver's threads by this prefix when it records a wait.
  std::string name = fmt::format("system thread {}", platform.scheduler().live_threads(true).size() + 1);
  // In real time a system thread asks for exact timers, as a kernel thread's are: a Linux thread's wake-ups are
  // otherwise up to its timer slack (50 us by default) late.
  const bool exact_timers = platform.scheduler().mode() == sim::TimeMode::real_time;
  // The routine, its context and the timer choice are captured by value, because the new thread
  // may run after this call has returned and its locals are gone.
  sim::SimThread* thread = platform.scheduler().spawn(
      lock, name,
      [StartRoutine, StartContext, exact_timers] {
        // The timer slack belongs to the calling Linux thread, so it has to be set inside the new
        // thread's body, ahead of the driver's routine. The value is in nanoseconds: 1 is the
        // smallest, while 0 would restore the default.
        if (exact_timers) ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        StartRoutine(StartContext);
      },
      true);
  // The thread starts with one open handle and no driver reference. The two are counted apart from
  // then on, and each has its own finding if left over at teardown.
  sim::ThreadObject& object = kernel.add_thread(thread, name, CallSite::from(Site));
  *ThreadHandle = kernel.open_handle(object);
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                         KPROCESSOR_MODE AccessMode, PVOID* Object, POBJECT_HANDLE_INFORMATION) {
  const PLATFORM_SITE Site = PLATFORM_CALLER_SITE();
  Platform& platform = Platform::current();
  auto lock = platform.enter();
  // The lookup takes open handles only, so one already given to ZwClose is refused here.
  sim::ThreadObject* thread = platform.kernel().find_handle(Handle);
  // A null place for the result is reported under the same rule as an unknown handle, and nothing
  // is counted.
  if (thread == nullptr || Object == nullptr) {
    platform.report("handle.invalid", fmt::format("ObReferenceObjectByHandle with handle {}", Handle), Site);
    return STATUS_INVALID_HANDLE;
  }
  // Every handle here is a thread's: a type other than the thread type is refused, as the kernel does.
  if (ObjectType != nullptr && ObjectType != *PsThreadType) {
    // Refused before the reference is counted, so the caller has nothing to release.
    platform.report("thread.reference_type",
                    "ObReferenceObjectByHandle of a thread handle with an object type other than *PsThreadType", Site);
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  // No type takes any object the handle names: the reference is then not known to be a thread's.
  if (ObjectType == nullptr) {
    // Unlike a wrong type, a missing one is only reported, and the reference is still given.
    platform.report("thread.reference_type",
                    "ObReferenceObjectByHandle without an object type, expected *PsThreadType: the handle is not "
                    "checked to be a thread's",
                    Site);
  }
  if (DesiredAccess != THREAD_ALL_ACCESS || AccessMode != KernelMode) {
    platform.report("thread.reference_access",
                    fmt::format("ObReferenceObjectByHandle with access {:#x} and mode {}, expected THREAD_ALL_ACCESS "
                                "({:#x}) and KernelMode (0)",
                                DesiredAccess, static_cast<int>(AccessMode), THREAD_ALL_ACCESS),
                    Site);
  }
  // Must stay ahead of the count: a failed call leaves the references and the caller's pointer
  // unchanged, so the driver must not dereference after it.
  if (auto failure = platform.inject(sim::Service::object_reference, Site)) return *failure;
  // The reference stands apart from the handle. The driver may close the handle at once and go on
  // waiting on the pointer, until ObfDereferenceObject brings this count back to 0.
  ++thread->driver_references;
  // Overwritten by each new reference, so a leak found at teardown is placed at the latest one
  // taken, not necessarily the one that was not released.
  thread->referenced_at = CallSite::from(Site);
  *Object = &thread->header;
  return STATUS_SUCCESS;
}

LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object) {
  const PLATFORM_SITE Site = PLATFORM_CALLER_SITE();
  Platform& platform = Platform::current();
  auto lock = platform.enter();
  sim::ThreadObject* thread = platform.kernel().find_thread(Object);
  if (thread == nullptr) {
    platform.report("object.unknown", fmt::format("dereference of {}, which is not a kernel object", Object), Site);
    return 0;
  }
  // Stopping at 0 keeps the count from going negative, where it would hide a leak: one release too
  // many and one later reference left open would cancel out.
  if (thread->driver_references == 0) {
    platform.report("thread.reference_underflow", "a thread reference released more often than taken", Site);
    return 0;
  }
  // Returns the driver references that remain, not counting handles. At 0 the object is still
  // kept, so a later wait on its address can be recognized and reported.
  return --thread->driver_references;
}

NTSTATUS NTAPI ZwClose(HANDLE Handle) {
  const PLATFORM_SITE Site = PLATFORM_CALLER_SITE();
  Platform& platform = Platform::current();
  auto lock = platform.enter();
  // Closing does not end the thread or drop a reference. A second close of the same handle fails,
  // because its number is not handed out again.
  if (!platform.kernel().close_handle(Handle)) {
    platform.report("handle.invalid", fmt::format("ZwClose of handle {}, which is not open", Handle), Site);
    return STATUS_INVALID_HANDLE;
  }
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI ZwWaitForSingleObject(HANDLE Handle, BOOLEAN, PLARGE_INTEGER Timeout) {
  const PLATFORM_SITE Site = PLATFORM_CALLER_SITE();
  Platform& platform = Platform::current();
  auto lock = platform.enter();
  // Here the object is named by handle and not by address, so an open handle is enough and no
  // reference is needed. Only thread handles exist, hence no lookup among the events.
  sim::ThreadObject* thread = platform.kernel().find_handle(Handle);
  if (thread == nullptr) {
    platform.report("handle.invalid", fmt::format("ZwWaitForSingleObject on handle {}, which is not open", Handle),
                    Site);
    return STATUS_INVALID_HANDLE;
  }
  // The same rule as in the waits by address: a thread cannot wait for its own end.
  if (thread->thread == sim::Scheduler::current_thread()) {
    platform.report("thread.wait_for_self", "a thread waits for its own end", Site);
    return STATUS_INVALID_PARAMETER;
  }
  sim::Waitable* objects[] = {&platform.scheduler().exit_object(*thread->thread)};
  // A reference suffices, since the thread object stays where it is for as long as the kernel
  // objects exist, well beyond this wait.
  const std::string& name = thread->name;
  const auto description = [&] {
    return fmt::format("end of {} in {}", name, Site.Function != nullptr ? Site.Function : "?");
  };
  int result = platform.scheduler().wait(lock, objects, relative_timeout(Timeout, platform.now()),
                                         sim::WaitReason::lazy(description));
  return result == sim::kWaitTimedOut ? STATUS_TIMEOUT : STATUS_WAIT_0;
}

ULONG NTAPI vDbgPrintEx(ULONG ComponentId, ULONG Level, PCCH Format, va_list Arguments) {
  Platform& platform = Platform::current();
  char buffer[512];
  va_list copy;
  // Formatting uses up an argument list, and a long message is formatted twice. The first pass
  // works on the copy so that the original is still unread for the second.
  va_copy(copy, Arguments);
  int length = std::vsnprintf(buffer, sizeof(buffer), Format, copy);
  va_end(copy);
  std::string text;
  // The returned length leaves out the terminating zero: 511 characters fit the buffer, 512 do
  // not. For 512 the text is made 513 long to take the terminator and is then cut back to 512. A
  // negative length, a failed conversion, leaves the text empty.
  if (length >= static_cast<int>(sizeof(buffer))) {
    text.resize(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), Format, Arguments);
    text.resize(static_cast<std::size_t>(length));
  } else if (length > 0) {
    text.assign(buffer, static_cast<std::size_t>(length));
  }
  // Taken only after the text is complete, so that formatting does not hold up other threads. The
  // time and the thread's label are then read under the lock, together with the append.
  auto lock = platform.enter();
  platform.append_debug(sim::DebugRecord{platform.now(), thread_label(), ComponentId, Level, std::move(text)});
  return STATUS_SUCCESS;
}

}  // extern "C"
