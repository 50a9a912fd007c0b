/*
 * Finds the driver image by trying an explicit path first and then two places relative to the
 * tool's own file. The overload without arguments supplies both from the running process.
 */
#include "tools/commands/driver_image.h"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

namespace tools {

DriverImage find_driver_image(const std::filesystem::path& program, const char* override_path) {
  // An empty variable counts as unset. A path that is set but wrong is an error and does not fall
  // back to the places beside the tool.
  if (override_path != nullptr && *override_path != 0) {
    std::error_code failed;
    if (!std::filesystem::is_regular_file(override_path, failed)) {
      return {{}, fmt::format("VY3310_IMAGE names {}, which is not a file", override_path)};
    }
    return {override_path, {}};
  }
  const std::filesystem::path folder = program.parent_path();
  const std::filesystem::path places[] = {folder / "vy3310.so", folder.parent_path() / "driver" / "vy3310.so"};
  for (const std::filesystem::path& place : places) {
    // With an error code the check does not throw: a place that cannot be examined is passed over
    // like a missing one.
    std::error_code failed;
    if (std::filesystem::is_regular_file(place, failed)) return {place.lexically_normal(), {}};
  }
  return {{},
          fmt::format("no driver image beside {} (looked for {} and {}); name one with VY3310_IMAGE=PATH",
                      program.string(), places[0].lexically_normal().string(), places[1].lexically_normal().string())};
}

DriverImage find_driver_image() {
  std::error_code failed;
  // Reads the link's target, so a tool started through a symbolic link looks beside the real file.
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", failed);
  if (failed)
    return {{}, fmt::format("cannot find the tool's own file to look for the driver beside it: {}", failed.message())};
  return find_driver_image(program, std::getenv("VY3310_IMAGE"));
}

}  // namespace tools
