/*
 * Holds the simulated driver framework's objects in a table, hands out opaque handles for them and
 * deletes them as trees. A handle encodes an id and a kind, and find turns it back into the
 * object, even a deleted one, so that misuse can be reported with the place of deletion. The
 * removal paths differ in whether and how they run the driver's callbacks, but all end in
 * finish_removal. Deleted requests move from objects_ to the bounded deleted_requests_, whose
 * oldest entry create can recycle; other kinds stay in objects_, marked deleted. Code that takes a
 * Scheduler::Lock releases it around callbacks, so state may change across them.
 */
#include "sim/framework/framework.h"

#include <fmt/format.h>

#include <algorithm>

#include "sim/kernel/kernel_objects.h"
#include "sim/platform.h"
#include "sim/verifier/lock_order.h"

namespace sim {

std::string_view object_kind_name(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::driver:
      return "driver";
    case ObjectKind::device:
      return "device";
    case ObjectKind::request:
      return "request";
    case ObjectKind::io_target:
      return "I/O target";
    case ObjectKind::wait_lock:
      return "wait lock";
    case ObjectKind::resource_list:
      return "resource list";
  }
  // Reached only by a value that none of the cases lists.
  return "object";
}

std::string use_after_delete_rule(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::request:
      return "request.use_after_delete";
    case ObjectKind::wait_lock:
      return "wait_lock.use_after_delete";
    default:
      return "object.use_after_delete";
  }
}

std::string narrow(const std::u16string& text) {
  std::string result;
  // One '?' per UTF-16 unit, so a character stored as a surrogate pair becomes two.
  for (char16_t c : text) result += c < 0x80 ? static_cast<char>(c) : '?';
  return result;
}

std::u16string widen(std::string_view text) {
  std::u16string result;
  // Going through unsigned char prevents sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
  // Each byte becomes one unit, so UTF-8 sequences are not decoded.
  for (char c : text) result += static_cast<char16_t>(static_cast<unsigned char>(c));
  return result;
}

Framework::Framework(Platform& platform) : platform_(platform) {}
Framework::~Framework() = default;

// The id sits above the low four bits, which hold kind + 1: id 5 with kind value 2 gives 0x53. The
// + 1 keeps those bits nonzero, and a kind's value must stay below 15 to fit.
WDFOBJECT Framework::handle_of(const FrameworkObject& object) const {
  return reinterpret_cast<WDFOBJECT>(static_cast<std::uintptr_t>(object.id) << 4 |
                                     (static_cast<std::uintptr_t>(object.kind) + 1));
}

FrameworkObject* Framework::find(WDFOBJECT handle) {
  const auto value = reinterpret_cast<std::uintptr_t>(handle);
  const std::uintptr_t id = value >> 4;
  const std::uintptr_t kind_bits = value & 0xF;
  // Id 0 stands for no object, which also covers a null handle. An id not yet handed out cannot be
  // a stale handle either.
  if (id == 0 || id >= next_id_) return nullptr;
  if (FrameworkObject* object = in_table(static_cast<std::uint32_t>(id))) {
    // A handle whose kind bits disagree with the object is treated as no handle at all.
    return kind_bits == static_cast<std::uintptr_t>(object->kind) + 1 ? object : nullptr;
  }
  // Only deleted requests leave the table.
  if (kind_bits != static_cast<std::uintptr_t>(ObjectKind::request) + 1) return nullptr;
  if (FrameworkObject* kept = object_by_id(static_cast<std::uint32_t>(id))) return kept;
  forgotten_request_ = FrameworkObject{};
  forgotten_request_.id = static_cast<std::uint32_t>(id);
  forgotten_request_.kind = ObjectKind::request;
  forgotten_request_.deleted = true;
  CallSite unknown;
  unknown.function = fmt::format("a site no longer known (the last {} deleted requests keep theirs)", kRequestsKept);
  forgotten_request_.deleted_at = KeptSite(std::move(unknown));
  return &forgotten_request_;
}

FrameworkObject* Framework::in_table(std::uint32_t id) {
  // found_ is a small cache with one slot per remainder of the id. Two ids with the same remainder
  // evict each other, so the stored id has to be compared.
  Found& slot = found_[id % found_.size()];
  if (slot.id == id && slot.object != nullptr) return slot.object;
  auto found = objects_.find(id);
  if (found == objects_.end()) return nullptr;
  // Caching the raw pointer works because the table owns objects through unique_ptr, so they do
  // not move when the table grows. A miss is not cached.
  slot = Found{id, found->second.get()};
  return slot.object;
}

