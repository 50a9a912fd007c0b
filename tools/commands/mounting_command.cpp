// The `mounting` command: a run's samples read back (tools/files/run_file.h) and the chip's mounting fitted from
// them on the board the run was made on (tools/judging/mounting_fit.h): is the firmware's ROTM right?
#include <cstdio>
#include <memory>
#include <string>

#include "tools/commands/command.h"
#include "tools/commands/exit_code.h"
#include "tools/files/board_description.h"
#include "tools/files/run_file.h"
#include "tools/judging/mounting_fit.h"

namespace tools {
namespace {

// Turns a recorded run into a verdict on the firmware's matrix and an exit code. Parsing fills one
// shared MountingOptions, which the callback hands to check_mounting; that settles the board
// first, then reads the samples and fits them. A read error is carried in the fit's own error
// field, so it leaves by the same rendering and exit path as a failed fit.
struct MountingOptions {
  std::string run, board;
  bool json = false;
};

int check_mounting(const MountingOptions& options) {
  // Without --board, this default-constructed description is the built-in board.
  BoardDescription board;
  if (!options.board.empty()) {
    BoardFileResult loaded = load_board_file(options.board);
    if (!loaded.board) {
      std::fprintf(stderr, "vy3310sim: %s\n", loaded.error.c_str());
      return kExitUsage;
    }
    board = *loaded.board;
  }
  const RunFile samples = read_run_file(options.run);
  MountingFit fit;
  if (samples.error.empty()) {
    fit = fit_mounting(board, samples.samples);
  } else {
    fit.error = samples.error;
  }
  const std::string text = options.json
                               ? render_json(fit)
                               : render_text(fit, options.run, options.board.empty() ? board.name : options.board);
  // On an error even JSON goes to standard error, so standard output carries only the report of a
  // fit that succeeded.
  std::fputs(text.c_str(), fit.error.empty() ? stdout : stderr);
  // Comes before firmware_right, so a run without a verdict exits with kExitUsage and is not
  // mistaken for wrong firmware.
  if (!fit.error.empty()) return kExitUsage;
  return fit.firmware_right ? 0 : kExitFailure;
}

}  // namespace

Command add_mounting_command(CLI::App& app) {
  auto options = std::make_shared<MountingOptions>();
  CLI::App* command = app.add_subcommand(
      "mounting",
      "Fit the chip's mounting from a run on a turning device and say whether the firmware's ROTM is right");
  command->add_option("run", options->run, "The run's samples: CSV or JSON lines as vy3310sim run --out writes them")
      ->required()
      ->check(CLI::ExistingFile);
  command
      ->add_option("--board", options->board,
                   "The board the run was made on (its place, date, heading, turn rate and firmware); default: the "
                   "built-in board")
      ->check(CLI::ExistingFile);
  command->add_flag("--json", options->json, "JSON output");
  command->footer(
      "Exit codes: 0 the firmware's matrix is right, 1 it is wrong, 2 bad input or a run that cannot tell.\n"
      "Example:\n"
      "  vy3310sim run --virtual --seconds 20 --board B.toml --format csv --out run.csv\n"
      "  vy3310sim mounting run.csv --board B.toml");
  return {command, [options](const std::filesystem::path&) { return check_mounting(*options); }};
}

}  // namespace tools
