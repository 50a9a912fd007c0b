// The sensor class extension a driver registers with ("SensorsClx" 1.0), standing in for the plug-and-play
// manager too (the run scripts it plays are in script.h). It checks every record the driver hands it, keeps a copy of
// the client's callbacks, adds devices through the driver's EvtDriverDeviceAdd, provides each device's client context
// and collects the samples. From its own simulated thread it drives the client's callbacks in the order, and at the
// times, a run script gives, and records each step's status.
//
// Its six functions are plain function pointers in the table the platform hands out when a driver binds the
// class; they find the instance through the platform (Platform::class_extension_instance). One instance per
// platform; it installs itself when constructed and steps aside when destroyed. Its state is guarded by the
// platform lock.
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
#include "sim/clx/script.h"
#include "sim/framework/io_target.h"
#include "sim/kernel/scheduler.h"
#include "sim/time.h"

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
  // The size of the client context the class extension allocates for each device. Unset: the driver's own
  // declaration of the record it keeps there, sizeof(DEVICE_CONTEXT) from driver/device_context.h. The client's
  // context type is part of its contract with the class extension, which allocates the context for it.
  std::optional<std::size_t> client_context_size;
  // Off: samples go only to the sample observer and are counted, not kept (long runs).
  bool keep_samples = true;
};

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

struct StepResult {
  Call call = Call::add_device;
  std::size_t device = 0;
  Ticks time = 0;  // when the call began
  Ticks end = 0;   // when it returned
  NTSTATUS status = STATUS_SUCCESS;
  std::optional<NTSTATUS> expected;
  // The status was the expected one (or a success when none was given), the step ran on time and the records it
  // checked were right.
  bool ok = false;
  std::string note;  // why the step is not ok, when the status alone does not say
};

struct ScriptRun {
  std::string error;  // the script was refused and nothing ran
  RunResult run;      // how the class extension's thread ended; a hang names every thread and what it waits for
  std::vector<StepResult> steps;

  bool ok() const;  // no error, the run completed and every step is ok
};

class ClassExtension {
 public:
  static constexpr std::size_t kGuardSize = 64;        // bytes after the client context, checked at removal
  static constexpr std::uint8_t kGuardByte = 0xA7;     // what the guard area holds
  static constexpr USHORT kVersion = 1;                // CLIENT_REGISTRATION.Version
  static constexpr ULONG kRevision = 4;                // CLIENT_REGISTRATION.Revision
  static constexpr ULONG kClientPoolTag = 0x67614D53;  // "SMag", the client's pool tag
  static constexpr ULONG kSensorType = 3;              // the value of post-create, as in MAG_SAMPLE

  explicit ClassExtension(Platform& platform, ClassExtensionOptions options = {});
  ~ClassExtension();
  ClassExtension(const ClassExtension&) = delete;
  ClassExtension& operator=(const ClassExtension&) = delete;

  // The six functions, as the platform hands them to a driver that binds the class.
  static SENSOR_CLX_FUNCTIONS functions();

  // Where each device slot sits; without a provider every slot has an empty site. The provider may be called
  // with the platform lock held and must not take it.
  using SiteProvider = std::function<std::optional<DeviceSite>(std::size_t slot)>;
  void set_sites(SiteProvider provider);
  // What the unload step runs, on the class extension's thread: disposing of the driver object, DriverUnload and
  // closing the image (DriverLoader::unload_here).
  void set_unloader(std::function<NTSTATUS()> unloader);

  // From the controller: checks the script, then runs it on the class extension's own simulated thread.
  ScriptRun run_script(const Script& script);
  // What is wrong with a script, or empty.
  std::string check_script(const Script& script) const;

  // GetClientContext returns none while withheld (to exercise the driver's handling of it).
  void withhold_client_context(bool withhold);
  // After the image was unloaded: a client that never unregistered is a finding, and is forgotten. Called by the
  // unload step; on a simulated thread or the controller, without the platform lock.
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
  // Called with each sample as it arrives (under the platform lock: it must not call back into the platform).
  void set_sample_observer(std::function<void(const CollectedSample&)> observer) {
    sample_observer_ = std::move(observer);
  }
  std::vector<StepResult> step_results() const;  // every step of every run, in order
  WDFDEVICE device(std::size_t slot) const;      // none when the slot has no device
  void* client_context(std::size_t slot) const;  // none when the slot has no device or its context is unusable
  std::size_t client_context_size() const { return context_size_; }
  std::size_t context_allocation() const { return context_size_ + kGuardSize; }

 private:
  struct Entry;  // the six functions
  friend struct Entry;

  struct DeviceRecord {
    WDFDEVICE handle = nullptr;
    std::uint8_t* context = nullptr;  // none when the device's context was too small
    bool post_created = false;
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

  // The six functions, with the platform lock taken inside.
  NTSTATUS register_client(WDFDRIVER driver, PCLIENT_REGISTRATION registration, PCUNICODE_STRING registry_path,
                           const PLATFORM_SITE& site);
  NTSTATUS unregister_client(WDFDRIVER driver, const PLATFORM_SITE& site);
  NTSTATUS pre_device_create(WDFDRIVER driver, PWDFDEVICE_INIT init, PWDF_OBJECT_ATTRIBUTES attributes,
                             const PLATFORM_SITE& site);
  NTSTATUS post_device_create(WDFDRIVER driver, WDFDEVICE device, ULONG value, const PLATFORM_SITE& site);
  NTSTATUS sample_ready(WDFDEVICE device, PMAG_SAMPLE sample, const PLATFORM_SITE& site);
  PDEVICE_CONTEXT get_client_context(WDFDEVICE device, const PLATFORM_SITE& site);

  // With the platform lock held.
  bool check_registration(const CLIENT_REGISTRATION& record, const PLATFORM_SITE& site);
  bool check_client(WDFDRIVER driver, const PLATFORM_SITE& site, const char* service);
  bool check_sample(const MAG_SAMPLE& sample, const PLATFORM_SITE& site);
  DeviceRecord* adopt(WDFDEVICE device, const PLATFORM_SITE& site, const char* service);
  std::optional<std::size_t> slot_of(WDFDEVICE device) const;
  void on_removed(FrameworkObject& object);
  std::optional<DeviceSite> site_of(std::size_t slot) const;
  std::size_t live_system_threads() const;

  // On the class extension's thread, without the platform lock.
  void execute_script(const Script& script, std::vector<StepResult>& results);
  StepResult execute(const Step& step);
  NTSTATUS add_device(std::size_t slot, bool& checks, std::string& note);
  std::optional<Target> target(std::size_t slot, NTSTATUS& status, std::string& note);
  template <typename Callback>
  NTSTATUS call_client(std::size_t slot, std::string_view name, Callback&& callback);
  void check_threads_after_uninitialize(std::size_t slot);

  Platform& platform_;
  const std::size_t context_size_;
  const bool keep_samples_;
  std::size_t samples_received_ = 0;
  SENSOR_CLX_FUNCTIONS previous_{};

  SiteProvider sites_;
  std::function<NTSTATUS()> unloader_;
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
  std::function<void(const CollectedSample&)> sample_observer_;
  std::vector<StepResult> history_;
};

}  // namespace sim
