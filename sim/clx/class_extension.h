// The sensor class extension a driver registers with ("SensorsClx" 1.0): what the driver sees of it. It checks
// every record the driver hands it, keeps a copy of the client's callbacks, adds devices through the driver's
// EvtDriverDeviceAdd, provides each device's client context and collects the samples. It calls the client's
// callbacks when asked to, checking the records each returns and the rules that hold after it; when to ask is
// the script runner's part (script_runner.h), which plays the plug-and-play manager.
//
// Its six functions are plain function pointers in the table the platform hands out when a driver binds the
// class; they find the instance through the platform (Platform::class_extension_instance). One instance per
// platform; it installs itself when constructed and steps aside when destroyed. Its state is guarded by the
// platform lock.
//
// Its files: the six services (services.cpp) behind the plain functions (entry_points.cpp), the checks of the
// records the client hands over or fills (record_checks.h), the calls into the client (client_calls.cpp), and its
// own state (class_extension.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/resources.h"
#include "platform/sensors_clx.h"
#include "sim/events.h"
#include "sim/framework/io_target.h"
#include "sim/time.h"
#include "sim/verifier/call_site_lookup.h"

namespace sim {

class Platform;
struct FrameworkObject;

// Where a device the class extension adds sits: the resources the plug-and-play manager hands the driver and the
// firmware below the device.
struct DeviceSite {
  std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> raw;
  std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> translated;
  std::shared_ptr<IoTargetHandler> lower_device;  // the ACPI driver below the device; none: its requests fail
};

struct ClassExtensionOptions {
  // The size of the client context the class extension allocates for each device: the size of the record the
  // client keeps there (the driver's DEVICE_CONTEXT). The client's context type is part of its contract with the
  // class extension, which allocates the context for it; the program that loads the driver knows the type and
  // passes its size in. Required: a class extension without it is refused.
  std::size_t client_context_size = 0;
  // Off: samples go only to the sample subscribers and are counted, not kept (long runs).
  bool keep_samples = true;
};

// Why a class extension without a client context size is refused.
inline constexpr std::string_view kNoClientContextSize =
    "no client context size: ClassExtensionOptions::client_context_size is the size of the client's record";

// One sample as the class extension received it.
struct CollectedSample {
  Ticks time = 0;          // when SampleReady was called
  std::size_t device = 0;  // the device's slot on the board
  WDFDEVICE handle = nullptr;
  MAG_SAMPLE record{};   // a copy of the record as it was handed over
  std::string thread;    // the simulated thread that called SampleReady
  bool accepted = true;  // false: the record was malformed (each bad field is a "record.mag_sample" finding)
  NTSTATUS returned = STATUS_SUCCESS;  // what SampleReady returned
};

// What came of one call the class extension made of its client.
struct CallOutcome {
  NTSTATUS status = STATUS_SUCCESS;
  // Every check of the call passed: the records it returned, the services it had to call, what it left running.
  bool checks_passed = true;
  std::string note;  // why the call is not ok, when the status alone does not say
};

class ClassExtension {
 public:
  static constexpr std::size_t kGuardSize = 64;        // bytes after the client context, checked at removal
  static constexpr std::uint8_t kGuardByte = 0xA7;     // what the guard area holds
  static constexpr USHORT kVersion = 1;                // CLIENT_REGISTRATION.Version
  static constexpr ULONG kRevision = 4;                // CLIENT_REGISTRATION.Revision
  static constexpr ULONG kClientPoolTag = 0x67614D53;  // "SMag", the client's pool tag
  static constexpr ULONG kSensorType = 3;              // the value of post-create, as in MAG_SAMPLE

  // Throws std::invalid_argument when options.client_context_size is 0.
  ClassExtension(Platform& platform, ClassExtensionOptions options);
  ~ClassExtension();
  ClassExtension(const ClassExtension&) = delete;
  ClassExtension& operator=(const ClassExtension&) = delete;

  // The six functions, as the platform hands them to a driver that binds the class.
  static SENSOR_CLX_FUNCTIONS functions();

  // The calls the class extension makes of its client, each for the device in one slot. On a simulated thread,
  // without the platform lock. The add needs a registered client and an empty slot, the removal an added device,
  // every other call both a registered client and an added device.
  //
  // EvtDriverDeviceAdd with a fresh device-init record; the device it creates gets the site's firmware below it.
  // A failed add's device is deleted. `site` is none when the board has no device in the slot.
  CallOutcome add_device(std::size_t slot, const std::optional<DeviceSite>& site);
  // EvtInitializeDevice with the site's raw and translated resource lists, which live for the call only.
  CallOutcome initialize_device(std::size_t slot, const std::optional<DeviceSite>& site);
  CallOutcome initialize_hardware(std::size_t slot);
  CallOutcome query_device_information(std::size_t slot);      // every byte of the record is checked
  CallOutcome get_sensor_timing(std::size_t slot);             // every byte of the record is checked
  CallOutcome power_enable(std::size_t slot, BOOLEAN enable);  // its out value must become 0
  CallOutcome start_acquisition(std::size_t slot, ULONG interval_us);
  CallOutcome stop_acquisition(std::size_t slot);
  CallOutcome interrupt_enable(std::size_t slot, ULONG value);
  CallOutcome uninitialize_device(std::size_t slot);  // no system thread of the device may outlive it
  // The framework deletes the device and its children, its context with them.
  CallOutcome remove_device(std::size_t slot);

