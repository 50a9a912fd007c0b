// What acpiexec's debugger prints, read back: the object "evaluate <path>" printed, the paths "find <name>"
// listed, and a device path in acpiexec's spelling. Pure functions of the text; nothing here runs a tool.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sim/acpi/firmware.h"

namespace sim::acpi {

struct ParsedObject {
  AcpiValue value;
  std::string error;

  bool ok() const { return error.empty(); }
};

// The object acpiexec printed for "evaluate <path>".
ParsedObject parse_evaluation(std::string_view output, std::string_view path);
// The paths "find <name>" listed, e.g. "\\_SB.MAG0.ROTM".
std::vector<std::string> parse_found_paths(std::string_view output, std::string_view name);
// The device path in acpiexec's spelling ("\\_SB_.mag0" -> "\\_SB.MAG0"), or empty when it is not a valid path.
std::string normalise_device_path(std::string_view path);

}  // namespace sim::acpi
