// The tool as a user runs it: vy3310sim with its arguments, in a folder, under a time limit, optionally with the
// driver image of the user's choice.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// The source tree, its default run's scenario, and a mutant driver image of the build (tests/mutants/).
inline const std::filesystem::path kSource = VY3310_SOURCE_DIR;
inline const std::string kDefaultRun = VY3310_SOURCE_DIR "/scenarios/default_run.toml";

inline std::filesystem::path mutant(const std::string& name) {
  return std::filesystem::path(VY3310_MUTANT_DIR) / ("vy3310_mutant_" + name + ".so");
}

// The tool as a user runs it, with the build's driver image or the one named.
inline sim::host::ProcessOutput vy3310sim(std::vector<std::string> arguments) {
  return run_vy3310sim(std::move(arguments));
}

inline sim::host::ProcessOutput vy3310sim(const std::filesystem::path& driver, std::vector<std::string> arguments) {
  return run_vy3310sim_with_image(driver, std::move(arguments));
}

// A whole file's bytes ("" for a file that cannot be opened).
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

}  // namespace testsupport
