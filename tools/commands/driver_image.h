// Which driver image a command runs: the one named by VY3310_IMAGE, or else the one beside the tool itself, so a
// copied or moved build runs its own driver and never another tree's.
#pragma once

#include <filesystem>
#include <string>

namespace tools {

struct DriverImage {
  std::filesystem::path path;  // empty when none was found
  std::string error;           // why not: the places looked in
};

// `program` is the tool's own file (/proc/self/exe). The places beside it, in order: vy3310.so in its folder (an
// installed tool), then ../driver/vy3310.so (the build tree: tools/vy3310sim and driver/vy3310.so).
DriverImage find_driver_image(const std::filesystem::path& program, const char* override_path);

// The same for this program, with the variable VY3310_IMAGE as the override.
DriverImage find_driver_image();

}  // namespace tools