FrameworkObject* Framework::object_by_id(std::uint32_t id) {
  if (FrameworkObject* object = in_table(id)) return object;
  // Searched from the most recently deleted request backwards.
  for (auto kept = deleted_requests_.rbegin(); kept != deleted_requests_.rend(); ++kept) {
    if (kept->key() == id) return kept->mapped().get();
  }
  return nullptr;
}

namespace {

// True while something still relies on the object's storage, so its record must not be dropped or
// recycled.
bool held(const FrameworkObject& object) {
  return object.holds > 0 || object.in_flight;
}

// Back to a fresh object's state, made again in place, keeping the capacity of its call sites' text.
void reset(FrameworkObject& object) {
  std::destroy_at(&object);
  std::construct_at(&object);
}

}  // namespace

void Framework::retire_request(FrameworkObject& object) {
  // The parent's child list is edited here, which is why the removal loops walk a copy of it.
  if (FrameworkObject* parent = object.parent != 0 ? object_by_id(object.parent) : nullptr) {
    auto& siblings = parent->children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), object.id), siblings.end());
  }
  // Without this the cache would go on answering in_table for a request that has left the table.
  if (Found& slot = found_[object.id % found_.size()]; slot.id == object.id) slot = Found{};
  // Extracting the node moves ownership without moving the object, so references to it stay valid.
  ObjectTable::node_type node = objects_.extract(object.id);
  if (!node) return;  // not in the table: nothing to keep
  deleted_requests_.push_back(std::move(node));
  // Trimming stops at the first held record, so the list can exceed its limit until that one is
  // released and another request is retired.
  while (deleted_requests_.size() > kRequestsKept && !held(*deleted_requests_.front().mapped())) {
    deleted_requests_.pop_front();
  }
}

Framework::ObjectTable::node_type Framework::reuse_request_node() {
  if (deleted_requests_.size() < kRequestsKept || held(*deleted_requests_.front().mapped())) return {};
  ObjectTable::node_type node = std::move(deleted_requests_.front());
  deleted_requests_.pop_front();
  reset(*node.mapped());
  return node;
}

// Gives services a usable object or null. On null the problem has already been reported, so the
// caller only has to stop.
FrameworkObject* Framework::find_live(WDFOBJECT handle, ObjectKind kind, const PLATFORM_SITE& site,
                                      const char* service) {
  FrameworkObject* object = find(handle);
  if (object == nullptr || object->kind != kind) {
    platform_.report("handle.invalid",
                     fmt::format("{} given {}, which is not a {} handle", service, handle, object_kind_name(kind)),
                     site);
    return nullptr;
  }
  // Tested after the kind, so the rule and the message name what the handle really refers to.
  if (object->deleted) {
    platform_.report(
        use_after_delete_rule(kind),
        fmt::format("{} used a {} deleted at {}", service, object_kind_name(kind), object->deleted_at.to_string()),
        site);
    return nullptr;
  }
  return object;
}

FrameworkObject& Framework::create(ObjectKind kind, std::uint32_t parent) {
  // Ids are never reused, even when a request's storage is, so an old handle cannot come to mean a
  // new object.
  const std::uint32_t id = next_id_++;
  ObjectTable::node_type node = kind == ObjectKind::request ? reuse_request_node() : ObjectTable::node_type{};
  FrameworkObject* object = nullptr;
  if (node) {
    // A key can be changed only while its node is outside the container. The object pointer is
    // taken before the node is moved back in, and remains valid afterwards.
    node.key() = id;
    object = node.mapped().get();
    objects_.insert(std::move(node));
  } else {
    object = objects_.emplace(id, std::make_unique<FrameworkObject>()).first->second.get();
  }
  object->id = id;
  object->kind = kind;
  object->parent = parent;
  object->creator = Scheduler::current_thread();
  // Parent 0 means none. The link is kept as an id on both sides and looked up when needed.
  if (FrameworkObject* owner = parent != 0 ? object_by_id(parent) : nullptr) owner->children.push_back(id);
  return *object;
}

FrameworkObject& Framework::create(ObjectKind kind, std::uint32_t parent, const CallSite& site) {
  FrameworkObject& object = create(kind, parent);
  object.created_at = KeptSite(site);
  return object;
}

FrameworkObject& Framework::create(ObjectKind kind, std::uint32_t parent, const PLATFORM_SITE& site) {
  FrameworkObject& object = create(kind, parent);
  object.created_at.set(site);
  return object;
}

void Framework::remove(FrameworkObject& object, const PLATFORM_SITE& site) {
  remove(object, KeptSite(site));
}

void Framework::remove(FrameworkObject& object, const CallSite& site) {
  remove(object, KeptSite(site));
}

