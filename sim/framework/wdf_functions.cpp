// The framework's services, as the function table hands them to a bound driver.
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/wdf_status.h"
#include "sim/framework/framework.h"
#include "sim/platform.h"
#include "sim/verifier/lock_order.h"

namespace sim {
namespace {

// Carries out the framework calls a bound driver makes through kFunctions, the table at the end.
// Each service in that table notes the driver's call site, enters the platform lock and checks its
// arguments before it touches the object table. A check that the framework itself would fail
// returns a status; a departure from what this driver is expected to do is only reported, and the
// call goes on. The create and open services offer the platform a chance to inject a failure after
// validation and before any change. Synchronous sends share begin_send, the target's handler and
// finish_send; wait locks tie ownership, lock order and the scheduler together.
Framework& framework() {
  return Platform::current().framework();
}

// Gives 0 for a handle that find() does not know, which is also the value FrameworkObject uses for
// "no parent", so the result can go straight into create(). A deleted object still yields its id,
// because find() includes deleted objects.
std::uint32_t id_of(WDFOBJECT handle) {
  FrameworkObject* object = framework().find(handle);
  return object != nullptr ? object->id : 0;
}

// What a service lets an attributes record set, as the framework's validation of the record takes it.
enum AttributeOptions : unsigned {
  // These values are bits and are combined with |: driver and device creation pass both
  // restrictions below, while I/O targets, requests and wait locks pass none. This one is 0, so it
  // can be a default but cannot be tested for with &.
  kAttributesPlain = 0,             // no parent restriction; execution level and scope only inherited (or no scope)
  kAttributesNoParent = 1,          // a parent is refused
  kAttributesOwnLevelAndScope = 2,  // an execution level and a synchronisation scope of its own are allowed
};

// Validates an attributes record as the framework does, answering its statuses; none is fine. Each refusal is
// also a finding.
NTSTATUS check_attributes(PWDF_OBJECT_ATTRIBUTES attributes, const PLATFORM_SITE& site, const char* service,
                          unsigned options = kAttributesPlain) {
  // A missing record is fine for every kind of object, so callers must test the pointer themselves
  // before they read callbacks or a context size from it.
  if (attributes == nullptr) return STATUS_SUCCESS;
  // Reports and hands back the status in one step, so that no refusal below can return without its
  // finding. The first failed check ends the validation; a record with two faults yields one
  // finding.
  auto refuse = [&](NTSTATUS status, std::string message) {
    Platform::current().report("record.object_attributes", fmt::format("{}: {}", service, message), site);
    return status;
  };
  // Size is compared before any other field is read, because a record of another length need not
  // have the later fields where this structure puts them.
  if (attributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES)) {
    return refuse(STATUS_INFO_LENGTH_MISMATCH, fmt::format("WDF_OBJECT_ATTRIBUTES.Size is {}, expected {}",
                                                           attributes->Size, sizeof(WDF_OBJECT_ATTRIBUTES)));
  }
  // The context type is optional, and its own Size is checked here because device_create later
  // reads ContextSize from it.
  if (attributes->ContextTypeInfo != nullptr &&
      attributes->ContextTypeInfo->Size != sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO)) {
    return refuse(STATUS_INFO_LENGTH_MISMATCH,
                  fmt::format("WDF_OBJECT_CONTEXT_TYPE_INFO.Size is {}, expected {}", attributes->ContextTypeInfo->Size,
                              sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO)));
  }
  if ((options & kAttributesNoParent) != 0 && attributes->ParentObject != nullptr) {
    return refuse(STATUS_WDF_PARENT_ASSIGNMENT_NOT_ALLOWED,
                  "WDF_OBJECT_ATTRIBUTES.ParentObject given; this object "
                  "takes no parent");
  }
  // The enums are compared as plain integers so that a value outside the enumerators is caught
  // too. The invalid enumerator is the excluded lower bound: a record that was zeroed and given
  // only its Size has level 0 and is refused here, so the driver has to initialise the record
  // properly.
  const int level = static_cast<int>(attributes->ExecutionLevel);
  const int scope = static_cast<int>(attributes->SynchronizationScope);
  if (level <= WdfExecutionLevelInvalid || level > WdfExecutionLevelDispatch) {
    return refuse(STATUS_WDF_OBJECT_ATTRIBUTES_INVALID,
                  fmt::format("WDF_OBJECT_ATTRIBUTES.ExecutionLevel {} is out of range", level));
  }
  if (scope <= WdfSynchronizationScopeInvalid || scope > WdfSynchronizationScopeNone) {
    return refuse(STATUS_WDF_OBJECT_ATTRIBUTES_INVALID,
                  fmt::format("WDF_OBJECT_ATTRIBUTES.SynchronizationScope {} is out of range", scope));
  }
  // Reached only with values already known to be in range, for objects that may not choose for
  // themselves. The scope is looked at before the level, so a record wrong in both gets
  // STATUS_WDF_SYNCHRONIZATION_SCOPE_INVALID. A scope of none passes here although it is not
  // inherited; check_inherited_levels reports it where the service calls that as well.
  if ((options & kAttributesOwnLevelAndScope) == 0) {
    if (scope != WdfSynchronizationScopeInheritFromParent && scope != WdfSynchronizationScopeNone) {
      return refuse(STATUS_WDF_SYNCHRONIZATION_SCOPE_INVALID,
                    fmt::format("WDF_OBJECT_ATTRIBUTES.SynchronizationScope {}; this object takes only {} (inherited "
                                "from the parent) or {} (none)",
                                scope, static_cast<int>(WdfSynchronizationScopeInheritFromParent),
                                static_cast<int>(WdfSynchronizationScopeNone)));
    }
    if (level != WdfExecutionLevelInheritFromParent) {
      return refuse(STATUS_WDF_EXECUTION_LEVEL_INVALID,
                    fmt::format("WDF_OBJECT_ATTRIBUTES.ExecutionLevel {}; this object takes only {} (inherited from "
                                "the parent)",
                                level, static_cast<int>(WdfExecutionLevelInheritFromParent)));
    }
  }
  return STATUS_SUCCESS;
}

// The attributes the driver's contract gives its own objects: an execution level and a synchronisation scope
// inherited from the parent. The framework accepts other values for some objects (no scope, or a level and scope of
// the driver object's own); the driver's records name none of them.
void check_inherited_levels(PWDF_OBJECT_ATTRIBUTES attributes, const PLATFORM_SITE& site, const char* service) {
  // Reports and returns nothing, so the calling service goes ahead. It belongs after
  // check_attributes, which has by then refused the values the framework would not take. For an
  // I/O target or a request the only departure left to find is a scope of none; for the driver
  // object it can be any valid level or scope.
  if (attributes == nullptr) return;
  if (attributes->ExecutionLevel != WdfExecutionLevelInheritFromParent ||
      attributes->SynchronizationScope != WdfSynchronizationScopeInheritFromParent) {
    Platform::current().report("record.object_attributes",
                               fmt::format("{}: WDF_OBJECT_ATTRIBUTES.ExecutionLevel {} and SynchronizationScope {}, "
                                           "expected {} and {} (inherited from the parent)",
                                           service, static_cast<int>(attributes->ExecutionLevel),
                                           static_cast<int>(attributes->SynchronizationScope),
                                           static_cast<int>(WdfExecutionLevelInheritFromParent),
                                           static_cast<int>(WdfSynchronizationScopeInheritFromParent)),
                               site);
  }
}

