// The simulated driver framework: objects with parents, requests, wait locks, I/O targets, resource lists, the
// driver object and devices with context areas. Handles are never reused, so a handle used after its object was
// deleted is recognised. Guarded by the platform lock.
#pragma once

#include <cstdint>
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

struct _DRIVER_OBJECT {
  USHORT Type;
  USHORT Size;
  PVOID DriverStart;
  UNICODE_STRING DriverName;
};

struct WDFDEVICE_INIT {
  std::uint32_t serial;
  bool used;
};

namespace sim {

class Platform;

enum class ObjectKind { driver, device, request, io_target, wait_lock, resource_list };
std::string_view object_kind_name(ObjectKind kind);

enum class TargetState { created, open, closed };

struct FrameworkObject {
  std::uint32_t id = 0;
  ObjectKind kind = ObjectKind::driver;
  std::uint32_t parent = 0;  // 0: none
  std::vector<std::uint32_t> children;
  bool deleted = false;
  CallSite created_at;
  CallSite deleted_at;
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
  CallSite acquired_at;
  // Resource lists.
  std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> descriptors;
  // Devices.
  std::uint32_t device_default_target = 0;
  std::shared_ptr<IoTargetHandler> lower_device;
  // Driver.
  std::u16string registry_path;
  WDF_DRIVER_CONFIG config{};
};

class Framework {
 public:
  explicit Framework(Platform& platform);
  ~Framework();

  static const WDF_FUNCTIONS& function_table();

  // Handles.
  WDFOBJECT handle_of(const FrameworkObject& object) const;
  FrameworkObject* find(WDFOBJECT handle);  // includes deleted objects
  FrameworkObject* find_live(WDFOBJECT handle, ObjectKind kind, const PLATFORM_SITE& site, const char* service);
  FrameworkObject& create(ObjectKind kind, std::uint32_t parent, const CallSite& site);
  // Deletes an object and its children, children first, running cleanup callbacks.
  void remove(FrameworkObject& object, const CallSite& site);
  std::vector<FrameworkObject*> live_objects(ObjectKind kind);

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

  // What the driver still holds, as findings.
  void check_teardown(Verifier& verifier, Ticks now);

  Platform& platform() { return platform_; }

 private:
  Platform& platform_;
  std::map<std::uint32_t, std::unique_ptr<FrameworkObject>> objects_;
  std::uint32_t next_id_ = 1;
  std::map<std::u16string, std::shared_ptr<IoTargetHandler>> names_;
  std::vector<std::unique_ptr<WDFDEVICE_INIT>> device_inits_;
  WDFDRIVER driver_ = nullptr;
};

std::string narrow(const std::u16string& text);
std::u16string widen(std::string_view text);

}  // namespace sim