  // GetClientContext returns none while withheld (to exercise the driver's handling of it).
  void withhold_client_context(bool withhold);
  // After the image was unloaded: a client that never unregistered is a finding, and is forgotten. Called after
  // the unload; on a simulated thread or the controller, without the platform lock.
  void image_unloaded();

  // What the class extension saw, from the controller.
  bool registered() const;
  WDFDRIVER client_driver() const;
  std::u16string client_registry_path() const;
  std::size_t registrations() const;
  std::size_t unregistrations() const;
  std::vector<CollectedSample> samples() const;
  // Every sample received, kept or not.
  std::size_t samples_received() const;
  // Where each sample is published as it arrives (the simulation's list of subscribers; none: nowhere). Published
  // under the platform lock: a subscriber must not call back into the platform.
  void publish_samples_to(Subscribers<CollectedSample>* subscribers) { sample_subscribers_ = subscribers; }
  WDFDEVICE device(std::size_t slot) const;      // none when the slot has no device
  void* client_context(std::size_t slot) const;  // none when the slot has no device or its context is unusable
  std::size_t client_context_size() const { return context_size_; }
  std::size_t context_allocation() const { return context_size_ + kGuardSize; }

 private:
  struct Entry;  // the six plain functions (entry_points.cpp)
  friend struct Entry;

  struct DeviceRecord {
    WDFDEVICE handle = nullptr;
    std::uint8_t* context = nullptr;  // none when the device's context was too small
    bool post_created = false;
    // The wait locks the client made while serving this device (its device lock): SampleReady expects one held.
    std::vector<WDFOBJECT> wait_locks;
  };
  struct Adding {
    std::size_t slot = 0;
    PWDFDEVICE_INIT init = nullptr;
    std::shared_ptr<IoTargetHandler> lower_device;
    WDFDEVICE device = nullptr;  // the device the add created, once seen
  };
  struct Target {
    CLIENT_REGISTRATION client{};
    WDFDEVICE device = nullptr;
    PDEVICE_CONTEXT context = nullptr;
  };

  // The six services (services.cpp), with the platform lock taken inside.
  NTSTATUS register_client(WDFDRIVER driver, PCLIENT_REGISTRATION registration, PCUNICODE_STRING registry_path,
                           const PLATFORM_SITE& site);
  NTSTATUS unregister_client(WDFDRIVER driver, const PLATFORM_SITE& site);
  NTSTATUS pre_device_create(WDFDRIVER driver, PWDFDEVICE_INIT init, PWDF_OBJECT_ATTRIBUTES attributes,
                             const PLATFORM_SITE& site);
  NTSTATUS post_device_create(WDFDRIVER driver, WDFDEVICE device, ULONG value, const PLATFORM_SITE& site);
  NTSTATUS sample_ready(WDFDEVICE device, PMAG_SAMPLE sample, const PLATFORM_SITE& site);
  PDEVICE_CONTEXT get_client_context(WDFDEVICE device, const PLATFORM_SITE& site);

  // With the platform lock held.
  bool check_client(WDFDRIVER driver, const PLATFORM_SITE& site, const char* service);
  DeviceRecord* adopt(WDFDEVICE device, const PLATFORM_SITE& site, const char* service);
  std::optional<std::size_t> slot_of(WDFDEVICE device) const;
  void on_removed(FrameworkObject& object);
  std::size_t live_system_threads() const;

  // The calls into the client (client_calls.cpp): on a simulated thread, without the platform lock.
  std::optional<Target> target(std::size_t slot, NTSTATUS& status, std::string& note);
  // The call's outcome from `body(target, outcome)`, run when the slot has a device of a registered client.
  template <typename Body>
  CallOutcome on_target(std::size_t slot, Body&& body);
  template <typename Callback>
  // Calls one client callback; `argument` is told to the run's fact subscribers with the call (sim/run_facts.h).
  NTSTATUS call_client(std::size_t slot, std::string_view name, Callback&& callback, std::uint32_t argument = 0);
  void check_threads_after_uninitialize(std::size_t slot);
  // With the platform lock held: a finding when the device has wait locks of the client and the calling thread
  // holds none of them.
  void check_device_lock_held(const DeviceRecord& record, std::size_t slot, const PLATFORM_SITE& site);

  Platform& platform_;
  const std::size_t context_size_;
  const bool keep_samples_;
  std::size_t samples_received_ = 0;
  SENSOR_CLX_FUNCTIONS previous_{};

  bool withhold_context_ = false;

  bool registered_ = false;
  WDFDRIVER driver_ = nullptr;
  CLIENT_REGISTRATION client_{};
  std::u16string registry_path_;
  std::size_t registrations_ = 0;
  std::size_t unregistrations_ = 0;

  std::optional<Adding> adding_;
  std::map<std::size_t, DeviceRecord> devices_;
  std::map<std::size_t, std::size_t> threads_by_slot_;  // system threads started by each slot's callbacks
  std::vector<CollectedSample> samples_;
  Subscribers<CollectedSample>* sample_subscribers_ = nullptr;
};

}  // namespace sim
