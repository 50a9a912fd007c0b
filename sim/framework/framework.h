// The simulated driver framework: objects with parents, requests, wait locks, I/O targets, resource lists, the
// driver object and devices with context areas. Handles are never reused, so a handle used after its object was
// deleted is recognised. Guarded by the platform lock.
//
// A deleted object stays findable, marked deleted, with where it was deleted. Requests, made and deleted for every
// transfer, are the exception that keeps a long run's memory flat: only the last kRequestsKept deleted requests
// are kept (and their storage is reused for new ones); an older deleted request's handle still finds a deleted
// request, whose deletion site is no longer known.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sensors_clx.h"
#include "platform/wdf.h"
#include "sim/framework/io_target.h"
#include "sim/kernel/scheduler.h"
#include "sim/verifier/verifier.h"

struct WDFDEVICE_INIT {
  std::uint32_t serial;
  bool used;
};

namespace sim {

class Platform;
class SimThread;

enum class ObjectKind { driver, device, request, io_target, wait_lock, resource_list };
std::string_view object_kind_name(ObjectKind kind);
// The rule a use of a deleted object breaks: "request.use_after_delete", "wait_lock.use_after_delete" or
// "object.use_after_delete".
std::string use_after_delete_rule(ObjectKind kind);

enum class TargetState { created, open, closed };

// The send options' flags the framework accepts besides the time-out (WDF_REQUEST_SEND_OPTION_TIMEOUT); any other
// bit is refused, and send-and-forget only goes alone.
inline constexpr ULONG kSendOptionSynchronous = 0x00000002;
inline constexpr ULONG kSendOptionIgnoreTargetState = 0x00000004;
inline constexpr ULONG kSendOptionSendAndForget = 0x00000008;
inline constexpr ULONG kSendOptionsValid =
    WDF_REQUEST_SEND_OPTION_TIMEOUT | kSendOptionSynchronous | kSendOptionIgnoreTargetState | kSendOptionSendAndForget;

struct FrameworkObject {
  std::uint32_t id = 0;
  ObjectKind kind = ObjectKind::driver;
  std::uint32_t parent = 0;  // 0: none
  std::vector<std::uint32_t> children;
  bool deleted = false;
  int holds = 0;  // a service holds the object while it lets go of the platform lock: its storage is not reused
  KeptSite created_at;
  const SimThread* creator = nullptr;  // the simulated thread that made it; none for the platform's own
  KeptSite deleted_at;
  PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr;
  PFN_WDF_OBJECT_CONTEXT_DESTROY destroy = nullptr;
  std::vector<std::uint64_t> context;  // zero-filled context area, 8-byte aligned

  // Requests.
  std::uint32_t request_target = 0;
  bool in_flight = false;
  // I/O targets.
  TargetState target_state = TargetState::created;
  std::uint32_t target_device = 0;
  bool default_target = false;
  std::shared_ptr<IoTargetHandler> handler;
  std::u16string opened_name;
  // Wait locks.
  std::unique_ptr<Waitable> lock_free;  // signalled while nobody holds the lock
  SimThread* owner = nullptr;
  KeptSite acquired_at;
  // Resource lists.
  std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> descriptors;
  // Devices.
  std::uint32_t device_default_target = 0;
  std::shared_ptr<IoTargetHandler> lower_device;
  // Driver.
  std::u16string registry_path;
  WDF_DRIVER_CONFIG config{};
};

// The framework's function table length (1.15), and the lengths of the tables of every released version up to
// it: the library accepts a driver's table only at one of these lengths.
inline constexpr ULONG kFrameworkTableLength = WdfFunctionTableNumEntries;
inline constexpr std::array<ULONG, 7> kReleasedTableLengths = {383, 386, 387, 396, 432, 438, 444};
constexpr bool released_table_length(ULONG length) {
  return std::find(kReleasedTableLengths.begin(), kReleasedTableLengths.end(), length) != kReleasedTableLengths.end();
}

// Where the loader's bind services put the bound driver's tables, so that an unload can check they were cleared.
struct DriverBindings {
  const WDF_FUNCTIONS** function_table = nullptr;  // the driver's pointer to the framework's table (1.15 tables)
  WDFFUNC* copied_table = nullptr;                 // the driver's own copy of the table (older versions' tables)
  ULONG copied_entries = 0;
  SENSOR_CLX_FUNCTIONS* class_table = nullptr;  // the driver's copy of the class extension's table
  bool framework_bound = false;
  bool class_bound = false;
};

class Framework {
 public:
  explicit Framework(Platform& platform);
  ~Framework();

  static const WDF_FUNCTIONS& function_table();

  // Deleted requests kept with their deletion site.
  static constexpr std::size_t kRequestsKept = 1024;