// Children go first, so a parent's callbacks run after those of its descendants. Callbacks are
// called directly, with no lock released. An object already deleted is left alone, which makes a
// second call harmless.
void Framework::remove(FrameworkObject& object, const KeptSite& site) {
  if (object.deleted) return;
  // Iterates over a copy because removing a request child erases it from object.children.
  for (std::uint32_t child : std::vector<std::uint32_t>(object.children)) {
    if (FrameworkObject* found = object_by_id(child)) remove(*found, site);
  }
  if (object.cleanup != nullptr) object.cleanup(handle_of(object));
  if (object.destroy != nullptr) object.destroy(handle_of(object));
  finish_removal(object, site);
}

void Framework::remove_with_callbacks(Scheduler::Lock& lock, FrameworkObject& object, const CallSite& site) {
  remove_with_callbacks(lock, object, KeptSite(site));
}

// Same order as remove, but the lock, held on entry and on return, is released while each callback
// runs so that the driver can call back into the framework.
void Framework::remove_with_callbacks(Scheduler::Lock& lock, FrameworkObject& object, const KeptSite& site) {
  if (object.deleted) return;
  for (std::uint32_t child : std::vector<std::uint32_t>(object.children)) {
    if (FrameworkObject* found = object_by_id(child)) remove_with_callbacks(lock, *found, site);
  }
  // Held, so its storage stays while the lock is released, even when another thread deletes it meanwhile.
  ++object.holds;
  // Both pointers are copied before the first unlock. The deleted flag is tested again for each,
  // so if another thread finishes the removal during cleanup, destroy is not called from here.
  for (auto callback : {object.cleanup, object.destroy}) {
    if (callback == nullptr || object.deleted) continue;
    WDFOBJECT handle = handle_of(object);
    lock.unlock();
    callback(handle);
    lock.lock();
  }
  // Dropped before the last test, so a request that another thread deleted meanwhile becomes free
  // for trimming or recycling.
  --object.holds;
  if (!object.deleted) finish_removal(object, site);
}

bool Framework::remove_device(Scheduler::Lock& lock, WDFDEVICE device) {
  FrameworkObject* object = find(device);
  if (object == nullptr || object->kind != ObjectKind::device || object->deleted) return false;
  remove_with_callbacks(lock, *object, CallSite{});
  return true;
}

// driver_ is cleared only after the callbacks, so it still resolves while they run. Afterwards it
// is null and a second call returns false.
bool Framework::dispose_driver(Scheduler::Lock& lock) {
  FrameworkObject* object = find(driver_);
  if (object == nullptr || object->deleted) return false;
  remove_with_callbacks(lock, *object, CallSite{});
  driver_ = nullptr;
  return true;
}

// Drops the driver's whole tree without running cleanup or destroy callbacks. The bookkeeping in
// finish_removal still happens for each object.
bool Framework::discard_driver() {
  FrameworkObject* object = find(driver_);
  driver_ = nullptr;
  if (object == nullptr || object->deleted) return false;
  // A std::function, so that the lambda can call itself by name; children are forgotten before
  // their parent.
  std::function<void(FrameworkObject&)> forget = [&](FrameworkObject& node) {
    for (std::uint32_t child : std::vector<std::uint32_t>(node.children)) {
      if (FrameworkObject* found = object_by_id(child)) forget(*found);
    }
    if (!node.deleted) finish_removal(node, KeptSite{});
  };
  forget(*object);
  return true;
}

void Framework::set_removal_observer(std::function<void(FrameworkObject&)> observer) {
  removal_observer_ = std::move(observer);
}

PFN_WDF_DRIVER_DEVICE_ADD Framework::device_add_callback() {
  FrameworkObject* object = find(driver_);
  if (object == nullptr || object->deleted) return nullptr;
  return object->config.EvtDriverDeviceAdd;
}

std::vector<CallSite> Framework::wait_locks_held_by(const SimThread* thread) {
  std::vector<CallSite> sites;
  // A free lock has a null owner, so without this test a null thread would match every free lock.
  if (thread == nullptr) return sites;
  for (auto& [id, object] : objects_) {
    if (object->kind == ObjectKind::wait_lock && !object->deleted && object->owner == thread) {
      sites.push_back(object->acquired_at.call_site());
    }
  }
  return sites;
}

// Reports each lock at the place it was acquired, since that is the call lacking a release. The
// locks stay held.
void Framework::check_no_wait_lock_held(const SimThread* thread, std::string_view callback) {
  for (const CallSite& site : wait_locks_held_by(thread)) {
    platform_.verifier().report(
        "wait_lock.held_after_callback",
        fmt::format("{} returned holding a wait lock, acquired at {}", callback, site.to_string()), site,
        platform_.now());
  }
}

