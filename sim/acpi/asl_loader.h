// A board's firmware from its ASL source: the file is compiled with iasl into a temporary directory, the AML is
// loaded into acpiexec, the device's ROTM is evaluated there and the object acpiexec prints (read back as in
// acpiexec_output.h) becomes the firmware's answer. Both tools come from Debian's acpica-tools and are run directly,
// never through a shell.
//
// The device is the one given, or else the device of the first ROTM in acpiexec's namespace walk. A file that does
// not compile, a device without ROTM, a ROTM that fails to evaluate or that returns an object the simulation
// cannot answer with are errors that name the file (and, for compile errors, carry iasl's messages): a firmware
// is never made up.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sim/acpi/firmware.h"

namespace sim::acpi {

struct AslOptions {
  // The device's ACPI path, e.g. "\\_SB.MAG0" (names up to four characters of A-Z, 0-9 and '_'). Empty: the
  // device of the first ROTM found.
  std::string device;
  // False: a device without ROTM loads as a firmware without it (what a board without a mounting rotation in its
  // firmware gives the driver). With no device given, the namespace must then hold no ROTM at all or the first one
  // is taken as usual.
  bool rotm_required = true;
  std::string iasl = "iasl";
  std::string acpiexec = "acpiexec";
};

struct AslFirmware {
  Firmware firmware;
  std::string device;                   // the device's path as acpiexec spells it, e.g. "\\_SB.MAG0"
  std::vector<std::string> rotm_paths;  // every ROTM in the namespace, in acpiexec's order
  std::string error;                    // empty when the firmware was loaded

  bool ok() const { return error.empty(); }
};

AslFirmware load_asl_firmware(const std::filesystem::path& file, const AslOptions& options = {});

}  // namespace sim::acpi
