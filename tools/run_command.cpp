#include "tools/run_command.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "sim/clx/class_extension.h"
#include "sim/clx/script.h"
#include "sim/simulation.h"
#include "tools/board_build.h"
#include "tools/board_description.h"
#include "tools/exit_code.h"
#include "tools/plot.h"
#include "tools/run_summary.h"
#include "tools/sample_format.h"
#include "tools/seeded_scheduler.h"
#include "tools/text_file.h"

namespace tools {

int run_command(const RunOptions& options, const std::filesystem::path& image) {
  BoardDescription board;
  if (!options.board.empty()) {
    BoardFileResult loaded = load_board_file(options.board);
    if (!loaded.board) {
      std::fprintf(stderr, "vy3310sim: %s\n", loaded.error.c_str());
      return kExitUsage;
    }
    board = *loaded.board;
  }
  SampleFormat format = options.format == "csv"     ? SampleFormat::csv
                        : options.format == "jsonl" ? SampleFormat::jsonl
                                                    : SampleFormat::table;
  BuiltBoard built = build_board(board);
  if (!built.error.empty()) {
    std::fprintf(stderr, "vy3310sim: board %s: %s\n", options.board.empty() ? "(built-in)" : options.board.c_str(),
                 built.error.c_str());
    return kExitUsage;
  }
  built.options.platform.scheduler = scheduler_for_seed(options.seed);
  built.options.platform.scheduler.mode = options.virtual_time ? sim::TimeMode::virtual_time : sim::TimeMode::real_time;

  sim::SimulationBuild simulation = sim::Simulation::create(built.options);
  if (!simulation.simulation) {
    std::fprintf(stderr, "vy3310sim: %s\n", simulation.error.c_str());
    return kExitUsage;
  }
  sim::Simulation& system = *simulation.simulation;
  sim::LoadResult load = system.load_shared(image);
  if (!NT_SUCCESS(load.status)) {
    std::fprintf(stderr, "vy3310sim: loading %s: %s\n", image.c_str(), load.error.c_str());
    return kExitFailure;
  }

  const double declination = built.motion.earth.declination_deg();
  const bool live = !options.virtual_time && options.out.empty();
  const bool progress = options.virtual_time && ::isatty(STDERR_FILENO);
  const auto expected = static_cast<std::size_t>(options.seconds * 1000.0 / std::max(1u, options.interval_ms));
  std::fprintf(stderr, "vy3310sim: %s at %s on %04d-%02d-%02d, firmware %s, %s time\n", board.name.c_str(),
               built.place.c_str(), board.year, board.month, board.day, built.firmware_source.c_str(),
               options.virtual_time ? "virtual" : "real");
  if (live) std::fputs(header(format).c_str(), stdout);
  std::size_t seen = 0;
  system.class_extension().set_sample_observer([&](const sim::CollectedSample& sample) {
    ++seen;
    if (live) {
      std::fputs(render(format, view_of(sample, declination)).c_str(), stdout);
      std::fflush(stdout);
    } else if (progress && expected > 0 && seen % std::max<std::size_t>(1, expected / 50) == 0) {
      std::size_t filled = std::min<std::size_t>(40, seen * 40 / expected);
      std::fprintf(stderr, "\r[%s%s] %zu/%zu", std::string(filled, '#').c_str(), std::string(40 - filled, ' ').c_str(),
                   seen, expected);
    }
  });

  sim::DefaultScriptOptions script_options;
  script_options.interval_us = options.interval_ms * 1000;
  script_options.acquisition = static_cast<sim::Ticks>(options.seconds * sim::kTicksPerSecond);
  sim::RunReport report = system.run_script(sim::default_script(script_options));
  system.class_extension().set_sample_observer(nullptr);
  if (progress) std::fputs("\n", stderr);

  std::vector<SampleView> views;
  for (const auto& sample : report.samples) views.push_back(view_of(sample, declination));
  if (!live) {
    std::string text = header(format);
    for (const auto& view : views) text += render(format, view);
    if (options.out.empty()) {
      std::fputs(text.c_str(), stdout);
    } else if (!write_text_file(options.out, text)) {
      std::fprintf(stderr, "vy3310sim: cannot write %s\n", options.out.c_str());
      return kExitUsage;
    }
  }
  if (!options.bus_log.empty()) {
    std::string text;
    for (const auto& entry : report.bus_log) text += sim::i2c::render_entry(entry) + "\n";
    write_text_file(options.bus_log, text);
  }
  std::size_t driver_errors = 0;
  std::string debug;
  for (const auto& record : report.debug) {
    debug += fmt::format("{:>12.6f}  {}  {}", static_cast<double>(record.time) / sim::kTicksPerSecond, record.thread,
                         record.text);
    if (!record.text.empty() && record.text.back() != '\n') debug += "\n";
    ++driver_errors;
  }
  if (!options.debug_log.empty()) write_text_file(options.debug_log, debug);
  std::size_t findings = 0;
  std::string finding_text;
  for (const auto& finding : report.findings) {
    if (finding.severity == sim::Severity::error) ++findings;
    finding_text += "  " + finding.to_string() + "\n";
  }
  if (!options.plot.empty()) {
    if (std::string error = plot_samples(options.plot, views); !error.empty()) {
      std::fprintf(stderr, "vy3310sim: plot: %s\n", error.c_str());
      return kExitUsage;
    }
  }
  Summary summary = summarise(report.samples, static_cast<sim::Ticks>(options.interval_ms) * 10000, built.motion,
                              driver_errors, findings);
  std::fprintf(stderr, "\n%s", render(summary).c_str());
  if (!finding_text.empty()) std::fprintf(stderr, "findings:\n%s", finding_text.c_str());
  bool steps_ok = true;
  for (const auto& step : report.steps) {
    if (!step.ok) {
      steps_ok = false;
      std::fprintf(stderr, "step %s ended with %#010x\n", sim::call_name(step.call).data(),
                   static_cast<unsigned>(step.status));
    }
  }
  if (!report.error.empty()) std::fprintf(stderr, "vy3310sim: %s\n", report.error.c_str());
  return report.clean() && steps_ok ? 0 : kExitFailure;
}

}  // namespace tools