// The parent an attributes record names: 0 for none, nothing when it names no live object.
std::optional<std::uint32_t> parent_from(PWDF_OBJECT_ATTRIBUTES attributes, const PLATFORM_SITE& site,
                                         const char* service) {
  // The result has three meanings: an engaged 0 is "no parent asked for", another engaged value is
  // a live object's id, and an empty optional is a bad handle that has already been reported.
  // Callers therefore test the optional itself first and compare the id with 0 afterwards; mixing
  // the two up would turn a bad parent into no parent.
  if (attributes == nullptr || attributes->ParentObject == nullptr) return 0;
  // find() is used instead of find_live() because a parent may be of any kind, and because a
  // deleted parent gets a finding that names the ParentObject field and the place of deletion.
  FrameworkObject* parent = framework().find(attributes->ParentObject);
  if (parent == nullptr) {
    Platform::current().report(
        "handle.invalid",
        fmt::format("{} given ParentObject {}, which is not a framework handle", service, attributes->ParentObject),
        site);
    return std::nullopt;
  }
  if (parent->deleted) {
    Platform::current().report(use_after_delete_rule(parent->kind),
                               fmt::format("{} given as ParentObject a {} deleted at {}", service,
                                           object_kind_name(parent->kind), parent->deleted_at.to_string()),
                               site);
    return std::nullopt;
  }
  return parent->id;
}

void take_callbacks(FrameworkObject& object, PWDF_OBJECT_ATTRIBUTES attributes) {
  // Without a record the object's callback fields are left as they are. The callbacks are only
  // stored here; they run when the object is removed, so their code must still be loaded then.
  if (attributes == nullptr) return;
  object.cleanup = attributes->EvtCleanupCallback;
  object.destroy = attributes->EvtDestroyCallback;
}

std::optional<std::span<std::uint8_t>> buffer_of(PWDF_MEMORY_DESCRIPTOR descriptor, const PLATFORM_SITE& site,
                                                 const char* service) {
  // No descriptor means no data, which is legal: the answer is an engaged, empty span. An empty
  // optional is kept for a malformed descriptor, which the senders turn into
  // STATUS_INVALID_PARAMETER after their other checks.
  if (descriptor == nullptr) return std::span<std::uint8_t>{};
  if (descriptor->Type != WdfMemoryDescriptorTypeBuffer) {
    Platform::current().report(
        "record.memory_descriptor",
        fmt::format("{}: memory descriptor of type {} is not modelled", service, static_cast<int>(descriptor->Type)),
        site);
    return std::nullopt;
  }
  // A null buffer is wrong only together with a length. Null with length 0 passes and becomes an
  // empty span.
  if (descriptor->u.BufferType.Buffer == nullptr && descriptor->u.BufferType.Length != 0) {
    Platform::current().report("record.memory_descriptor",
                               fmt::format("{}: memory descriptor without a buffer", service), site);
    return std::nullopt;
  }
  // The span refers to the driver's own memory, nothing is copied. A handler reads its input from
  // there and writes its output there directly, so the driver's buffer must stay valid until the
  // handler has returned.
  return std::span<std::uint8_t>(static_cast<std::uint8_t*>(descriptor->u.BufferType.Buffer),
                                 descriptor->u.BufferType.Length);
}

// The time-out of a send, as a positive span; 0 for none. A refusal (the framework's status) when the options are
// malformed.
struct SendTimeout {
  // In 100-ns units and never negative, which is the form IoTargetHandler takes its time-out in.
  Ticks span = 0;
  // Callers must look at this before they use the span: a refusal also carries span 0, which by
  // itself would read as a send without a time-out.
  NTSTATUS refusal = STATUS_SUCCESS;
};

// Turns the options' signed time-out into a span from now. The checks run from refusals to a mere
// finding: with the time-out flag as 0x1 and the valid mask as 0xF, Flags 0x10 is refused for an
// unknown bit, 0x9 for combining send-and-forget with something else, while 0x3 is accepted and
// reported. Only then is Timeout read, and only if its flag is set; a value without the flag has
// no effect.
SendTimeout timeout_of(PWDF_REQUEST_SEND_OPTIONS options, const PLATFORM_SITE& site, const char* service, Ticks now) {
  if (options == nullptr) return {};
  Platform& platform = Platform::current();
  if (options->Size != sizeof(WDF_REQUEST_SEND_OPTIONS)) {
    platform.report("record.send_options",
                    fmt::format("{}: WDF_REQUEST_SEND_OPTIONS.Size is {}, expected {}", service, options->Size,
                                sizeof(WDF_REQUEST_SEND_OPTIONS)),
                    site);
    return {0, STATUS_INFO_LENGTH_MISMATCH};
  }
  if ((options->Flags & ~kSendOptionsValid) != 0) {
    platform.report("record.send_options",
                    fmt::format("{}: WDF_REQUEST_SEND_OPTIONS.Flags {:#x} has bits outside the valid {:#x}", service,
                                options->Flags, kSendOptionsValid),
                    site);
    return {0, STATUS_INVALID_PARAMETER};
  }
  if ((options->Flags & kSendOptionSendAndForget) != 0 && options->Flags != kSendOptionSendAndForget) {
    platform.report("record.send_options",
                    fmt::format("{}: WDF_REQUEST_SEND_OPTIONS.Flags {:#x} combines send-and-forget with other flags",
                                service, options->Flags),
                    site);
    return {0, STATUS_INVALID_PARAMETER};
  }
  // Accepted, but the driver's sends ask for nothing but their time-out: the others change how a request is sent
  // (past a stopped target, or forgotten once sent).
  if ((options->Flags & ~WDF_REQUEST_SEND_OPTION_TIMEOUT) != 0) {
    platform.report("record.send_options",
                    fmt::format("{}: WDF_REQUEST_SEND_OPTIONS.Flags is {:#x}; the driver's sends carry only the "
                                "time-out flag ({:#x})",
                                service, options->Flags, WDF_REQUEST_SEND_OPTION_TIMEOUT),
                    site);
  }
  if ((options->Flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) == 0 || options->Timeout == 0) return {};
  // A negative time-out is relative: -50,000 becomes a span of 50,000, which is 5 ms. The refusal
  // member keeps its default of success.
  if (options->Timeout < 0) return {-options->Timeout};
  // A positive time-out is a point in time: 1,000,500 with now at 1,000,000 leaves 500. One that
  // has already passed, say 900,000, is raised to 1 and not to 0, because 0 would tell the handler
  // that there is no time-out and turn an expired send into an unbounded one.
  return {std::max<Ticks>(1, options->Timeout - now)};
}

