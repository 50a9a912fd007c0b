/*
 * Compares the records that pass between a client and the class extension with fixed values and
 * reports mismatches to the platform as findings. The callback slots and the two records a driver
 * fills are checked from constant tables, which static assertions tie to the struct layouts; the
 * device attributes and the sample are compared member by member. Each check returns whether its
 * record was right, and the caller decides what follows from that. No state is kept between calls.
 */
#include "sim/clx/record_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "sim/clx/class_extension.h"
#include "sim/platform.h"

namespace sim {

namespace {

// The sixteen callback slots of CLIENT_REGISTRATION: the nine a client fills, and seven that stay zero.
struct SlotRule {
  const char* name;
  // When true, a null slot is a finding; when false, a slot that is not null is one.
  bool required;
};
// The index is the slot number, so the entries must follow the order of the record's members. One
// out of place would test a slot under another's name and rule.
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
constexpr std::size_t kFirstSlot = offsetof(CLIENT_REGISTRATION, EvtInitializeDevice);
// Together these fix Slot15 as the sixteenth pointer and the end of the record, with no padding
// after it. The address arithmetic in slot_value rests on that.
static_assert(offsetof(CLIENT_REGISTRATION, Slot15) == kFirstSlot + 15 * sizeof(PVOID));
static_assert(sizeof(CLIENT_REGISTRATION) == kFirstSlot + 16 * sizeof(PVOID));

const void* slot_value(const CLIENT_REGISTRATION& record, std::size_t slot) {
  const void* value = nullptr;
  // memcpy reads the slot as a plain pointer whatever type its member is declared with. With
  // 8-byte pointers, slot 3 lies 24 bytes past kFirstSlot. The slot must be below 16, or the read
  // leaves the record.
  std::memcpy(&value, reinterpret_cast<const unsigned char*>(&record) + kFirstSlot + slot * sizeof(PVOID),
              sizeof(value));
  return value;
}

// One field of a record the driver fills for the class extension, and the value it must hold.
struct FieldRule {
  const char* name;
  std::size_t offset;
  // In bytes, and at most 4: field_value gathers the field in 32 bits, and check_fields writes
  // this many bytes into a 32-bit pattern.
  std::size_t size;
  std::uint32_t expected;
};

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

template <std::size_t N>
constexpr std::size_t covered(const std::array<FieldRule, N>& fields) {
  // For the information table this comes to 2 + 2 + 5 * 4 = 24. A field added to a record without
  // a row in its table breaks the build.
  std::size_t bytes = 0;
  for (const auto& field : fields) bytes += field.size;
  return bytes;
}
// Every byte of each record belongs to one of its fields, so checking the fields checks every byte.
static_assert(covered(kInformationFields) == sizeof(DEVICE_INFORMATION) && sizeof(DEVICE_INFORMATION) == 24);
static_assert(covered(kTimingFields) == sizeof(SENSOR_TIMING));

std::uint32_t field_value(const void* record, const FieldRule& field) {
  std::uint32_t value = 0;
  const auto* bytes = static_cast<const unsigned char*>(record) + field.offset;
  // Goes from the last byte to the first, so the lowest address ends up as the lowest byte: a
  // two-byte field holding 18 00 gives 0x00, then 0x0018, which is 24. The test comes before the
  // decrement, so index 0 is still read and the unsigned index stops there.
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
    std::uint32_t unwritten = 0;
    // Only the field's own width is filled and the upper bytes stay zero, to match what
    // field_value returns: 0xcccc for two bytes, 0xcccccccc for four.
    std::memset(&unwritten, kUnwritten, field.size);
    platform.report(rule, fmt::format("{} left {}.{} = {:#x}, expected {}{}", callback, record_name, field.name, value,
                                      field.expected, value == unwritten ? " (never written)" : ""));
  }
  return good;
}

}  // namespace

