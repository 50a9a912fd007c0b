// vy3310sim: the VY3310 driver on a simulated board, from the command line. Each command registers its own
// options and does its work in its own file under tools/commands/; this file only dispatches.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "tools/commands/command.h"
#include "tools/commands/driver_image.h"
#include "tools/commands/exit_code.h"

namespace {

using tools::kExitFailure;
using tools::kExitUsage;

constexpr const char* kVersion = "vy3310sim 0.1.0";

// --image, else VY3310_IMAGE, else the shared object beside this program.
std::filesystem::path driver_image(const std::string& option) {
  if (!option.empty()) return option;
  tools::DriverImage image = tools::find_driver_image();
  if (image.path.empty()) {
    std::fprintf(stderr, "vy3310sim: %s\n", image.error.c_str());
    std::exit(kExitUsage);
  }
  return image.path;
}

// Standard output, checked once everything is written: output lost on the way (a full disk, /dev/full) is an
// error of the run, never a silent success.
int with_output_checked(int code) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "vy3310sim: writing standard output: %s; the output is incomplete\n",
                 std::strerror(errno != 0 ? errno : EIO));
    return code == 0 || code == kExitUsage ? kExitFailure : code;
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // A file-size limit (ulimit -f) makes a write fail with EFBIG, reported like any write error, instead of
  // ending the program with nothing said.
  std::signal(SIGXFSZ, SIG_IGN);
  // A reader that goes away (| head, a FIFO's reader quitting) makes a write fail with EPIPE, a write error like
  // any other: the run stops, tears the device down and says what was lost.
  std::signal(SIGPIPE, SIG_IGN);
  CLI::App app{"The VY3310 magnetometer driver on a simulated board: run it, script it, check a board's firmware."};
  app.set_version_flag("--version", kVersion);
  app.require_subcommand(1);
  std::string image;
  app.add_option("--image", image,
                 "the driver image to load: a shared object (vy3310.so) or the shipping PE32 image (vy3310.sys, "
                 "32-bit build); default $VY3310_IMAGE, else the vy3310.so beside the tool")
      ->check(CLI::ExistingFile);
  app.footer(
      "Examples:\n"
      "  vy3310sim run                                 live samples from the built-in board for 5 s\n"
      "  vy3310sim run --virtual --seconds 3600 --format csv --out hour.csv\n"
      "  vy3310sim rotm \"0 -1 0\" \"1 0 0\" \"0 0 1\"\n"
      "  vy3310sim firmware scenarios/firmware/rotated.asl --json\n"
      "  vy3310sim scenario scenarios/power_cycling.toml\n"
      "  vy3310sim run --virtual --seconds 0.5 --bus-vcd bus.vcd\n"
      "  vy3310sim mounting run.csv --board board.toml\n"
      "Exit codes: 0 success, 1 the run found a failure, 2 bad usage or input.\n"
      "Output files: written under a hidden temporary name and put in place when complete; no two outputs, and no\n"
      "output and input, may be one file. A symbolic link is written through (the file it names is replaced, the\n"
      "link stays); a replaced file keeps its permissions, but gets a new inode: its other hard links keep the old\n"
      "contents. Devices, pipes and /dev/stdout are written directly.\n"
      "Driver image: the vy3310.so beside the tool (or ../driver/vy3310.so in a build tree); VY3310_IMAGE=PATH\n"
      "overrides it.");

  const std::vector<tools::Command> commands = {tools::add_run_command(app),      tools::add_rotm_command(app),
                                                tools::add_firmware_command(app), tools::add_mounting_command(app),
                                                tools::add_scenario_command(app), tools::add_explore_command(app),
                                                tools::add_merge_command(app),    tools::add_faults_command(app)};

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    int code = app.exit(error);
    return code == 0 ? 0 : kExitUsage;
  }
  for (const tools::Command& command : commands) {
    if (*command.parser) return with_output_checked(command.run(driver_image(image)));
  }
  return kExitUsage;
}