// The framework's own unload routine, which WdfDriverCreate sets in the driver object: the driver's
// EvtDriverUnload, then the framework driver object deleted with its callbacks (its devices first). On the
// unloading thread, without the platform lock.
VOID NTAPI framework_driver_unload(PDRIVER_OBJECT) {
  // Works in two locked steps with the driver's callback between them. The handle and the callback
  // are copied out under the lock, since the callback is the driver's code and may call services
  // that enter the platform lock themselves.
  Platform& platform = Platform::current();
  WDFDRIVER driver = nullptr;
  PFN_WDF_DRIVER_UNLOAD unload = nullptr;
  {
    auto lock = platform.enter();
    driver = framework().driver();
    FrameworkObject* object = framework().find(driver);
    // With no live driver object there is nothing to unload, so neither the callback nor the
    // disposal runs.
    if (object == nullptr || object->deleted) return;
    unload = object->config.EvtDriverUnload;
  }
  if (unload != nullptr) unload(driver);
  // The lock is entered afresh for the disposal, after EvtDriverUnload has returned, so that
  // callback still finds the driver object and its devices alive. dispose_driver takes the lock by
  // reference because it has to release it around the cleanup callbacks.
  auto lock = platform.enter();
  framework().dispose_driver(lock);
}

// Makes the one driver object, in this order: refusals, findings about the driver's own contract,
// the check for a second call, the injected failure, then creation and the unload wiring. Whatever
// fails before creation leaves the framework, the driver object and the globals unchanged, so a
// failed call needs no undoing.
NTSTATUS NTAPI driver_create(PWDF_DRIVER_GLOBALS globals, PDRIVER_OBJECT driver_object, PCUNICODE_STRING registry_path,
                             PWDF_OBJECT_ATTRIBUTES attributes, PWDF_DRIVER_CONFIG config, WDFDRIVER* driver) {
  const PLATFORM_SITE site = PLATFORM_CALLER_SITE();
  Platform& platform = Platform::current();
  auto lock = platform.enter();
  if (config == nullptr || config->Size != sizeof(WDF_DRIVER_CONFIG)) {
    platform.report("record.driver_config", "WdfDriverCreate: WDF_DRIVER_CONFIG missing or of the wrong size", site);
    return STATUS_INVALID_PARAMETER;
  }
  // A non-PnP driver is never offered devices, so a device-add callback contradicts the flag. The
  // combination is let through when the driver also asks to keep its own dispatch routines.
  if (config->EvtDriverDeviceAdd != nullptr && (config->DriverInitFlags & WdfDriverInitNonPnpDriver) != 0 &&
      (config->DriverInitFlags & WdfDriverInitNoDispatchOverride) == 0) {
    platform.report("record.driver_config",
                    "WdfDriverCreate: a non-PnP driver (DriverInitFlags) with a device-add "
                    "callback",
                    site);
    return STATUS_INVALID_PARAMETER;
  }
  if (NTSTATUS status =
          check_attributes(attributes, site, "WdfDriverCreate", kAttributesNoParent | kAttributesOwnLevelAndScope);
      !NT_SUCCESS(status)) {
    return status;
  }
  // Accepted by the framework, but not the driver's: it takes no execution level or scope of its own, asks for no
  // special initialization, and unloads through its object's cleanup, not an unload callback.
  check_inherited_levels(attributes, site, "WdfDriverCreate");
  if (config->DriverInitFlags != 0) {
    platform.report("record.driver_config",
                    fmt::format("WdfDriverCreate: DriverInitFlags {:#x}, expected 0", config->DriverInitFlags), site);
  }
  if (config->EvtDriverUnload != nullptr) {
    platform.report("record.driver_config",
                    "WdfDriverCreate: an EvtDriverUnload callback; the driver unloads through its object's cleanup",
                    site);
  }
  // The current driver handle serves as the mark that a driver exists. It is set further down and
  // has to be cleared when the driver object is disposed of, or a later load would be refused
  // here.
  if (framework().driver() != nullptr) {
    platform.report("driver.created_twice", "WdfDriverCreate called again", site);
    return STATUS_INVALID_DEVICE_STATE;
  }
  // Comes after all validation, so an injected failure is seen only by a call that would otherwise
  // have succeeded, and before create(), so no object is left behind by it.
  if (auto failure = platform.inject(Service::driver_create, site)) return *failure;
  auto& object = framework().create(ObjectKind::driver, 0, CallSite::from(site));
  take_callbacks(object, attributes);
  // The whole config is copied, since the driver's record is commonly a local variable of its
  // entry routine. framework_driver_unload reads EvtDriverUnload from this copy later.
  object.config = *config;
  if (registry_path != nullptr && registry_path->Buffer != nullptr) {
    // Length counts bytes, not characters: a Length of 20 gives 10 characters. The object keeps
    // its own copy, which WdfDriverGetRegistryPath hands out after the caller's string may be
    // gone.
    object.registry_path.assign(registry_path->Buffer, registry_path->Length / sizeof(WCHAR));
  }
  auto handle = static_cast<WDFDRIVER>(framework().handle_of(object));
  framework().set_driver(handle);
  // The framework's unload routine displaces whatever the driver object had: always for a plug-and-play
  // driver, only with an EvtDriverUnload otherwise. The stub then puts itself first in the chain when asked.
  const ULONG flags = config->DriverInitFlags;
  // Tells the stub whether the framework has an unload routine that must be called. With flags 0
  // the framework's routine is installed and this stays TRUE. A non-PnP driver without
  // EvtDriverUnload gets a null DriverUnload and FALSE; with one it gets the routine and TRUE.
  // With no dispatch override the driver object is left alone, and the value again depends on
  // EvtDriverUnload alone.
  BOOLEAN displace = TRUE;
  if ((flags & WdfDriverInitNoDispatchOverride) == 0) {
    if ((flags & WdfDriverInitNonPnpDriver) == 0 || config->EvtDriverUnload != nullptr) {
      if (driver_object != nullptr) driver_object->DriverUnload = framework_driver_unload;
    } else if (driver_object != nullptr) {
      // A null DriverUnload means, by the kernel's convention, that the driver cannot be unloaded,
      // which is what a non-PnP driver without an unload callback asks for.
      driver_object->DriverUnload = nullptr;
    }
  }
  if ((flags & (WdfDriverInitNoDispatchOverride | WdfDriverInitNonPnpDriver)) != 0) {
    displace = config->EvtDriverUnload != nullptr;
  }
  // The globals are how the driver object reaches later calls: device_create takes the device's
  // parent from Driver here. The flags are or-ed in, so bits already set survive.
  if (globals != nullptr) {
    globals->Driver = handle;
    globals->DriverFlags |= flags;
    globals->DisplaceDriverUnload = displace;
  }
  if (driver != nullptr) *driver = handle;
  return STATUS_SUCCESS;
}

