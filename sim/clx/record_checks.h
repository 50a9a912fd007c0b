// The records a client hands the class extension, or fills for it, checked field by field against the values
// the class extension's contract fixes. Each wrong field is a finding of its own, at the client's call site where
// there is one; each check says whether the record was right.
#pragma once

#include <cstdint>

#include "platform/sensors_clx.h"
#include "platform/wdf.h"
#include "sim/verifier/call_site_lookup.h"

namespace sim {

class Platform;

// What the class extension fills a record with before the client does, so a field never written shows.
inline constexpr std::uint8_t kUnwritten = 0xCC;

// SENSOR_CLX_RegisterClient's record: its size, version, revision and pool tag, the nine callbacks present and
// the seven other slots empty. A record of another size is not read further.
bool check_registration(Platform& platform, const CLIENT_REGISTRATION& record, const PLATFORM_SITE& site);
// The attributes SENSOR_CLX_ProcessAddDevicePreDeviceCreate fills: they must arrive all zero, their size included.
bool check_device_attributes(Platform& platform, const WDF_OBJECT_ATTRIBUTES& given, const PLATFORM_SITE& site);
// A sample handed to SENSOR_CLX_SampleReady. Its reserved bytes at offset 4 are only noted.
bool check_sample(Platform& platform, const MAG_SAMPLE& sample, const PLATFORM_SITE& site);
// The records EvtQueryDeviceInformation and EvtGetSensorTiming fill, every byte of them.
bool check_device_information(Platform& platform, const DEVICE_INFORMATION& information);
bool check_sensor_timing(Platform& platform, const SENSOR_TIMING& timing);

}  // namespace sim
