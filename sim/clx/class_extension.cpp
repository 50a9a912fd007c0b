/*
 * Plays the sensor class extension to a simulated driver. The driver calls in through a table of
 * six plain functions, which find the one live instance through the platform and pass the call on
 * with its call site. In the other direction the controller's calls, such as add_device or
 * start_acquisition, look up the registered client and the device by slot and run the client's
 * callback through call_client. Broken rules go to the platform as findings, and many also refuse
 * the call. Shared state is guarded by the scheduler's lock, which is released while a client
 * callback runs. A client must register before a device can be added, and a device must be added
 * before its other callbacks can run.
 */
#include "sim/clx/class_extension.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>

#include "sim/framework/framework.h"
#include "sim/platform.h"

namespace sim {

namespace {

// The sixteen callback slots of CLIENT_REGISTRATION: the nine a client fills, and seven that stay zero.
struct SlotRule {
  const char* name;
  // False does not mean optional: check_registration reports such a slot when it holds anything
  // but null.
  bool required;
};
// The order is the order of the pointers in the record, because slot_value finds a slot by its
// index alone. Index 7, for example, is EvtGetSensorTiming.
constexpr std::array<SlotRule, 16> kSlots = {{
    {"EvtInitializeDevice", true},
    {"EvtUnInitializeDevice", true},
    {"EvtInitializeHardware", true},
    {"EvtQueryDeviceInformation", true},
    {"Slot4", false},
    {"Slot5", false},
    {"Slot6", false},
    {"EvtGetSensorTiming", true},
    {"Slot8", false},
    {"Slot9", false},
    {"Slot10", false},
    {"EvtStartAcquisition", true},
    {"EvtStopAcquisition", true},
    {"EvtPowerEnable", true},
    {"EvtInterruptEnable", true},
    {"Slot15", false},
}};
// Slots are addressed as kFirstSlot plus index times pointer size. The two assertions below keep
// that sound: the last slot lies exactly 15 pointers after the first, and the record ends right
// behind it, so no padding or extra member can slip in.
constexpr std::size_t kFirstSlot = offsetof(CLIENT_REGISTRATION, EvtInitializeDevice);
static_assert(offsetof(CLIENT_REGISTRATION, Slot15) == kFirstSlot + 15 * sizeof(PVOID));
static_assert(sizeof(CLIENT_REGISTRATION) == kFirstSlot + 16 * sizeof(PVOID));

// Copies the pointer out as raw bytes, so that callbacks of different function types can all be
// compared with null in one loop. The slot must be below 16, or the read leaves the record.
const void* slot_value(const CLIENT_REGISTRATION& record, std::size_t slot) {
  const void* value = nullptr;
  std::memcpy(&value, reinterpret_cast<const unsigned char*>(&record) + kFirstSlot + slot * sizeof(PVOID),
              sizeof(value));
  return value;
}

// One field of a record the driver fills for the class extension, and the value it must hold.
struct FieldRule {
  const char* name;
  std::size_t offset;
  // In bytes, and at most 4, since field_value gathers the field into 32 bits.
  std::size_t size;
  std::uint32_t expected;
};

constexpr std::uint8_t kUnwritten = 0xCC;  // what the class extension fills a record with before the driver does

// Each entry is name, offset, size and expected value. The sizes add up to 2 + 2 + 5 * 4 = 24,
// which the assertion below compares with the record, so a member added to the record needs an
// entry here.
constexpr std::array<FieldRule, 7> kInformationFields = {{
    {"Version", offsetof(DEVICE_INFORMATION, Version), 2, 1},
    {"Size", offsetof(DEVICE_INFORMATION, Size), 2, sizeof(DEVICE_INFORMATION)},
    {"SensorType", offsetof(DEVICE_INFORMATION, SensorType), 4, ClassExtension::kSensorType},
    {"SampleSize", offsetof(DEVICE_INFORMATION, SampleSize), 4, sizeof(MAG_SAMPLE)},
    {"Flags", offsetof(DEVICE_INFORMATION, Flags), 4, 0},
    {"ReportingType", offsetof(DEVICE_INFORMATION, ReportingType), 4, 2},
    {"Reserved", offsetof(DEVICE_INFORMATION, Reserved), 4, 0},
}};
constexpr std::array<FieldRule, 3> kTimingFields = {{
    {"Flags", offsetof(SENSOR_TIMING, Flags), 4, 0},
    {"Reserved", offsetof(SENSOR_TIMING, Reserved), 4, 0},
    {"MinimumIntervalMs", offsetof(SENSOR_TIMING, MinimumIntervalMs), 4, 10},
}};

// Adds up the field sizes at compile time. A record that grows, or that gains padding between its
// members, no longer matches the sum and stops the build.
template <std::size_t N>
constexpr std::size_t covered(const std::array<FieldRule, N>& fields) {
  std::size_t bytes = 0;
  for (const auto& field : fields) bytes += field.size;
  return bytes;
}
// Every byte of each record belongs to one of its fields, so checking the fields checks every byte.
static_assert(covered(kInformationFields) == sizeof(DEVICE_INFORMATION) && sizeof(DEVICE_INFORMATION) == 24);
// Three fields of 4 bytes, so the record has to be 12 bytes long.
static_assert(covered(kTimingFields) == sizeof(SENSOR_TIMING));

// Reads the field as a little-endian number, from its last byte down to its first. A two-byte Size
// holding 18 00 gives 0x00 and then 0x18, which is 24.
std::uint32_t field_value(const void* record, const FieldRule& field) {
  std::uint32_t value = 0;
  const auto* bytes = static_cast<const unsigned char*>(record) + field.offset;
  for (std::size_t index = field.size; index-- > 0;) value = value << 8 | bytes[index];
  return value;
}

// A finding for each field that does not hold its value; false when there was one.
template <std::size_t N>
bool check_fields(Platform& platform, const char* rule, const char* record_name, const char* callback,
                  const void* record, const std::array<FieldRule, N>& fields) {
  bool good = true;
  for (const auto& field : fields) {
    std::uint32_t value = field_value(record, field);
    if (value == field.expected) continue;
    good = false;
    // The value a field of this size has when the driver never touched it: 0xcccc for two bytes,
    // 0xcccccccc for four. It only adds a hint to the message; the field is a finding either way.
    std::uint32_t unwritten = 0;
    std::memset(&unwritten, kUnwritten, field.size);
    platform.report(rule, fmt::format("{} left {}.{} = {:#x}, expected {}{}", callback, record_name, field.name, value,
                                      field.expected, value == unwritten ? " (never written)" : ""));
  }
  return good;
}

// Names the calling thread for a collected sample. With no current simulated thread the call comes
// from the code that drives the simulation, which is labelled "controller".
std::string thread_label(Platform& platform) {
  SimThread* thread = Scheduler::current_thread();
  return thread != nullptr ? platform.scheduler().thread_name(*thread) : "controller";
}

}  // namespace

// The plain functions of the table: each finds the instance through the platform.
struct ClassExtension::Entry {
  // The table holds plain function pointers, which carry no object, so the instance has to come
  // from the platform. There is none before a ClassExtension is built or after it is destroyed. A
  // call made then has no status to return that would explain it, so the process stops with a
  // message.
  static ClassExtension& instance() {
    ClassExtension* instance = Platform::current().class_extension_instance();
    if (instance == nullptr) {
      std::fprintf(stderr, "sim: a class extension function was called with no class extension\n");
      std::abort();
    }
    return *instance;
  }
  // Like the other entries, takes the call site here, at the outermost function, and hands it
  // down, so that a finding made deeper in points at the driver's call.
  static NTSTATUS NTAPI register_client(WDFDRIVER driver, PCLIENT_REGISTRATION registration, PCUNICODE_STRING path) {
    const PLATFORM_SITE site = PLATFORM_CALLER_SITE();
    return instance().register_client(driver, registration, path, site);
  }
  static NTSTATUS NTAPI unregister_client(WDFDRIVER driver) {
    const PLATFORM_SITE site = PLATFORM_CALLER_SITE();
    return instance().unregister_client(driver, site);
  }
  static NTSTATUS NTAPI pre_device_create(WDFDRIVER driver, PWDFDEVICE_INIT init, PWDF_OBJECT_ATTRIBUTES attributes) {
    const PLATFORM_SITE site = PLATFORM_CALLER_SITE();
    return instance().pre_device_create(driver, init, attributes, site);
  }
  static NTSTATUS NTAPI post_device_create(WDFDRIVER driver, WDFDEVICE device, ULONG value) {
    const PLATFORM_SITE site = PLATFORM_CALLER_SITE();
    return instance().post_device_create(driver, device, value, site);
  }
  static NTSTATUS NTAPI sample_ready(WDFDEVICE device, PMAG_SAMPLE sample) {
    const PLATFORM_SITE site = PLATFORM_CALLER_SITE();
    return instance().sample_ready(device, sample, site);
  }
  static PDEVICE_CONTEXT NTAPI get_client_context(WDFDEVICE device) {
    const PLATFORM_SITE site = PLATFORM_CALLER_SITE();
    return instance().get_client_context(device, site);
  }
};

SENSOR_CLX_FUNCTIONS ClassExtension::functions() {
  return SENSOR_CLX_FUNCTIONS{Entry::register_client,    Entry::unregister_client, Entry::pre_device_create,
                              Entry::post_device_create, Entry::sample_ready,      Entry::get_client_context};
}

// Refuses a context size of zero before anything is installed, so a failed construction leaves the
// platform as it was. After that the function table, the instance and the removal observer are set
// under one hold of the lock. The table found in place is kept for the destructor to put back.
ClassExtension::ClassExtension(Platform& platform, ClassExtensionOptions options)
    : platform_(platform), context_size_(options.client_context_size), keep_samples_(options.keep_samples) {
  if (context_size_ == 0) throw std::invalid_argument(std::string(kNoClientContextSize));
  auto lock = platform_.scheduler().lock();
  previous_ = platform_.class_extension();
  platform_.set_class_extension(functions());
  platform_.set_class_extension_instance(this);
  platform_.framework().set_removal_observer([this](FrameworkObject& object) { on_removed(object); });
}

// The observer captures this object, so it must be detached before the object goes away; otherwise
// a framework object removed later would call into freed memory.
ClassExtension::~ClassExtension() {
  auto lock = platform_.scheduler().lock();
  platform_.framework().set_removal_observer(nullptr);
  platform_.set_class_extension_instance(nullptr);
  platform_.set_class_extension(previous_);
}

// While set, get_client_context returns null even for a good device. The device is still adopted
// by that call, so only the answer to the client changes.
void ClassExtension::withhold_client_context(bool withhold) {
  auto lock = platform_.scheduler().lock();
  withhold_context_ = withhold;
}

bool ClassExtension::registered() const {
  auto lock = platform_.scheduler().lock();
  return registered_;
}
// The check of registered_ is needed because unregister_client leaves driver_ as it is; only
// image_unloaded clears it.
WDFDRIVER ClassExtension::client_driver() const {
  auto lock = platform_.scheduler().lock();
  return registered_ ? driver_ : nullptr;
}
std::u16string ClassExtension::client_registry_path() const {
  auto lock = platform_.scheduler().lock();
  return registry_path_;
}
std::size_t ClassExtension::registrations() const {
  auto lock = platform_.scheduler().lock();
  return registrations_;
}
std::size_t ClassExtension::unregistrations() const {
  auto lock = platform_.scheduler().lock();
  return unregistrations_;
}
// Returns a copy made under the lock, so the caller can walk it while the driver goes on
// delivering. It stays empty when the instance was built with keep_samples off; samples_received
// counts in both cases.
std::vector<CollectedSample> ClassExtension::samples() const {
  auto lock = platform_.scheduler().lock();
  return samples_;
}
// Counts refused samples too, but not calls turned away for an unknown device or a null sample,
// which return before the count.
std::size_t ClassExtension::samples_received() const {
  auto lock = platform_.scheduler().lock();
  return samples_received_;
}
WDFDEVICE ClassExtension::device(std::size_t slot) const {
  auto lock = platform_.scheduler().lock();
  auto found = devices_.find(slot);
  return found != devices_.end() ? found->second.handle : nullptr;
}
// Null for an unknown slot, and also for a known device whose context was too small to take over
// (see adopt).
void* ClassExtension::client_context(std::size_t slot) const {
  auto lock = platform_.scheduler().lock();
  auto found = devices_.find(slot);
  return found != devices_.end() ? found->second.context : nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// The six functions
// ---------------------------------------------------------------------------------------------------------------

bool ClassExtension::check_registration(const CLIENT_REGISTRATION& record, const PLATFORM_SITE& site) {
  auto bad = [&](std::string message) {
    platform_.report("record.client_registration", "SENSOR_CLX_RegisterClient: " + message, site);
  };
  if (record.Size != sizeof(CLIENT_REGISTRATION)) {
    // The rest of a record of another size is not read: it may not be there.
    bad(fmt::format("CLIENT_REGISTRATION.Size is {}, expected {}", record.Size, sizeof(CLIENT_REGISTRATION)));
    return false;
  }
  bool good = true;
  if (record.Version != kVersion) {
    bad(fmt::format("CLIENT_REGISTRATION.Version is {}, expected {}", record.Version, kVersion));
    good = false;
  }
  if (record.Revision != kRevision) {
    bad(fmt::format("CLIENT_REGISTRATION.Revision is {}, expected {}", record.Revision, kRevision));
    good = false;
  }
  if (record.DriverPoolTag != kClientPoolTag) {
    bad(fmt::format("CLIENT_REGISTRATION.DriverPoolTag is {:#010x}, expected {:#010x} (\"SMag\")", record.DriverPoolTag,
                    kClientPoolTag));
    good = false;
  }
  // Both directions are checked: a callback the client must supply may not be null, and a slot
  // that must stay zero may not hold a pointer.
  for (std::size_t slot = 0; slot < kSlots.size(); ++slot) {
    const void* value = slot_value(record, slot);
    if (kSlots[slot].required && value == nullptr) {
      bad(fmt::format("CLIENT_REGISTRATION.{} (slot {}) is empty", kSlots[slot].name, slot));
      good = false;
    } else if (!kSlots[slot].required && value != nullptr) {
      bad(fmt::format("CLIENT_REGISTRATION.{} holds {}, expected zero", kSlots[slot].name, value));
      good = false;
    }
  }
  return good;
}

// Validates everything before it changes anything, so a refused or injected failure leaves an
// earlier registration untouched. The driver handle is checked first, then the record, then
// whether a client is already registered.
NTSTATUS ClassExtension::register_client(WDFDRIVER driver, PCLIENT_REGISTRATION registration,
                                         PCUNICODE_STRING registry_path, const PLATFORM_SITE& site) {
  auto lock = platform_.enter("SENSOR_CLX_RegisterClient", site);
  if (platform_.framework().find_live(driver, ObjectKind::driver, site, "SENSOR_CLX_RegisterClient") == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  if (registration == nullptr) {
    platform_.report("record.client_registration", "SENSOR_CLX_RegisterClient without a registration record", site);
    return STATUS_INVALID_PARAMETER;
  }
  if (!check_registration(*registration, site)) return STATUS_INVALID_PARAMETER;
  if (registered_) {
    platform_.report("class_extension.registered_twice", "SENSOR_CLX_RegisterClient while a client is registered",
                     site);
    return STATUS_INVALID_DEVICE_STATE;
  }
  // Injection comes after the checks, so an injected failure is returned only for a call that
  // would otherwise have succeeded.
  if (auto failure = platform_.inject(Service::client_register, site)) return *failure;
  registered_ = true;
  driver_ = driver;
  client_ = *registration;  // the record lives only for the call
  registry_path_.clear();
  if (registry_path != nullptr && registry_path->Buffer != nullptr) {
    // Length counts bytes, not characters, and the buffer need not end in a zero. A Length of 20
    // gives 10 characters. A missing path or buffer leaves the stored path empty.
    registry_path_.assign(registry_path->Buffer, registry_path->Length / sizeof(WCHAR));
  }
  ++registrations_;
  return STATUS_SUCCESS;
}

// Accepts only the driver that registered. The record is cleared so that its callbacks cannot be
// used again, while driver_ and the registry path stay. Devices are not removed here, but target
// refuses further calls into the client.
NTSTATUS ClassExtension::unregister_client(WDFDRIVER driver, const PLATFORM_SITE& site) {
  auto lock = platform_.enter("SENSOR_CLX_UnregisterClient", site);
  if (!registered_) {
    platform_.report("class_extension.not_registered", "SENSOR_CLX_UnregisterClient with no client registered", site);
    return STATUS_INVALID_DEVICE_STATE;
  }
  if (driver != driver_) {
    platform_.report("class_extension.unregister_mismatch",
                     fmt::format("SENSOR_CLX_UnregisterClient for {}, but the registered client is {}",
                                 static_cast<void*>(driver), static_cast<void*>(driver_)),
                     site);
    return STATUS_INVALID_PARAMETER;
  }
  registered_ = false;
  client_ = CLIENT_REGISTRATION{};
  ++unregistrations_;
  return STATUS_SUCCESS;
}

// The gate shared by the calls made before and after device creation. It reports under the name of
// the service that was called and leaves the choice of status to the caller.
bool ClassExtension::check_client(WDFDRIVER driver, const PLATFORM_SITE& site, const char* service) {
  if (!registered_) {
    platform_.report("class_extension.not_registered", fmt::format("{} with no client registered", service), site);
    return false;
  }
  if (driver != driver_) {
    platform_.report("class_extension.unknown_driver",
                     fmt::format("{} for {}, which is not the registered client", service, static_cast<void*>(driver)),
                     site);
    return false;
  }
  return true;
}

NTSTATUS ClassExtension::pre_device_create(WDFDRIVER driver, PWDFDEVICE_INIT init, PWDF_OBJECT_ATTRIBUTES attributes,
                                           const PLATFORM_SITE& site) {
  constexpr const char* kService = "SENSOR_CLX_ProcessAddDevicePreDeviceCreate";
  auto lock = platform_.enter(kService, site);
  if (!check_client(driver, site, kService)) return STATUS_INVALID_PARAMETER;
  // The init record is good only while add_device is inside the client's EvtDriverDeviceAdd, since
  // adding_ exists just for that time. The pointer must be the very record handed to the callback.
  if (!adding_ || init == nullptr || init != adding_->init) {
    platform_.report("class_extension.unknown_device_init",
                     fmt::format("{} with a device-init record of no device being added", kService), site);
    return STATUS_INVALID_PARAMETER;
  }
  if (attributes == nullptr) {
    platform_.report("record.device_attributes", fmt::format("{} without an attributes record", kService), site);
    return STATUS_INVALID_PARAMETER;
  }
  // The record must arrive all zero, its size included: the class extension fills it.
  const WDF_OBJECT_ATTRIBUTES& given = *attributes;
  const std::pair<const char*, bool> fields[] = {
      {"Size", given.Size != 0},
      {"EvtCleanupCallback", given.EvtCleanupCallback != nullptr},
      {"EvtDestroyCallback", given.EvtDestroyCallback != nullptr},
      {"ExecutionLevel", given.ExecutionLevel != 0},
      {"SynchronizationScope", given.SynchronizationScope != 0},
      {"ParentObject", given.ParentObject != nullptr},
      {"ContextSizeOverride", given.ContextSizeOverride != 0},
      {"ContextTypeInfo", given.ContextTypeInfo != nullptr},
  };
  // A field that is set is a finding but does not end the call. Each one is named separately, and
  // this must happen before the record is initialised below, which overwrites what the driver
  // passed.
  for (const auto& [name, set] : fields) {
    if (set) {
      platform_.report(
          "record.device_attributes",
          fmt::format("{}: WDF_OBJECT_ATTRIBUTES.{} is set; the record must arrive all zero", kService, name), site);
    }
  }
  if (auto failure = platform_.inject(Service::device_pre_create, site)) return *failure;
  // A device context for the client's record (of the size it was given, see ClassExtensionOptions) and the guard
  // area after it, zero-filled by WdfDeviceCreate.
  WDF_OBJECT_ATTRIBUTES_INIT(attributes);
  // This size is what adopt later compares with the device's real context. A driver that creates
  // the device without these attributes is caught there.
  attributes->ContextSizeOverride = context_allocation();
  return STATUS_SUCCESS;
}

// Finds the record of a device, or creates it on the first call that shows the device during its
// add. That may be either get_client_context or post_device_create, so the client can ask for its
// context before the post-create call. Returns null, with a finding, for a device that is neither
// known nor part of the running add.
ClassExtension::DeviceRecord* ClassExtension::adopt(WDFDEVICE device, const PLATFORM_SITE& site, const char* service) {
  if (auto slot = slot_of(device)) return &devices_.at(*slot);
  // One add yields one device. Once adding_ has noted a handle, a second, different device created
  // in the same add is refused.
  if (!adding_ || (adding_->device != nullptr && adding_->device != device)) {
    platform_.report(
        "class_extension.unknown_device",
        fmt::format("{} for {}, which is not a device of the class extension", service, static_cast<void*>(device)),
        site);
    return nullptr;
  }
  // The first sight of the device its add created: the context is taken over, its guard area set, and the
  // firmware installed below the device.
  adding_->device = device;
  Framework& framework = platform_.framework();
  DeviceRecord& record = devices_[adding_->slot];
  // The context starts null and stays so when it proves too small. The device is then known but
  // get_client_context gives null for it, so the client is never handed memory that lacks its
  // guard area.
  record = DeviceRecord{device, nullptr, false, {}};
  std::size_t size = framework.device_context_size(device);
  if (size < context_allocation()) {
    platform_.report("context.too_small",
                     fmt::format("{}: the device's context has {} bytes, the class extension needs {}: WdfDeviceCreate "
                                 "was not given the attributes SENSOR_CLX_ProcessAddDevicePreDeviceCreate filled",
                                 service, size, context_allocation()),
                     site);
  } else {
    record.context = static_cast<std::uint8_t*>(framework.device_context(device));
    // The guard starts right behind the client's bytes: with a context of 100 bytes the first
    // guard byte is at offset 100. on_removed looks for changes to this pattern.
    std::memset(record.context + context_size_, kGuardByte, kGuardSize);
  }
  if (adding_->lower_device) framework.set_lower_device(device, adding_->lower_device);
  return &record;
}

// Searches by handle, because the client knows a device only by its handle while the controller
// uses slots. Empty when no adopted device has it.
std::optional<std::size_t> ClassExtension::slot_of(WDFDEVICE device) const {
  for (const auto& [slot, record] : devices_) {
    if (record.handle == device) return slot;
  }
  return std::nullopt;
}

NTSTATUS ClassExtension::post_device_create(WDFDRIVER driver, WDFDEVICE device, ULONG value,
                                            const PLATFORM_SITE& site) {
  constexpr const char* kService = "SENSOR_CLX_ProcessAddDevicePostDeviceCreate";
  auto lock = platform_.enter(kService, site);
  if (!check_client(driver, site, kService)) return STATUS_INVALID_PARAMETER;
  if (platform_.framework().find_live(device, ObjectKind::device, site, kService) == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // Adoption comes before the value check, so a call refused for a wrong value still leaves the
  // device known. Its post_created stays false, and add_device reports that if the add then claims
  // success.
  DeviceRecord* record = adopt(device, site, kService);
  if (record == nullptr) return STATUS_INVALID_PARAMETER;
  if (value != kSensorType) {
    platform_.report("class_extension.post_create_value",
                     fmt::format("{} with value {}, expected {} (the sensor type)", kService, value, kSensorType),
                     site);
    return STATUS_INVALID_PARAMETER;
  }
  if (auto failure = platform_.inject(Service::device_post_create, site)) return *failure;
  record->post_created = true;
  return STATUS_SUCCESS;
}

// A dead or foreign handle gives null with a finding; a context that is withheld or too small
// gives null from here without a further one.
PDEVICE_CONTEXT ClassExtension::get_client_context(WDFDEVICE device, const PLATFORM_SITE& site) {
  constexpr const char* kService = "SENSOR_CLX_GetClientContext";
  auto lock = platform_.enter(kService, site);
  if (platform_.framework().find_live(device, ObjectKind::device, site, kService) == nullptr) return nullptr;
  DeviceRecord* record = adopt(device, site, kService);
  if (record == nullptr || withhold_context_) return nullptr;
  return reinterpret_cast<PDEVICE_CONTEXT>(record->context);
}

// Reports each bad field and returns false if there was one. The note about Reserved goes around
// the bad helper on purpose of its severity: it leaves the result true.
bool ClassExtension::check_sample(const MAG_SAMPLE& sample, const PLATFORM_SITE& site) {
  bool good = true;
  auto bad = [&](std::string message) {
    platform_.report("record.mag_sample", "SENSOR_CLX_SampleReady: " + message, site);
    good = false;
  };
  if (sample.Size != sizeof(MAG_SAMPLE)) {
    bad(fmt::format("MAG_SAMPLE.Size is {}, expected {}", sample.Size, sizeof(MAG_SAMPLE)));
  }
  // The driver never writes the four bytes at offset 4 and no receiver reads them: whatever they hold is noted,
  // never refused.
  if (sample.Reserved != 0) {
    platform_.report("sample.reserved_bytes",
                     fmt::format("SENSOR_CLX_SampleReady: MAG_SAMPLE.Reserved (offset 4) holds {:#x}; the class "
                                 "extension gives these bytes no meaning",
                                 sample.Reserved),
                     site, Severity::note);
  }
  if (sample.SensorType != kSensorType) {
    bad(fmt::format("MAG_SAMPLE.SensorType is {}, expected {}", sample.SensorType, kSensorType));
  }
  if (sample.Zero != 0) bad(fmt::format("MAG_SAMPLE.Zero (offset 20) is {:#x}, expected 0", sample.Zero));
  if (std::any_of(std::begin(sample.Reserved2), std::end(sample.Reserved2), [](UCHAR b) { return b != 0; })) {
    bad(fmt::format("MAG_SAMPLE.Reserved2 (the last 8 bytes) holds {:02x}, expected zeros",
                    fmt::join(std::begin(sample.Reserved2), std::end(sample.Reserved2), " ")));
  }
  return good;
}

// Looks the device up without adopting it, so samples are taken only for devices already seen by
// get_client_context or post_device_create. A sample with bad fields is still counted, kept and
// shown to the observer, marked as not accepted.
NTSTATUS ClassExtension::sample_ready(WDFDEVICE device, PMAG_SAMPLE sample, const PLATFORM_SITE& site) {
  constexpr const char* kService = "SENSOR_CLX_SampleReady";
  auto lock = platform_.enter(kService, site);
  std::optional<std::size_t> slot = slot_of(device);
  if (!slot) {
    platform_.report(
        "class_extension.unknown_device",
        fmt::format("{} for {}, which is not a device of the class extension", kService, static_cast<void*>(device)),
        site);
    return STATUS_INVALID_PARAMETER;
  }
  if (sample == nullptr) {
    platform_.report("record.mag_sample", fmt::format("{} without a sample", kService), site);
    return STATUS_INVALID_PARAMETER;
  }
  // A missing device lock is a finding only; the sample goes on and its status is not affected.
  check_device_lock_held(devices_.at(*slot), *slot, site);
  CollectedSample collected;
  collected.time = platform_.now();
  collected.device = *slot;
  collected.handle = device;
  // The sample is copied, as the driver's record need not outlive the call.
  collected.record = *sample;
  collected.thread = thread_label(platform_);
  collected.accepted = check_sample(*sample, site);
  std::optional<NTSTATUS> injected = platform_.inject(Service::sample_ready, site);
  // A bad record outranks an injected status: if both apply the driver gets
  // STATUS_INVALID_PARAMETER. The value returned to the driver is stored with the sample as well.
  collected.returned = !collected.accepted ? STATUS_INVALID_PARAMETER : injected.value_or(STATUS_SUCCESS);
  ++samples_received_;
  if (keep_samples_) samples_.push_back(collected);
  // Runs with the lock still held and before the driver gets its status, so the observer sees
  // samples in the order they were taken.
  if (sample_observer_) sample_observer_(collected);
  return collected.returned;
}

// Passes as soon as the calling thread owns one of the device's live wait locks, as recorded by
// call_client. A device with no live recorded lock passes too, since there is nothing to hold.
// Otherwise the last live lock is the one named: with locks A and B, both free, the finding gives
// the place where B was made.
void ClassExtension::check_device_lock_held(const DeviceRecord& record, std::size_t slot, const PLATFORM_SITE& site) {
  const SimThread* self = Scheduler::current_thread();
  const FrameworkObject* lock = nullptr;
  for (WDFOBJECT handle : record.wait_locks) {
    const FrameworkObject* object = platform_.framework().find(handle);
    if (object == nullptr || object->deleted) continue;
    if (object->owner == self) return;
    lock = object;
  }
  if (lock == nullptr) return;
  // Samples of a device are delivered under its lock: that is what orders them against power and acquisition.
  platform_.report(
      "class_extension.sample_without_device_lock",
      fmt::format(
          "SENSOR_CLX_SampleReady for device {} without the device's wait lock (made at {}) "
          "held by the calling thread{}",
          slot, lock->created_at.to_string(),
          lock->owner != nullptr ? fmt::format(" (held at {} by another thread)", lock->acquired_at.to_string()) : ""),
      site);
}

// Called by the framework for each object it removes; only adopted devices matter here. This is
// the moment to compare the guard area, while the context can still be read.
void ClassExtension::on_removed(FrameworkObject& object) {
  if (object.kind != ObjectKind::device) return;
  std::optional<std::size_t> slot = slot_of(static_cast<WDFDEVICE>(platform_.framework().handle_of(object)));
  if (!slot) return;
  const DeviceRecord& record = devices_.at(*slot);
  if (record.context != nullptr) {
    const std::uint8_t* guard = record.context + context_size_;
    std::size_t changed = 0;
    std::optional<std::size_t> first;
    for (std::size_t index = 0; index < kGuardSize; ++index) {
      if (guard[index] == kGuardByte) continue;
      ++changed;
      // Keeps the lowest changed index, which tells how the overrun began. With a context of 100
      // bytes and guard bytes 2 and 3 changed, the finding says 2 bytes changed, the first at
      // offset 102.
      if (!first) first = index;
    }
    if (changed != 0) {
      platform_.report("context.overrun",
                       fmt::format("the client wrote past its context of {} bytes (device {}): {} of the {} guard "
                                   "bytes changed, the first at offset {} now {:#04x}",
                                   context_size_, *slot, changed, kGuardSize, context_size_ + *first, guard[*first]));
    }
  }
  // The slot is free again from here on. add_device and remove_device erase it by key afterwards,
  // which does nothing if it is already gone.
  devices_.erase(*slot);
}

// Takes no lock itself; call_client calls it with the scheduler's lock held.
std::size_t ClassExtension::live_system_threads() const {
  return platform_.scheduler().live_threads(true).size();
}

// Ends what the unloaded image left behind. The client's record points into that image, so it must
// not be called again, and driver_ is dropped whether or not the client unregistered.
void ClassExtension::image_unloaded() {
  auto lock = platform_.scheduler().lock();
  if (registered_) {
    platform_.report("class_extension.client_still_registered",
                     "the driver image was unloaded without SENSOR_CLX_UnregisterClient");
    registered_ = false;
    client_ = CLIENT_REGISTRATION{};
  }
  driver_ = nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// The calls into the client
// ---------------------------------------------------------------------------------------------------------------

template <typename Callback>
NTSTATUS ClassExtension::call_client(std::size_t slot, std::string_view name, Callback&& callback,
                                     std::uint32_t argument) {
  std::size_t before = 0;
  std::uint64_t objects_before = 0;
  Ticks start = 0;
  {
    auto lock = platform_.scheduler().lock();
    before = live_system_threads();
    objects_before = platform_.framework().objects_created();
    start = platform_.now();
  }
  // The lock is not held here: the callback calls back into the platform, whose services take it,
  // and other simulated threads must be able to run.
  NTSTATUS status = callback();
  auto lock = platform_.scheduler().lock();
  if (platform_.run_facts().watched()) {
    platform_.run_facts().client_call_returned(ClientCallFact{slot, name, argument, start, platform_.now(), status});
  }
  const SimThread* self = Scheduler::current_thread();
  // A callback must not return with a wait lock still held by the thread it ran on.
  platform_.framework().check_no_wait_lock_held(self, name);
  std::size_t after = live_system_threads();
  // With one system thread before and three after, the slot is charged two.
  // check_threads_after_uninitialize uses these numbers to tell the threads of one device from
  // those of another.
  if (after > before) threads_by_slot_[slot] += after - before;
  // The wait locks this callback made on this thread are the device's.
  auto device = devices_.find(slot);
  if (device != devices_.end() && platform_.framework().objects_created() > objects_before) {
    for (FrameworkObject* object : platform_.framework().live_objects(ObjectKind::wait_lock)) {
      // Ids grow as objects are created, so with 40 objects before the call the new ones have ids
      // from 41. The creator check leaves out locks that other threads made in the meantime.
      if (object->id > objects_before && object->creator == self) {
        device->second.wait_locks.push_back(platform_.framework().handle_of(*object));
      }
    }
  }
  return status;
}

// Copies the client record, handle and context under the lock, so the callback can then run
// without it. On failure it fills status and note and returns nothing.
std::optional<ClassExtension::Target> ClassExtension::target(std::size_t slot, NTSTATUS& status, std::string& note) {
  auto lock = platform_.scheduler().lock();
  if (!registered_) {
    status = STATUS_INVALID_DEVICE_STATE;
    note = "no client is registered";
    return std::nullopt;
  }
  auto found = devices_.find(slot);
  if (found == devices_.end()) {
    status = STATUS_NO_SUCH_DEVICE;
    note = fmt::format("there is no device {}", slot);
    return std::nullopt;
  }
  return Target{client_, found->second.handle, reinterpret_cast<PDEVICE_CONTEXT>(found->second.context)};
}

// The common frame of the calls for an existing device. The body runs without the lock and only if
// the target was found; otherwise the outcome carries the reason and the client is not called.
template <typename Body>
CallOutcome ClassExtension::on_target(std::size_t slot, Body&& body) {
  CallOutcome outcome;
  if (std::optional<Target> found = target(slot, outcome.status, outcome.note)) body(*found, outcome);
  return outcome;
}

// Runs the client's EvtDriverDeviceAdd for a slot. adding_ links the calls the client makes from
// inside it: pre_device_create checks the init record against it, and adopt notes the device in it
// and files it under the slot.
CallOutcome ClassExtension::add_device(std::size_t slot, const std::optional<DeviceSite>& site) {
  CallOutcome outcome;
  PFN_WDF_DRIVER_DEVICE_ADD device_add = nullptr;
  PWDFDEVICE_INIT init = nullptr;
  WDFDRIVER driver = nullptr;
  {
    auto lock = platform_.scheduler().lock();
    auto refuse = [&](NTSTATUS status, std::string note) {
      outcome.status = status;
      outcome.note = std::move(note);
      return outcome;
    };
    if (!registered_) return refuse(STATUS_INVALID_DEVICE_STATE, "no client is registered");
    if (devices_.count(slot) != 0) {
      return refuse(STATUS_INVALID_DEVICE_STATE, fmt::format("device {} is already added", slot));
    }
    if (!site) return refuse(STATUS_NO_SUCH_DEVICE, fmt::format("the board has no device {}", slot));
    device_add = platform_.framework().device_add_callback();
    if (device_add == nullptr)
      return refuse(STATUS_INVALID_DEVICE_STATE, "the driver object has no EvtDriverDeviceAdd");
    driver = driver_;
    init = platform_.framework().create_device_init();
    // Must be set before the callback starts, and the lock released, since the client's calls from
    // inside the callback read it.
    adding_ = Adding{slot, init, site->lower_device, nullptr};
  }
  outcome.status = call_client(slot, "EvtDriverDeviceAdd", [&] { return device_add(driver, init); });
  auto lock = platform_.scheduler().lock();
  // Copied before the reset because the handle is still needed to undo a failed add. After the
  // reset the init record and any unknown device are refused.
  Adding adding = *adding_;
  adding_.reset();
  // A success status alone is not enough: a device must have been adopted and its post-create call
  // accepted. If not, the client's status is kept and checks_passed turns false.
  if (NT_SUCCESS(outcome.status)) {
    auto found = devices_.find(slot);
    if (found == devices_.end()) {
      platform_.report("class_extension.add_without_device", "EvtDriverDeviceAdd succeeded without creating a device");
      outcome.checks_passed = false;
      outcome.note = "no device was created";
    } else if (!found->second.post_created) {
      platform_.report("class_extension.post_create_missing",
                       "EvtDriverDeviceAdd succeeded without SENSOR_CLX_ProcessAddDevicePostDeviceCreate");
      outcome.checks_passed = false;
      outcome.note = "post-create was not called";
    }
  } else if (adding.device != nullptr) {
    // The device of a failed add is deleted, as the plug-and-play manager does.
    platform_.framework().remove_device(lock, adding.device);
    devices_.erase(slot);
  }
  return outcome;
}

// Gives the client the raw and translated resources of the board's device as framework lists. They
// are created under the lock, and removed after the callback whatever status it returned.
CallOutcome ClassExtension::initialize_device(std::size_t slot, const std::optional<DeviceSite>& site) {
  return on_target(slot, [&](const Target& t, CallOutcome& outcome) {
    if (!site) {
      outcome.status = STATUS_NO_SUCH_DEVICE;
      outcome.note = fmt::format("the board has no device {}", slot);
      return;
    }
    WDFCMRESLIST raw = nullptr;
    WDFCMRESLIST translated = nullptr;
    {
      auto lock = platform_.scheduler().lock();
      raw = platform_.framework().create_resource_list(site->raw);
      translated = platform_.framework().create_resource_list(site->translated);
    }
    outcome.status = call_client(slot, "EvtInitializeDevice",
                                 [&] { return t.client.EvtInitializeDevice(t.device, t.context, raw, translated); });
    auto lock = platform_.scheduler().lock();
    // The lists are the plug-and-play manager's, valid for the call only.
    for (WDFCMRESLIST list : {raw, translated}) {
      // Looked up by handle again after the callback, and skipped if the framework no longer finds
      // it.
      if (FrameworkObject* object = platform_.framework().find(list)) {
        platform_.framework().remove(*object, CallSite{});
      }
    }
  });
}

CallOutcome ClassExtension::initialize_hardware(std::size_t slot) {
  return on_target(slot, [&](const Target& t, CallOutcome& outcome) {
    outcome.status =
        call_client(slot, "EvtInitializeHardware", [&] { return t.client.EvtInitializeHardware(t.context); });
  });
}

CallOutcome ClassExtension::query_device_information(std::size_t slot) {
  return on_target(slot, [&](const Target& t, CallOutcome& outcome) {
    DEVICE_INFORMATION information;
    // Filling first makes a skipped field visible even when zero is expected: an untouched Flags
    // reads 0xcccccccc, not 0. The fields are checked only after a success status.
    std::memset(&information, kUnwritten, sizeof(information));
    outcome.status = call_client(slot, "EvtQueryDeviceInformation",
                                 [&] { return t.client.EvtQueryDeviceInformation(t.context, &information); });
    if (NT_SUCCESS(outcome.status)) {
      outcome.checks_passed = check_fields(platform_, "record.device_information", "DEVICE_INFORMATION",
                                           "EvtQueryDeviceInformation", &information, kInformationFields);
    }
  });
}

// Works like query_device_information, with the timing record and its own field table.
CallOutcome ClassExtension::get_sensor_timing(std::size_t slot) {
  return on_target(slot, [&](const Target& t, CallOutcome& outcome) {
    SENSOR_TIMING timing;
    std::memset(&timing, kUnwritten, sizeof(timing));
    outcome.status =
        call_client(slot, "EvtGetSensorTiming", [&] { return t.client.EvtGetSensorTiming(t.context, &timing); });
    if (NT_SUCCESS(outcome.status)) {
      outcome.checks_passed = check_fields(platform_, "record.sensor_timing", "SENSOR_TIMING", "EvtGetSensorTiming",
                                           &timing, kTimingFields);
    }
  });
}

CallOutcome ClassExtension::power_enable(std::size_t slot, BOOLEAN enable) {
  return on_target(slot, [&](const Target& t, CallOutcome& outcome) {
    // Starts as all ones so that a client that never writes it is noticed. Unlike the filled
    // records, it is checked whatever the status: the client must set it to 0 on failure too.
    ULONG out = 0xFFFFFFFF;
    outcome.status = call_client(
        slot, "EvtPowerEnable", [&] { return t.client.EvtPowerEnable(t.context, enable, &out); }, enable);
    if (out != 0) {
      outcome.checks_passed = false;
      platform_.report("record.power_enable_out",
                       fmt::format("EvtPowerEnable left its out value {:#010x}, expected 0", out));
    }
  });
}

CallOutcome ClassExtension::start_acquisition(std::size_t slot, ULONG interval_us) {
  return on_target(slot, [&](const Target& t, CallOutcome& outcome) {
    // The interval is passed twice: to the client, and to call_client for the record of the call.
    outcome.status = call_client(
        slot, "EvtStartAcquisition", [&] { return t.client.EvtStartAcquisition(t.context, interval_us); }, interval_us);
  });
}

CallOutcome ClassExtension::stop_acquisition(std::size_t slot) {
  return on_target(slot, [&](const Target& t, CallOutcome& outcome) {
    outcome.status = call_client(slot, "EvtStopAcquisition", [&] { return t.client.EvtStopAcquisition(t.context); });
  });
}

CallOutcome ClassExtension::interrupt_enable(std::size_t slot, ULONG value) {
  return on_target(slot, [&](const Target& t, CallOutcome& outcome) {
    outcome.status =
        call_client(slot, "EvtInterruptEnable", [&] { return t.client.EvtInterruptEnable(t.context, value); });
  });
}

// Compares numbers, not single threads. If slot 0 was charged one thread and slot 1 two, then
// after slot 0 is torn down two may still run; a third is reported as one too many.
void ClassExtension::check_threads_after_uninitialize(std::size_t slot) {
  auto lock = platform_.scheduler().lock();
  std::size_t allowed = 0;
  for (const auto& [other, count] : threads_by_slot_) {
    if (other != slot) allowed += count;
  }
  std::vector<std::string> live = platform_.scheduler().live_threads(true);
  if (live.size() > allowed) {
    platform_.report("thread.outlives_teardown",
                     fmt::format("{} system thread(s) still running after EvtUnInitializeDevice of device {} returned "
                                 "(running: {})",
                                 live.size() - allowed, slot, fmt::join(live, ", ")));
  }
  // The slot starts again at zero, so threads reported once are not allowed for when another
  // device is torn down, and a later initialisation counts afresh.
  threads_by_slot_[slot] = 0;
}

// The thread check runs whatever status the client returned. The device stays in the table until
// remove_device.
CallOutcome ClassExtension::uninitialize_device(std::size_t slot) {
  return on_target(slot, [&](const Target& t, CallOutcome& outcome) {
    outcome.status =
        call_client(slot, "EvtUnInitializeDevice", [&] { return t.client.EvtUnInitializeDevice(t.device, t.context); });
    check_threads_after_uninitialize(slot);
  });
}

// Deletes the framework device without calling a client callback itself, so a client that needs
// its teardown must get uninitialize_device first. It works without a registered client, as it
// does not go through target.
CallOutcome ClassExtension::remove_device(std::size_t slot) {
  CallOutcome outcome;
  auto lock = platform_.scheduler().lock();
  auto found = devices_.find(slot);
  if (found == devices_.end()) {
    outcome.status = STATUS_NO_SUCH_DEVICE;
    outcome.note = fmt::format("there is no device {}", slot);
    return outcome;
  }
  platform_.framework().remove_device(lock, found->second.handle);
  // Erased by slot and not through found, because on_removed may already have dropped the entry
  // while the framework removed the device, which would leave the iterator invalid.
  devices_.erase(slot);
  threads_by_slot_.erase(slot);
  return outcome;
}

}  // namespace sim