// The returned pointer is the driver object's own string, terminated by a null character, and not
// a copy. It holds only as long as that object keeps its path, and the driver must not free it. A
// handle that is not a live driver gives null.
PWSTR NTAPI driver_get_registry_path(PWDF_DRIVER_GLOBALS, WDFDRIVER driver) {
  const PLATFORM_SITE site = PLATFORM_CALLER_SITE();
  auto lock = Platform::current().enter();
  FrameworkObject* object = framework().find_live(driver, ObjectKind::driver, site, "WdfDriverGetRegistryPath");
  return object != nullptr ? object->registry_path.data() : nullptr;
}

NTSTATUS NTAPI device_create(PWDF_DRIVER_GLOBALS globals, PWDFDEVICE_INIT* device_init,
                             PWDF_OBJECT_ATTRIBUTES attributes, WDFDEVICE* device) {
  const PLATFORM_SITE site = PLATFORM_CALLER_SITE();
  Platform& platform = Platform::current();
  auto lock = platform.enter();
  // An init record is good for one device. The used flag catches a second call through another
  // copy of the pointer, and the null check catches one through the same variable, which a
  // successful call clears.
  if (device_init == nullptr || *device_init == nullptr || (*device_init)->used || device == nullptr) {
    platform.report("device.bad_init", "WdfDeviceCreate without a fresh device-init record", site);
    return STATUS_INVALID_PARAMETER;
  }
  if (NTSTATUS status =
          check_attributes(attributes, site, "WdfDeviceCreate", kAttributesNoParent | kAttributesOwnLevelAndScope);
      !NT_SUCCESS(status)) {
    return status;
  }
  // The record is marked used and taken from the caller only after this point. A call that was
  // refused or given an injected failure leaves it fresh, and the caller still owns it.
  if (auto failure = platform.inject(Service::device_create, site)) return *failure;
  (*device_init)->used = true;
  *device_init = nullptr;
  // The device becomes a child of the driver object, so disposing of the driver takes its devices
  // with it. Without globals the parent is 0 and the device stands alone.
  auto& object = framework().create(ObjectKind::device, id_of(globals != nullptr ? globals->Driver : nullptr),
                                    CallSite::from(site));
  take_callbacks(object, attributes);
  std::size_t context_size = 0;
  if (attributes != nullptr) {
    // The larger of the two sizes wins: an override of 64 with a type of 40 bytes gives 64, while
    // an override of 0, the usual case, gives the type's 40. An override thus can extend the
    // context but not cut it below its type.
    context_size = attributes->ContextSizeOverride;
    if (attributes->ContextTypeInfo != nullptr) {
      context_size = std::max<std::size_t>(context_size, attributes->ContextTypeInfo->ContextSize);
    }
  }
  // Rounds up to whole 8-byte words: 20 bytes give (20 + 7) / 8 = 3 words, or 24 bytes, and 0
  // bytes give an empty vector. The words are zeroed, so the driver finds a cleared context. The
  // vector must not be resized afterwards, as the driver keeps a pointer into it.
  object.context.assign((context_size + 7) / 8, 0);
  // The default target is a child of the device and goes when the device does. The reference to
  // the device stays good across this second create(), because the table holds each object in an
  // allocation of its own.
  auto& target = framework().create(ObjectKind::io_target, object.id, CallSite::from(site));
  // This mark makes object_delete refuse the target and send_ioctl report any send options used on
  // it. The target starts out open, so a send gets past begin_send without a WdfIoTargetOpen.
  target.default_target = true;
  target.target_state = TargetState::open;
  target.target_device = object.id;
  object.device_default_target = target.id;
  *device = static_cast<WDFDEVICE>(framework().handle_of(object));
  return STATUS_SUCCESS;
}

WDFIOTARGET NTAPI device_get_io_target(PWDF_DRIVER_GLOBALS, WDFDEVICE device) {
  const PLATFORM_SITE site = PLATFORM_CALLER_SITE();
  auto lock = Platform::current().enter();
  FrameworkObject* object = framework().find_live(device, ObjectKind::device, site, "WdfDeviceGetIoTarget");
  if (object == nullptr) return nullptr;
  // Only live targets are searched and compared by id, so a default target that has been deleted
  // gives null and not a stale handle. Repeated calls return the same handle; nothing is created
  // for the caller to delete.
  for (FrameworkObject* target : framework().live_objects(ObjectKind::io_target)) {
    if (target->id == object->device_default_target) {
      return static_cast<WDFIOTARGET>(framework().handle_of(*target));
    }
  }
  return nullptr;
}

NTSTATUS NTAPI io_target_create(PWDF_DRIVER_GLOBALS, WDFDEVICE device, PWDF_OBJECT_ATTRIBUTES attributes,
                                WDFIOTARGET* target) {
  const PLATFORM_SITE site = PLATFORM_CALLER_SITE();
  Platform& platform = Platform::current();
  auto lock = platform.enter();
  FrameworkObject* owner = framework().find_live(device, ObjectKind::device, site, "WdfIoTargetCreate");
  if (owner == nullptr || target == nullptr) return STATUS_INVALID_PARAMETER;
  if (NTSTATUS status = check_attributes(attributes, site, "WdfIoTargetCreate"); !NT_SUCCESS(status)) return status;
  check_inherited_levels(attributes, site, "WdfIoTargetCreate");
  std::optional<std::uint32_t> parent = parent_from(attributes, site, "WdfIoTargetCreate");
  // Tests the optional, not the id: this is the bad-parent case, already reported. An absent
  // parent is the engaged 0 handled next.
  if (!parent) return STATUS_INVALID_PARAMETER;
  // A remote target without a parent is the device's, as the framework parents it; the driver names the device.
  if (*parent == 0) {
    platform.report("io_target.no_parent",
                    "WdfIoTargetCreate without a ParentObject: the framework parents the target to the device; the "
                    "driver's attributes name the device",
                    site);
    // With the device as parent, the target is removed together with it even if the driver forgets
    // to delete it.
    parent = owner->id;
  }
  // The driver's target carries no callbacks and no context of its own.
  if (attributes != nullptr &&
      (attributes->EvtCleanupCallback != nullptr || attributes->EvtDestroyCallback != nullptr ||
       attributes->ContextTypeInfo != nullptr || attributes->ContextSizeOverride != 0)) {
    platform.report("io_target.attributes",
                    "WdfIoTargetCreate with a cleanup or destroy callback or a context; the driver's target has none",
                    site);
  }
  if (auto failure = platform.inject(Service::io_target_create, site)) return *failure;
  auto& object = framework().create(ObjectKind::io_target, *parent, CallSite::from(site));
  take_callbacks(object, attributes);
  // The device is recorded apart from the parent, since the attributes may name another object as
  // parent. The target's state stays at created, so sends are refused until WdfIoTargetOpen
  // succeeds.
  object.target_device = owner->id;
  *target = static_cast<WDFIOTARGET>(framework().handle_of(object));
  return STATUS_SUCCESS;
}