bool check_registration(Platform& platform, const CLIENT_REGISTRATION& record, const PLATFORM_SITE& site) {
  // Only reports. The code around it must clear good or return, unlike the bad in check_sample,
  // which clears good itself.
  auto bad = [&](std::string message) {
    platform.report("record.client_registration", "SENSOR_CLX_RegisterClient: " + message, site);
  };
  if (record.Size != sizeof(CLIENT_REGISTRATION)) {
    // The rest of a record of another size is not read: it may not be there.
    bad(fmt::format("CLIENT_REGISTRATION.Size is {}, expected {}", record.Size, sizeof(CLIENT_REGISTRATION)));
    return false;
  }
  // From here on the size is known to be right, so the whole record can be read. The tests no
  // longer stop at the first mismatch, so one call reports them all.
  bool good = true;
  if (record.Version != ClassExtension::kVersion) {
    bad(fmt::format("CLIENT_REGISTRATION.Version is {}, expected {}", record.Version, ClassExtension::kVersion));
    good = false;
  }
  if (record.Revision != ClassExtension::kRevision) {
    bad(fmt::format("CLIENT_REGISTRATION.Revision is {}, expected {}", record.Revision, ClassExtension::kRevision));
    good = false;
  }
  if (record.DriverPoolTag != ClassExtension::kClientPoolTag) {
    bad(fmt::format("CLIENT_REGISTRATION.DriverPoolTag is {:#010x}, expected {:#010x} (\"SMag\")", record.DriverPoolTag,
                    ClassExtension::kClientPoolTag));
    good = false;
  }
  // A null in slot 7 is reported as EvtGetSensorTiming being empty, while a value in slot 4 is
  // reported because Slot4 must hold zero.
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

bool check_device_attributes(Platform& platform, const WDF_OBJECT_ATTRIBUTES& given, const PLATFORM_SITE& site) {
  // Pairs each member's name with whether it is nonzero. A record prepared with
  // WDF_OBJECT_ATTRIBUTES_INIT therefore gets three findings, as that sets Size, ExecutionLevel
  // and SynchronizationScope.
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
  bool good = true;
  for (const auto& [name, set] : fields) {
    if (!set) continue;
    good = false;
    platform.report("record.device_attributes",
                    fmt::format("SENSOR_CLX_ProcessAddDevicePreDeviceCreate: WDF_OBJECT_ATTRIBUTES.{} is set; the "
                                "record must arrive all zero",
                                name),
                    site);
  }
  return good;
}

bool check_sample(Platform& platform, const MAG_SAMPLE& sample, const PLATFORM_SITE& site) {
  bool good = true;
  // Reports and clears good together, so the tests below need no branch of their own. A wrong Size
  // does not end the check either: the other members are still compared.
  auto bad = [&](std::string message) {
    platform.report("record.mag_sample", "SENSOR_CLX_SampleReady: " + message, site);
    good = false;
  };
  if (sample.Size != sizeof(MAG_SAMPLE)) {
    bad(fmt::format("MAG_SAMPLE.Size is {}, expected {}", sample.Size, sizeof(MAG_SAMPLE)));
  }
  // The driver never writes the four bytes at offset 4 and no receiver reads them: whatever they hold is noted,
  // never refused.
  if (sample.Reserved != 0) {
    // Goes to the platform directly, since bad would clear good and turn this note into a refusal.
    platform.report("sample.reserved_bytes",
                    fmt::format("SENSOR_CLX_SampleReady: MAG_SAMPLE.Reserved (offset 4) holds {:#x}; the class "
                                "extension gives these bytes no meaning",
                                sample.Reserved),
                    site, Severity::note);
  }
  if (sample.SensorType != ClassExtension::kSensorType) {
    bad(fmt::format("MAG_SAMPLE.SensorType is {}, expected {}", sample.SensorType, ClassExtension::kSensorType));
  }
  if (sample.Zero != 0) bad(fmt::format("MAG_SAMPLE.Zero (offset 20) is {:#x}, expected 0", sample.Zero));
  // Makes one finding for the whole array, however many of its bytes are set, and prints all of
  // them in hex so the stray ones can be seen.
  if (std::any_of(std::begin(sample.Reserved2), std::end(sample.Reserved2), [](UCHAR b) { return b != 0; })) {
    bad(fmt::format("MAG_SAMPLE.Reserved2 (the last 8 bytes) holds {:02x}, expected zeros",
                    fmt::join(std::begin(sample.Reserved2), std::end(sample.Reserved2), " ")));
  }
  return good;
}

// The "never written" hint means something only if the record was filled with kUnwritten before
// the client received it.
bool check_device_information(Platform& platform, const DEVICE_INFORMATION& information) {
  return check_fields(platform, "record.device_information", "DEVICE_INFORMATION", "EvtQueryDeviceInformation",
                      &information, kInformationFields);
}

bool check_sensor_timing(Platform& platform, const SENSOR_TIMING& timing) {
  return check_fields(platform, "record.sensor_timing", "SENSOR_TIMING", "EvtGetSensorTiming", &timing, kTimingFields);
}

}  // namespace sim
