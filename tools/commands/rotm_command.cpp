// The `rotm` and `firmware` commands: three mounting-matrix rows, given as text or evaluated from a firmware's ASL
// source, read as the driver reads them and judged (tools/judging/rotm_judge.h).
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/commands/command.h"
#include "tools/commands/exit_code.h"
#include "tools/judging/rotm_judge.h"

namespace tools {
namespace {

int print_rotm_report(const RotmJudgement& report, bool json) {
  // An error is a message for the user (standard error), except in JSON, where it is the document's "error".
  if (!report.error.empty() && !json) {
    std::fprintf(stderr, "vy3310sim: %s\n", report.error.c_str());
    return kExitUsage;
  }
  std::fputs((json ? render_json(report) : render_text(report)).c_str(), stdout);
  if (!report.error.empty()) return kExitUsage;
  return report.acceptable() ? 0 : kExitFailure;
}

}  // namespace

Command add_rotm_command(CLI::App& app) {
  struct Options {
    std::vector<std::string> rows;
    bool json = false;
  };
  auto options = std::make_shared<Options>();
  CLI::App* command = app.add_subcommand("rotm", "Read three mounting-matrix rows as the driver does and judge them");
  command->add_option("rows", options->rows, "Three row texts, e.g. \"0 -1 0\" \"1 0 0\" \"0 0 1\"")
      ->required()
      ->expected(3);
  command->add_flag("--json", options->json, "JSON output");
  command->footer("Example: vy3310sim rotm \"0 -1 0\" \"1 0 0\" \"0 0 1\" --json");
  return {command, [options](const std::filesystem::path&) {
            return print_rotm_report(judge_rows(options->rows), options->json);
          }};
}

Command add_firmware_command(CLI::App& app) {
  struct Options {
    std::string asl;
    bool json = false;
  };
  auto options = std::make_shared<Options>();
  CLI::App* command =
      app.add_subcommand("firmware", "Evaluate a firmware's ROTM (ASL source) and walk it as the driver does");
  command->add_option("file", options->asl, "ASL source file")->required()->check(CLI::ExistingFile);
  command->add_flag("--json", options->json, "JSON output");
  command->footer("Example: vy3310sim firmware scenarios/firmware/integers.asl");
  return {command, [options](const std::filesystem::path&) {
            return print_rotm_report(judge_firmware(options->asl), options->json);
          }};
}

}  // namespace tools
