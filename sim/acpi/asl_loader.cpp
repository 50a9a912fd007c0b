#include "sim/acpi/asl_loader.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "sim/acpi/acpiexec_output.h"
#include "sim/acpi/text_lines.h"
#include "sim/host/process.h"
#include "sim/host/temporary_directory.h"

namespace sim::acpi {

namespace {

constexpr std::string_view kMethod = "ROTM";
// acpiexec aborts AML loops after this many seconds, so a firmware that never returns cannot stall a test.
constexpr std::string_view kLoopTimeoutSeconds = "2";

std::string rotm_path_of(const std::string& device) {
  return device == "\\" ? fmt::format("\\{}", kMethod) : fmt::format("{}.{}", device, kMethod);
}

std::string device_of(const std::string& rotm_path) {
  const std::string device = rotm_path.substr(0, rotm_path.size() - kMethod.size() - 1);
  return device.empty() ? "\\" : device;
}

bool write_commands(const std::filesystem::path& path, const std::vector<std::string>& commands) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  for (const auto& command : commands) file << command << '\n';
  file << "quit\n";
  return static_cast<bool>(file);
}

// Runs acpiexec on the AML with the debugger commands on its standard input. (Batch mode, -b, spends a second
// on every exit; reading the commands from a file is the same debugger without the wait.) Its prompt and the
// echo of each command are not relied on: they come from another thread and are not always where expected.
host::ProcessOutput run_acpiexec(const AslOptions& options, const host::TemporaryDirectory& directory,
                                 const std::filesystem::path& aml, const std::string& name,
                                 const std::vector<std::string>& commands, std::string& error) {
  const auto command_file = directory.path() / (name + ".cmd");
  if (!write_commands(command_file, commands)) {
    error = fmt::format("cannot write {}", command_file.string());
    return {};
  }
  host::ProcessOptions process;
  process.work_dir = directory.path();
  process.input_file = command_file;
  host::ProcessOutput output =
      host::run_process({options.acpiexec, "-to", std::string(kLoopTimeoutSeconds), aml.string()}, process);
  if (!output.ran()) {
    error = output.failure;
  } else if (output.out.find("successfully acquired and loaded") == std::string::npos) {
    error = fmt::format("acpiexec could not load the AML:\n{}", last_lines(output.out + output.err, 4));
  }
  return output;
}

}  // namespace

AslFirmware load_asl_firmware(const std::filesystem::path& file, const AslOptions& options) {
  AslFirmware loaded;
  const std::string name = file.string();
  auto fail = [&](std::string message) {
    loaded.error = fmt::format("{}: {}", name, message);
    loaded.firmware = {};
    return loaded;
  };

  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(file, error);
  if (!std::filesystem::exists(status)) return fail("cannot read the ASL file: no such file");
  if (!std::filesystem::is_regular_file(status)) {
    return fail(std::filesystem::is_directory(status)
                    ? "cannot read the ASL file: it is a folder"
                    : "cannot read the ASL file: not a regular file (a device or a pipe)");
  }
  std::string device;
  if (!options.device.empty()) {
    device = normalise_device_path(options.device);
    if (device.empty()) return fail(fmt::format("\"{}\" is not an ACPI device path", options.device));
  }

  host::TemporaryDirectory directory("vy-asl");
  if (directory.path().empty()) return fail("cannot make a temporary directory for the compiled AML");

  // An absolute path: a file name starting with '-' cannot pass for an option.
  const std::filesystem::path source = std::filesystem::absolute(file, error);
  if (error) return fail(fmt::format("cannot resolve the path: {}", error.message()));
  const std::filesystem::path prefix = directory.path() / "board";
  const std::filesystem::path aml = directory.path() / "board.aml";
  host::ProcessOptions process;
  process.work_dir = directory.path();
  const host::ProcessOutput compiled =
      host::run_process({options.iasl, "-p", prefix.string(), source.string()}, process);
  if (!compiled.ran())
    return fail(fmt::format("cannot compile it: {} (iasl comes with acpica-tools)", compiled.failure));
  if (compiled.exit_code != 0 || !std::filesystem::is_regular_file(aml, error)) {
    std::string messages(trim(compiled.err));
    if (messages.empty() || compiled.exit_code == 0) {
      messages += (messages.empty() ? "" : "\n") + last_lines(compiled.out, 1);
    }
    return fail(fmt::format("iasl could not compile it:\n{}", messages));
  }

  // Every ROTM in the namespace, and the device when one is named.
  std::vector<std::string> find_commands = {fmt::format("find {}", kMethod)};
  // The device's own name, its path's last segment ("MAG0" of "\\_SB.MAG0"); none for the root or no device.
  const std::string device_name = device.size() > 1 ? device.substr(device.find_last_of(".\\") + 1) : std::string();
  if (!device_name.empty()) find_commands.push_back(fmt::format("find {}", device_name));
  std::string failure;
  const host::ProcessOutput found = run_acpiexec(options, directory, aml, "find", find_commands, failure);
  if (!failure.empty()) return fail(failure);
  loaded.rotm_paths = parse_found_paths(found.out, kMethod);

  if (device.empty()) {
    if (!loaded.rotm_paths.empty()) device = device_of(loaded.rotm_paths.front());
  } else if (!device_name.empty()) {
    const auto devices = parse_found_paths(found.out, device_name);
    if (std::find(devices.begin(), devices.end(), device) == devices.end()) {
      return fail(fmt::format("the firmware has no {}", device));
    }
  }
  loaded.device = device;

  const std::string rotm = device.empty() ? std::string() : rotm_path_of(device);
  if (rotm.empty() || std::find(loaded.rotm_paths.begin(), loaded.rotm_paths.end(), rotm) == loaded.rotm_paths.end()) {
    if (!options.rotm_required) return loaded;
    if (device.empty()) return fail("the firmware has no ROTM method");
    if (loaded.rotm_paths.empty())
      return fail(fmt::format("{} has no ROTM method, and nor has any other device", device));
    return fail(fmt::format("{} has no ROTM method (the firmware has {})", device, fmt::join(loaded.rotm_paths, ", ")));
  }

  const host::ProcessOutput evaluated =
      run_acpiexec(options, directory, aml, "evaluate", {fmt::format("evaluate {}", rotm)}, failure);
  if (!failure.empty()) return fail(failure);
  ParsedObject parsed = parse_evaluation(evaluated.out, rotm);
  if (!parsed.ok()) return fail(parsed.error);
  loaded.firmware.methods.emplace(std::string(kMethod), std::move(parsed.value));
  return loaded;
}

}  // namespace sim::acpi