  // Handles.
  WDFOBJECT handle_of(const FrameworkObject& object) const;
  // Includes deleted objects. A request deleted before the last kRequestsKept deletions of requests is a stand-in
  // valid until the next call.
  FrameworkObject* find(WDFOBJECT handle);
  FrameworkObject* find_live(WDFOBJECT handle, ObjectKind kind, const PLATFORM_SITE& site, const char* service);
  FrameworkObject& create(ObjectKind kind, std::uint32_t parent, const CallSite& site);
  // The same with the driver's site as it gave it: a request made in a deleted one's storage then allocates nothing,
  // and the site's texts are copied only when a finding or a report shows them.
  FrameworkObject& create(ObjectKind kind, std::uint32_t parent, const PLATFORM_SITE& site);
  // Deletes an object and its children, children first, running cleanup callbacks.
  void remove(FrameworkObject& object, const CallSite& site);
  void remove(FrameworkObject& object, const PLATFORM_SITE& site);
  // The same, with the platform lock released around each cleanup and destroy callback: those are the driver's
  // code and may call platform services. On a simulated thread.
  void remove_with_callbacks(Scheduler::Lock& lock, FrameworkObject& object, const CallSite& site);
  // Removal as the plug-and-play manager does it: the device and its children. False for no live device.
  bool remove_device(Scheduler::Lock& lock, WDFDEVICE device);
  // The driver object disposed of at unload: its devices first, its cleanup callback last; it is then no longer
  // the driver. False when there is none.
  bool dispose_driver(Scheduler::Lock& lock);
  // The driver object and its children forgotten without any callback: what is left after an entry that failed,
  // whose image is already unbound. False when there is none.
  bool discard_driver();
  // Called for every object the framework deletes, after its callbacks and before its context goes, with the
  // platform lock held.
  void set_removal_observer(std::function<void(FrameworkObject&)> observer);
  std::vector<FrameworkObject*> live_objects(ObjectKind kind);
  // Objects made since the framework was, deleted or not.
  std::uint64_t objects_created() const { return next_id_ - 1; }
  // Objects the framework keeps: the live ones and the deleted ones it still knows.
  std::size_t objects_kept() const { return objects_.size() + deleted_requests_.size(); }

  // Names that a remote I/O target can be opened by.
  void publish_name(std::u16string name, std::shared_ptr<IoTargetHandler> handler);
  void withdraw_name(const std::u16string& name);
  std::shared_ptr<IoTargetHandler> resolve_name(const std::u16string& name) const;

  // Objects the platform itself makes for the driver.
  WDFCMRESLIST create_resource_list(std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> descriptors);
  PWDFDEVICE_INIT create_device_init();
  // The handler that answers requests sent to a device's default I/O target (the next driver down its stack).
  void set_lower_device(WDFDEVICE device, std::shared_ptr<IoTargetHandler> handler);
  void* device_context(WDFDEVICE device);
  std::size_t device_context_size(WDFDEVICE device);

  WDFDRIVER driver() const { return driver_; }
  void set_driver(WDFDRIVER driver) { driver_ = driver; }
  // The driver's EvtDriverDeviceAdd, from the config it gave WdfDriverCreate; none without a driver object.
  PFN_WDF_DRIVER_DEVICE_ADD device_add_callback();

  // Where the wait locks a thread holds were acquired.
  std::vector<CallSite> wait_locks_held_by(const SimThread* thread);
  // A "wait_lock.held_after_callback" finding for each wait lock the thread holds as a driver callback returns.
  void check_no_wait_lock_held(const SimThread* thread, std::string_view callback);

  DriverBindings& bindings() { return bindings_; }

  // What the driver still holds, as findings.
  void check_teardown(Verifier& verifier, Ticks now);

  Platform& platform() { return platform_; }

 private:
  using ObjectTable = std::map<std::uint32_t, std::unique_ptr<FrameworkObject>>;

  Platform& platform_;
  ObjectTable objects_;  // every object but the deleted requests
  // The objects last found in the table, a slot for each id's low bits: the driver names an object on every call
  // it makes. An object leaving the table leaves its slot.
  struct Found {
    std::uint32_t id = 0;
    FrameworkObject* object = nullptr;
  };
  std::array<Found, 16> found_{};
  // Deleted requests, oldest first, with their table nodes for reuse.
  std::deque<ObjectTable::node_type> deleted_requests_;
  FrameworkObject forgotten_request_;  // what find() gives for a deleted request no longer kept
  std::uint32_t next_id_ = 1;
  std::map<std::u16string, std::shared_ptr<IoTargetHandler>> names_;
  std::vector<std::unique_ptr<WDFDEVICE_INIT>> device_inits_;
  WDFDRIVER driver_ = nullptr;
  DriverBindings bindings_;
  std::function<void(FrameworkObject&)> removal_observer_;

  FrameworkObject& create(ObjectKind kind, std::uint32_t parent);
  void remove(FrameworkObject& object, const KeptSite& site);
  void remove_with_callbacks(Scheduler::Lock& lock, FrameworkObject& object, const KeptSite& site);
  void finish_removal(FrameworkObject& object, const KeptSite& site);
  // The object with an id, deleted requests included; none for an id never issued or a request no longer kept.
  FrameworkObject* object_by_id(std::uint32_t id);
  // The object with an id in the table (deleted requests are not); none when it is not there.
  FrameworkObject* in_table(std::uint32_t id);
  // A deleted request leaves the table for the kept deleted requests.
  void retire_request(FrameworkObject& object);
  // A table node for a new request: the oldest deleted request's, once kRequestsKept are kept and nothing holds it.
  ObjectTable::node_type reuse_request_node();
};

std::string narrow(const std::u16string& text);
std::u16string widen(std::string_view text);

}  // namespace sim
