// The tool as a user runs it: vy3310sim with its arguments, in a folder, under a time limit, optionally with the
// driver image of the user's choice.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/host/process.h"

namespace testsupport {

inline sim::host::ProcessOutput run_vy3310sim(
    std::vector<std::string> arguments, const std::filesystem::path& work_dir = std::filesystem::temp_directory_path(),
    std::chrono::milliseconds time_limit = std::chrono::seconds(120)) {
  arguments.insert(arguments.begin(), VY3310SIM_PATH);
  sim::host::ProcessOptions options;
  options.work_dir = work_dir;
  options.time_limit = time_limit;
  return sim::host::run_process(arguments, options);
}

inline sim::host::ProcessOutput run_vy3310sim_with_image(const std::filesystem::path& driver,
                                                         std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"VY3310_IMAGE=" + driver.string(), VY3310SIM_PATH});
  arguments.insert(arguments.begin(), "/usr/bin/env");
  sim::host::ProcessOptions options;
  options.work_dir = std::filesystem::temp_directory_path();
  options.time_limit = std::chrono::seconds(120);
  return sim::host::run_process(arguments, options);
}

}  // namespace testsupport