// The open record of a driver built before 1.13: everything up to FileInformation.
constexpr ULONG kOpenParamsSizeV1_11 = offsetof(WDF_IO_TARGET_OPEN_PARAMS, FileInformation);

NTSTATUS NTAPI io_target_open(PWDF_DRIVER_GLOBALS, WDFIOTARGET target, PWDF_IO_TARGET_OPEN_PARAMS params) {
  const PLATFORM_SITE site = PLATFORM_CALLER_SITE();
  Platform& platform = Platform::current();
  auto lock = platform.enter();
  FrameworkObject* object = framework().find_live(target, ObjectKind::io_target, site, "WdfIoTargetOpen");
  if (object == nullptr) return STATUS_INVALID_HANDLE;
  if (params == nullptr) {
    platform.report("record.open_params", "WdfIoTargetOpen: WDF_IO_TARGET_OPEN_PARAMS missing or Size 0", site);
    return STATUS_INVALID_PARAMETER;
  }
  // The framework checks the record's size (this version's or 1.11's) and, for an open by name, that there is a
  // name; the rest goes to the file create as it is.
  if (params->Size != sizeof(WDF_IO_TARGET_OPEN_PARAMS) && params->Size != kOpenParamsSizeV1_11) {
    platform.report("record.open_params",
                    fmt::format("WdfIoTargetOpen: WDF_IO_TARGET_OPEN_PARAMS missing or Size {} (expected {})",
                                params->Size, sizeof(WDF_IO_TARGET_OPEN_PARAMS)),
                    site);
    return STATUS_INFO_LENGTH_MISMATCH;
  }
  // Both accepted sizes are read through one full, zeroed record. A 1.11 record fills it up to
  // FileInformation and leaves the rest zero, so later code need not know which size came in. The
  // copy takes exactly params->Size bytes, which the check above has limited to one of two lengths
  // that fit.
  WDF_IO_TARGET_OPEN_PARAMS open{};
  std::memcpy(&open, params, params->Size);
  if (open.Type != WdfIoTargetOpenByName) {
    platform.report("io_target.open_not_modelled", "only opening by name is modelled", site);
    return STATUS_NOT_IMPLEMENTED;
  }
  const UNICODE_STRING& name = open.TargetDeviceName;
  // Any one of the three being empty counts as no name. Whether the lengths agree with each other
  // is tested further down, under another status, as that is the file create's objection and not
  // the framework's.
  if (name.Buffer == nullptr || name.Length == 0 || name.MaximumLength == 0) {
    platform.report("record.open_params", "WdfIoTargetOpen: an open by name without a TargetDeviceName", site);
    return STATUS_INVALID_PARAMETER;
  }
  // What the driver's connection fixes: all access, exclusive, an existing non-directory object, nothing else
  // asked for. The framework passes each on; one that differs is named, and the open goes ahead.
  struct Fixed {
    const char* field;
    std::uint64_t value;
    // Pointer fields go into the table as 0 or 1 for null or not, so a finding about one shows 0x1
    // and not an address.
    std::uint64_t expected;
  };
  const Fixed fixed[] = {
      {"DesiredAccess", open.DesiredAccess, FILE_ALL_ACCESS},
      {"ShareAccess", open.ShareAccess, 0},
      {"FileAttributes", open.FileAttributes, 0},
      {"CreateDisposition", open.CreateDisposition, FILE_OPEN},
      {"CreateOptions", open.CreateOptions, FILE_NON_DIRECTORY_FILE},
      {"EvtIoTargetQueryRemove", open.EvtIoTargetQueryRemove != nullptr, 0},
      {"EvtIoTargetRemoveCanceled", open.EvtIoTargetRemoveCanceled != nullptr, 0},
      {"EvtIoTargetRemoveComplete", open.EvtIoTargetRemoveComplete != nullptr, 0},
      {"TargetDeviceObject", open.TargetDeviceObject != nullptr, 0},
      {"TargetFileObject", open.TargetFileObject != nullptr, 0},
      {"EaBuffer", open.EaBuffer != nullptr, 0},
      {"EaBufferLength", open.EaBufferLength, 0},
      {"AllocationSize", open.AllocationSize != nullptr, 0},
  };
  // Every field is compared and gets its own finding, so one open can report several differences
  // at once. None of them changes the result.
  for (const Fixed& f : fixed) {
    if (f.value == f.expected) continue;
    platform.report("record.open_params",
                    fmt::format("WdfIoTargetOpen: WDF_IO_TARGET_OPEN_PARAMS.{} is {:#x}, expected {:#x}", f.field,
                                f.value, f.expected),
                    site);
  }
  // The file create refuses a counted string that is not one.
  if (name.Length % 2 != 0 || name.Length > name.MaximumLength) {
    // Length is in bytes and each character takes two, so an odd Length such as 11 cannot be
    // right; nor can a Length of 12 in a buffer whose MaximumLength is 10.
    platform.report("record.open_params", "WdfIoTargetOpen: TargetDeviceName is not a valid counted string", site);
    return STATUS_OBJECT_NAME_INVALID;
  }
  // Only an open target is refused; one that was just created or has been closed may be opened.
  // The check must come before the handler is replaced, or a second open would redirect the sends
  // of a working connection.
  if (object->target_state == TargetState::open) {
    platform.report("io_target.open_twice", "WdfIoTargetOpen on a target that is already open", site);
    return STATUS_INVALID_DEVICE_STATE;
  }
  if (auto failure = platform.inject(Service::io_target_open, site)) return *failure;
  std::u16string text(name.Buffer, name.Length / sizeof(WCHAR));
  auto handler = framework().resolve_name(text);
  // An unknown name is an ordinary outcome and gives no finding. The target has not been changed
  // yet, so the driver can try to open it again.
  if (!handler) return STATUS_OBJECT_NAME_NOT_FOUND;
  // The target shares ownership of the handler, so a name withdrawn after the open does not
  // destroy the handler under it. Handler and state are set together under the lock: no sender
  // sees an open target with the handler still missing.
  object->handler = std::move(handler);
  object->opened_name = text;
  object->target_state = TargetState::open;
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI request_create(PWDF_DRIVER_GLOBALS, PWDF_OBJECT_ATTRIBUTES attributes, WDFIOTARGET target,
                              WDFREQUEST* request) {
  const PLATFORM_SITE site = PLATFORM_CALLER_SITE();
  Platform& platform = Platform::current();
  auto lock = platform.enter();
  if (request == nullptr) return STATUS_INVALID_PARAMETER;
  if (NTSTATUS status = check_attributes(attributes, site, "WdfRequestCreate"); !NT_SUCCESS(status)) return status;
  // 0 stands for a request made without a target. begin_send accepts such a request on any target,
  // and compares the id only when it is not 0.
  std::uint32_t target_id = 0;
  if (target != nullptr) {
    FrameworkObject* object = framework().find_live(target, ObjectKind::io_target, site, "WdfRequestCreate");
    if (object == nullptr) return STATUS_INVALID_HANDLE;
    target_id = object->id;
  }
  check_inherited_levels(attributes, site, "WdfRequestCreate");
  // A bus request carries no callbacks and no context: it is deleted by its sender after one transfer.
  if (attributes != nullptr &&
      (attributes->EvtCleanupCallback != nullptr || attributes->EvtDestroyCallback != nullptr ||
       attributes->ContextTypeInfo != nullptr || attributes->ContextSizeOverride != 0)) {
    platform.report("request.attributes",
                    "WdfRequestCreate with a cleanup or destroy callback or a context; the driver's requests have none",
                    site);
  }
  std::optional<std::uint32_t> parent = parent_from(attributes, site, "WdfRequestCreate");
  if (!parent) return STATUS_INVALID_PARAMETER;
  // A bus request lives for one transfer and is deleted by its sender: a parent would keep it past a lost delete
  // and hide the leak.
  if (*parent != 0) {
    platform.report("request.parent", "WdfRequestCreate given a ParentObject: a request is deleted by its sender",
                    site);
  }
  if (auto failure = platform.inject(Service::request_create, site)) return *failure;
  // The raw site is passed here, where the other services convert it with CallSite::from: requests
  // are made for each transfer, and this overload avoids copying the site's texts each time.
  auto& object = framework().create(ObjectKind::request, *parent, site);
  take_callbacks(object, attributes);
  object.request_target = target_id;
  *request = static_cast<WDFREQUEST>(framework().handle_of(object));
  return STATUS_SUCCESS;
}

// Looks the handle up with find() and not find_live(), because a deleted object, a wrong kind and
// an unknown handle each need an answer of their own. The refusals return; the findings about a
// held lock or a request in flight do not stop the deletion.
VOID NTAPI object_delete(PWDF_DRIVER_GLOBALS, WDFOBJECT handle) {
  const PLATFORM_SITE site = PLATFORM_CALLER_SITE();
  Platform& platform = Platform::current();
  auto lock = platform.enter();
  FrameworkObject* object = framework().find(handle);
  if (object == nullptr) {
    platform.report("handle.invalid", fmt::format("WdfObjectDelete of {}, which is not a framework handle", handle),
                    site);
    return;
  }
  if (object->deleted) {
    // A request or wait lock deleted twice is one used after its deletion, like any other call on it.
    const bool used = object->kind == ObjectKind::request || object->kind == ObjectKind::wait_lock;
    platform.report(used ? use_after_delete_rule(object->kind) : "object.double_delete",
                    fmt::format("WdfObjectDelete of a {} already deleted at {}", object_kind_name(object->kind),
                                object->deleted_at.to_string()),
                    site);
    return;
  }
  // These objects belong to the framework or the platform, and their removal goes through other
  // paths such as remove_device and dispose_driver. A target the driver created itself passes, as
  // only the device's default one carries the mark.
  if (object->kind == ObjectKind::device || object->kind == ObjectKind::driver ||
      object->kind == ObjectKind::resource_list || object->default_target) {
    platform.report("object.delete_not_allowed",
                    fmt::format("the driver may not delete a {}", object_kind_name(object->kind)), site);
    return;
  }
  if (object->kind == ObjectKind::wait_lock && object->owner != nullptr) {
    platform.report("wait_lock.deleted_while_held", "a wait lock was deleted while held", site);
  }
  if (object->kind == ObjectKind::request && object->in_flight) {
    platform.report("request.deleted_in_flight", "a request was deleted while it was being sent", site);
  }
  framework().remove(*object, site);
}

// Common checks of a synchronous send; on success the target's handler.
FrameworkObject* begin_send(WDFIOTARGET target, WDFREQUEST request, const PLATFORM_SITE& site, const char* service,
                            FrameworkObject*& request_object, NTSTATUS& status) {
  // What comes back is the target object; its handler may still be null, which the callers check.
  // The status is meaningful in both cases, and request_object stays null when the driver sends
  // without a request of its own.
  Platform& platform = Platform::current();
  request_object = nullptr;
  FrameworkObject* object = framework().find_live(target, ObjectKind::io_target, site, service);
  if (object == nullptr) {
    status = STATUS_INVALID_HANDLE;
    return nullptr;
  }
  if (request != nullptr) {
    request_object = framework().find_live(request, ObjectKind::request, site, service);
    if (request_object == nullptr) {
      status = STATUS_INVALID_HANDLE;
      return nullptr;
    }
    // finish_send keeps this flag set while the request's time passes, so it is how a second send
    // of the same request from another thread is noticed. It is refused because both sends would
    // share one flag, and the first to finish would clear it for the other.
    if (request_object->in_flight) {
      platform.report("request.sent_twice", fmt::format("{} with a request that is already being sent", service), site);
      status = STATUS_INVALID_DEVICE_STATE;
      return nullptr;
    }
    // A mismatch is reported but the send goes on to the target named in this call, not the one
    // the request was created for.
    if (request_object->request_target != 0 && request_object->request_target != object->id) {
      platform.report("request.wrong_target", fmt::format("{} with a request created for another I/O target", service),
                      site);
    }
  }
  // Comes last, so mistakes in the request are found even when the target is not open.
  if (object->target_state != TargetState::open) {
    platform.report("io_target.not_open", fmt::format("{} to an I/O target that is not open", service), site);
    status = STATUS_INVALID_DEVICE_STATE;
    return nullptr;
  }
  status = STATUS_SUCCESS;
  return object;
}

// Lets the request's time pass on the sender's thread and finishes the send.
NTSTATUS finish_send(Scheduler::Lock& lock, FrameworkObject* request_object, const IoCompletion& completion,
                     PULONG_PTR information, const char* service) {
  // By now the handler has run: the status, the byte count and the data in the output buffer are
  // settled, and only the time is still owed. The sleep needs the caller's lock, which is why the
  // lock is passed in by reference.
  Platform& platform = Platform::current();
  if (request_object != nullptr) request_object->in_flight = true;
  // A request that took no time skips the sleep altogether, so the in-flight flag goes on and off
  // again without the thread giving way.
  if (completion.duration > 0) {
    // The text is built by a callable and not in advance, which spares every send a string that is
    // needed only when the wait is described. The lambda is a named local so that it lives until
    // the sleep has returned.
    const auto description = [service] { return std::string(service) + " to complete"; };
    platform.scheduler().sleep(lock, completion.duration, sim::WaitReason::lazy(description));
  }
  if (request_object != nullptr) request_object->in_flight = false;
  // Written whatever the status is, so a failed send leaves its own count, such as 0, and not what
  // the caller's variable held before.
  if (information != nullptr) *information = static_cast<ULONG_PTR>(completion.information);
  return completion.status;
}

NTSTATUS NTAPI send_ioctl(PWDF_DRIVER_GLOBALS, WDFIOTARGET target, WDFREQUEST request, ULONG code,
                          PWDF_MEMORY_DESCRIPTOR input, PWDF_MEMORY_DESCRIPTOR output,
                          PWDF_REQUEST_SEND_OPTIONS options, PULONG_PTR returned) {
  const PLATFORM_SITE site = PLATFORM_CALLER_SITE();
  Platform& platform = Platform::current();
  auto lock = platform.enter();
  constexpr const char* kService = "WdfIoTargetSendIoctlSynchronously";
  FrameworkObject* request_object = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  FrameworkObject* object = begin_send(target, request, site, kService, request_object, status);
  if (object == nullptr) return status;
  // Both descriptors and the options are examined before any result is acted on, so one call
  // reports all their faults. When several are bad, the status of the options is the one returned.
  auto in = buffer_of(input, site, kService);
  auto out = buffer_of(output, site, kService);
  const SendTimeout timeout = timeout_of(options, site, kService, platform.now());
  if (!NT_SUCCESS(timeout.refusal)) return timeout.refusal;
  if (!in || !out) return STATUS_INVALID_PARAMETER;
  // The ACPI evaluation waits as long as the firmware takes: it is sent without options.
  if (object->default_target && options != nullptr) {
    // Any options record on the default target is reported, even one without a time-out. The send
    // still goes ahead, with the span worked out above.
    platform.report("record.send_options",
                    fmt::format("{} to the device's default target with send options; the ACPI evaluation is sent "
                                "without options",
                                kService),
                    site);
  }
  // With nobody behind the target the send still goes through finish_send, which stores 0 in the
  // caller's count and returns the failure without sleeping.
  if (!object->handler)
    return finish_send(lock, request_object, {STATUS_INVALID_DEVICE_REQUEST, 0, 0}, returned, kService);
  // The scope object lives just for the handler's call and is gone before finish_send sleeps. The
  // spans may be dereferenced here because both were checked above.
  IoCompletion completion = [&] {
    Platform::RequestSiteScope scope(site);
    return object->handler->device_control(code, *in, *out, platform.now(), timeout.span);
  }();
  return finish_send(lock, request_object, completion, returned, kService);
}

NTSTATUS NTAPI send_write(PWDF_DRIVER_GLOBALS, WDFIOTARGET target, WDFREQUEST request, PWDF_MEMORY_DESCRIPTOR input,
                          PLONGLONG offset, PWDF_REQUEST_SEND_OPTIONS options, PULONG_PTR written) {
  const PLATFORM_SITE site = PLATFORM_CALLER_SITE();
  Platform& platform = Platform::current();
  auto lock = platform.enter();
  constexpr const char* kService = "WdfIoTargetSendWriteSynchronously";
  FrameworkObject* request_object = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  FrameworkObject* object = begin_send(target, request, site, kService, request_object, status);
  if (object == nullptr) return status;
  if (offset != nullptr && *offset != 0) {
    // Only a note, since the offset is ignored: it is not passed to the handler. A null offset and
    // an offset of 0 are treated alike.
    platform.report("io_target.write_offset", "a device offset is not meaningful on this target", site, Severity::note);
  }
  auto in = buffer_of(input, site, kService);
  // The order matches send_ioctl: the buffer and the options are both examined, then the options'
  // refusal is returned ahead of the buffer's.
  const SendTimeout timeout = timeout_of(options, site, kService, platform.now());
  if (!NT_SUCCESS(timeout.refusal)) return timeout.refusal;
  if (!in) return STATUS_INVALID_PARAMETER;
  if (!object->handler)
    return finish_send(lock, request_object, {STATUS_INVALID_DEVICE_REQUEST, 0, 0}, written, kService);
  IoCompletion completion = [&] {
    Platform::RequestSiteScope scope(site);
    return object->handler->write(*in, platform.now(), timeout.span);
  }();
  return finish_send(lock, request_object, completion, written, kService);
}

ULONG NTAPI resource_list_count(PWDF_DRIVER_GLOBALS, WDFCMRESLIST list) {
  const PLATFORM_SITE site = PLATFORM_CALLER_SITE();
  auto lock = Platform::current().enter();
  FrameworkObject* object = framework().find_live(list, ObjectKind::resource_list, site, "WdfCmResourceListGetCount");
  // A bad handle counts as an empty list, so a driver's loop over the descriptors simply does not
  // run; the finding from find_live is the only sign of it.
  return object != nullptr ? static_cast<ULONG>(object->descriptors.size()) : 0;
}

PCM_PARTIAL_RESOURCE_DESCRIPTOR NTAPI resource_list_descriptor(PWDF_DRIVER_GLOBALS, WDFCMRESLIST list, ULONG index) {
  const PLATFORM_SITE site = PLATFORM_CALLER_SITE();
  auto lock = Platform::current().enter();
  FrameworkObject* object =
      framework().find_live(list, ObjectKind::resource_list, site, "WdfCmResourceListGetDescriptor");
  // Valid indices run from 0 to count - 1: with 3 descriptors, index 3 already gives null. An
  // index past the end is not reported, as asking until null is a normal way to walk the list.
  if (object == nullptr || index >= object->descriptors.size()) return nullptr;
  // Points into the list object itself, so the driver must not keep the pointer beyond the list's
  // life or free it.
  return &object->descriptors[index];
}

NTSTATUS NTAPI wait_lock_create(PWDF_DRIVER_GLOBALS, PWDF_OBJECT_ATTRIBUTES attributes, WDFWAITLOCK* lock_handle) {
  const PLATFORM_SITE site = PLATFORM_CALLER_SITE();
  Platform& platform = Platform::current();
  auto lock = platform.enter();
  if (lock_handle == nullptr) return STATUS_INVALID_PARAMETER;
  if (NTSTATUS status = check_attributes(attributes, site, "WdfWaitLockCreate"); !NT_SUCCESS(status)) return status;
  std::optional<std::uint32_t> parent = parent_from(attributes, site, "WdfWaitLockCreate");
  if (!parent) return STATUS_INVALID_PARAMETER;
  // The device lock is made without attributes: it belongs to no object, and teardown deletes it.
  if (attributes != nullptr) {
    platform.report("wait_lock.attributes",
                    fmt::format("WdfWaitLockCreate with object attributes{}; the device lock is made without them",
                                *parent != 0 ? " naming a parent" : ""),
                    site);
  }
  if (auto failure = platform.inject(Service::wait_lock_create, site)) return *failure;
  auto& object = framework().create(ObjectKind::wait_lock, *parent, CallSite::from(site));
  take_callbacks(object, attributes);
  // A new lock has no owner, so its waitable starts out signalled and the first acquire passes at
  // once. The id in the name tells the locks apart in wait descriptions.
  object.lock_free = std::make_unique<Waitable>(fmt::format("wait lock #{}", object.id), true, true);
  *lock_handle = static_cast<WDFWAITLOCK>(framework().handle_of(object));
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI wait_lock_acquire(PWDF_DRIVER_GLOBALS, WDFWAITLOCK lock_handle, PLONGLONG timeout) {
  const PLATFORM_SITE site = PLATFORM_CALLER_SITE();
  Platform& platform = Platform::current();
  auto lock = platform.enter("WdfWaitLockAcquire", site);
  FrameworkObject* object = framework().find_live(lock_handle, ObjectKind::wait_lock, site, "WdfWaitLockAcquire");
  if (object == nullptr) return STATUS_INVALID_HANDLE;
  // The driver takes its lock without a time-out: an acquire that can time out would have to be tested.
  if (timeout != nullptr) {
    // The time-out is honoured all the same: it is turned into a span below and can end the wait.
    platform.report(
        "wait_lock.timeout",
        fmt::format("WdfWaitLockAcquire with a time-out of {}; the device lock is acquired without one", *timeout),
        site);
  }
  SimThread* self = Scheduler::current_thread();
  // Reported before the wait, because the wait cannot be satisfied: the lock is signalled only by
  // its owner's release, and the owner is the thread about to wait. The null test keeps a free
  // lock from matching a caller that is no simulated thread.
  if (object->owner != nullptr && object->owner == self) {
    platform.report(
        "wait_lock.recursive_acquire",
        fmt::format("a thread acquires a wait lock it already holds (acquired at {})", object->acquired_at.to_string()),
        site);
  }
  LockOrder& order = platform.verifier().lock_order();
  if (timeout == nullptr && order.holds_any(self)) {
    // Only a wait without a time-out can deadlock, so only it orders the locks; a thread that holds no other lock
    // adds no order.
    order.created(object->id, object->created_at.call_site());
    // The order is recorded before the wait begins, so a cycle is reported even in a run where the
    // threads happen not to block each other. For example, one thread takes #5 then #6 and another
    // takes #6 then #5: the second order closes the cycle.
    for (const auto& cycle : order.waiting(self, object->id, CallSite::from(site))) {
      platform.report("wait_lock.order_cycle", order.describe(cycle), site);
    }
  }
  std::optional<Ticks> span;
  // A negative value is relative, so -10,000 waits 1 ms; 0 gives a span of 0, a mere try; a
  // positive value is a point in time, less now. One already past becomes 0 here, not 1 as in
  // timeout_of, because waiting for ever is expressed by the empty optional and 0 keeps its own
  // meaning.
  if (timeout != nullptr) span = *timeout <= 0 ? -*timeout : std::max<Ticks>(0, *timeout - platform.now());
  Waitable* objects[] = {object->lock_free.get()};
  const Waitable& lock_free = *object->lock_free;
  const auto what = [&] { return fmt::format("{} in {}", lock_free.name(), site.Function ? site.Function : "?"); };
  int result = platform.scheduler().wait(lock, objects, span, sim::WaitReason::lazy(what));
  // A wait that timed out must leave owner and lock order alone, since another thread still has
  // the lock. STATUS_TIMEOUT passes NT_SUCCESS, so a caller that tests only for success would
  // believe it holds the lock.
  if (result == kWaitTimedOut) return STATUS_TIMEOUT;
  // Set only after the wait has succeeded and with the platform lock held again. wait_lock_release
  // checks this field, and object_delete uses it to tell whether the lock is held.
  object->owner = self;
  object->acquired_at.set(site);
  order.acquired(self, object->id, object->acquired_at);
  return STATUS_SUCCESS;
}

VOID NTAPI wait_lock_release(PWDF_DRIVER_GLOBALS, WDFWAITLOCK lock_handle) {
  const PLATFORM_SITE site = PLATFORM_CALLER_SITE();
  Platform& platform = Platform::current();
  auto lock = platform.enter();
  FrameworkObject* object = framework().find_live(lock_handle, ObjectKind::wait_lock, site, "WdfWaitLockRelease");
  if (object == nullptr) return;
  // Refused without a signal: letting a thread free a lock it does not hold would wake a second
  // thread while the true owner is still inside.
  if (object->owner != Scheduler::current_thread()) {
    platform.report("wait_lock.release_not_owner",
                    object->owner == nullptr ? "release of a wait lock nobody holds"
                                             : "release of a wait lock held by another thread",
                    site);
    return;
  }
  // Owner and lock order are cleared before the signal, so a thread woken by it finds the lock
  // free and can record itself as the new owner.
  object->owner = nullptr;
  platform.verifier().lock_order().released(Scheduler::current_thread(), object->id);
  platform.scheduler().signal(lock, *object->lock_free);
}

// At the framework's indices; the entries the driver does not call stay empty.
constexpr WDF_FUNCTIONS kFunctions = [] {
  // Value-initialised, so a service without a line below has a null entry and must not be called.
  // A new service needs its assignment here to reach the driver. WdfVersionBind either points the
  // driver at this table or copies its leading entries, so each entry has to stay at its own
  // index.
  WDF_FUNCTIONS table{};
  table.WdfDeviceGetIoTarget = device_get_io_target;
  table.WdfDeviceCreate = device_create;
  table.WdfDriverCreate = driver_create;
  table.WdfDriverGetRegistryPath = driver_get_registry_path;
  table.WdfIoTargetCreate = io_target_create;
  table.WdfIoTargetOpen = io_target_open;
  table.WdfIoTargetSendWriteSynchronously = send_write;
  table.WdfIoTargetSendIoctlSynchronously = send_ioctl;
  table.WdfObjectDelete = object_delete;
  table.WdfRequestCreate = request_create;
  table.WdfCmResourceListGetCount = resource_list_count;
  table.WdfCmResourceListGetDescriptor = resource_list_descriptor;
  table.WdfWaitLockCreate = wait_lock_create;
  table.WdfWaitLockAcquire = wait_lock_acquire;
  table.WdfWaitLockRelease = wait_lock_release;
  return table;
}();

}  // namespace

// The same constant table is returned on each call and lasts as long as the program, which a bound
// driver relies on as it keeps a pointer to it.
const WDF_FUNCTIONS& Framework::function_table() {
  return kFunctions;
}

}  // namespace sim