void Framework::finish_removal(FrameworkObject& object, const KeptSite& site) {
  // Called first, while the object's context and handlers are still there to look at.
  if (removal_observer_) removal_observer_(object);
  if (object.kind == ObjectKind::wait_lock) platform_.verifier().lock_order().forget(object.id);
  object.deleted = true;
  object.deleted_at = site;
  object.handler.reset();
  object.lower_device.reset();
  if (!object.context.empty()) {
    // Must precede the clear, which loses the address range. The context is stored in 64-bit
    // words, so 3 words cover 24 bytes.
    platform_.kernel().forget_events_in(object.context.data(), object.context.size() * sizeof(std::uint64_t));
    object.context.clear();
  }
  // Has to be last: it moves the request out of the table, where its record becomes a candidate
  // for recycling.
  if (object.kind == ObjectKind::request) retire_request(object);
}

std::vector<FrameworkObject*> Framework::live_objects(ObjectKind kind) {
  std::vector<FrameworkObject*> result;
  for (auto& [id, object] : objects_) {
    if (object->kind == kind && !object->deleted) result.push_back(object.get());
  }
  return result;
}

void Framework::publish_name(std::u16string name, std::shared_ptr<IoTargetHandler> handler) {
  // Publishing a name again replaces its handler.
  names_[std::move(name)] = std::move(handler);
}

void Framework::withdraw_name(const std::u16string& name) {
  names_.erase(name);
}

// Null for an unknown name. The caller shares ownership, so the handler outlives a later
// withdraw_name.
std::shared_ptr<IoTargetHandler> Framework::resolve_name(const std::u16string& name) const {
  auto found = names_.find(name);
  return found == names_.end() ? nullptr : found->second;
}

WDFCMRESLIST Framework::create_resource_list(std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> descriptors) {
  // Parent 0 leaves the list outside any tree, so deleting a device or driver does not delete it.
  auto& object = create(ObjectKind::resource_list, 0, CallSite{});
  object.descriptors = std::move(descriptors);
  return static_cast<WDFCMRESLIST>(handle_of(object));
}

PWDFDEVICE_INIT Framework::create_device_init() {
  // Ids count from 1. Each entry is allocated separately, so the returned pointer survives growth
  // of the vector, which keeps ownership.
  device_inits_.push_back(
      std::make_unique<WDFDEVICE_INIT>(WDFDEVICE_INIT{static_cast<std::uint32_t>(device_inits_.size() + 1), false}));
  return device_inits_.back().get();
}

void Framework::set_lower_device(WDFDEVICE device, std::shared_ptr<IoTargetHandler> handler) {
  FrameworkObject* object = find(device);
  if (object == nullptr || object->kind != ObjectKind::device) return;
  object->lower_device = handler;
  // Rebuilds the handle of the device's default I/O target from its id, in the encoding of
  // handle_of. If the id is 0, find returns null and only the device is updated.
  if (FrameworkObject* target =
          find(reinterpret_cast<WDFOBJECT>(static_cast<std::uintptr_t>(object->device_default_target) << 4 |
                                           (static_cast<std::uintptr_t>(ObjectKind::io_target) + 1)))) {
    target->handler = std::move(handler);
  }
}

// Also null for a deleted device, because finish_removal empties the context.
void* Framework::device_context(WDFDEVICE device) {
  FrameworkObject* object = find(device);
  if (object == nullptr || object->kind != ObjectKind::device || object->context.empty()) return nullptr;
  return object->context.data();
}

std::size_t Framework::device_context_size(WDFDEVICE device) {
  FrameworkObject* object = find(device);
  if (object == nullptr || object->kind != ObjectKind::device) return 0;
  // In bytes, and therefore a multiple of 8.
  return object->context.size() * sizeof(std::uint64_t);
}

// Walks only objects_, so requests that were deleted are not seen, and any live one counts as a
// leak. It reports and changes nothing.
void Framework::check_teardown(Verifier& verifier, Ticks now) {
  for (auto& [id, object] : objects_) {
    if (object->deleted) continue;
    if (object->kind == ObjectKind::request) {
      verifier.report("request.leak", "a request was never deleted", object->created_at.call_site(), now);
    }
    if (object->kind == ObjectKind::wait_lock && object->owner != nullptr) {
      verifier.report("wait_lock.held_at_teardown", "a wait lock is still held", object->acquired_at.call_site(), now);
    }
  }
}

}  // namespace sim
