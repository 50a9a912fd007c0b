/*
 * Runs a scenario many times under varied conditions and reports the violations, in one of three
 * modes that explore_command picks: one given schedule, every schedule within a bound on forced
 * switches, or a range of seeds. Failures in the last two are printed with a command line that
 * leads back to a single run. Seeded runs collect their reports in a CampaignResult, which can be
 * saved as JSON; merge_command loads such files, joins them and prints the same kind of summary.
 * The add_ functions bind the options and return the work to run after parsing.
 */
#include "tools/commands/explore_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tools/commands/command.h"
#include "tools/commands/command_files.h"
#include "tools/commands/exit_code.h"
#include "tools/files/output_file.h"
#include "tools/judging/exploration.h"
#include "tools/judging/seed_campaign.h"
#include "tools/runs/interruption.h"

namespace tools {
namespace {

// What a replay line starts with: the driver image the failure was found with, so the line replays it exactly
// (quoted for a shell when the path needs it).
std::string replay_prefix(const std::filesystem::path& image) {
  // Made absolute so that the printed line also works from another directory.
  const std::string path = std::filesystem::absolute(image).string();
  // A path made only of these characters means the same to a shell without quotes; any other
  // character, a space for example, leads to the quoted form.
  if (path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._+-=") ==
      std::string::npos) {
    return fmt::format("VY3310_IMAGE={} vy3310sim", path);
  }
  std::string quoted;
  for (char c : path) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and the quotes opened again: it's becomes it'\''s.
      quoted.append("'\\''");
    } else {
      quoted.push_back(c);
    }
  }
  return fmt::format("VY3310_IMAGE='{}' vy3310sim", quoted);
}

// One schedule of the scenario's own script, the choice points where it switches given as "4,7".
int replay_schedule(const ExploreCommandOptions& options, const Scenario& scenario,
                    const std::filesystem::path& image) {
  std::vector<std::uint64_t> points;
  std::string_view rest = *options.switches;
  // For "4,7" the first pass takes "4" and leaves "7", and the second finds no comma and empties
  // the rest. An empty text skips the loop and replays the schedule without forced switches.
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::uint64_t point = 0;
    const std::string_view part = rest.substr(0, comma);
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), point);
    // Parsing has to use up the whole part: "4x" stops early and is refused, as is the empty part
    // in "4,,7".
    if (error != std::errc{} || end != part.data() + part.size()) {
      std::fprintf(stderr, "vy3310sim: --switches takes choice points like 4,7, not \"%s\"\n",
                   options.switches->c_str());
      return kExitUsage;
    }
    points.push_back(point);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  // The order typed does not matter: "7,4" replays the same schedule as "4,7".
  std::sort(points.begin(), points.end());
  ExploreRun run = explore_schedule(scenario, image, points, options.trace);
  std::fputs(fmt::format("{}schedule [{}]: {} violations\n{}", run.trace, *options.switches, run.violations.size(),
                         render_violations(run))
                 .c_str(),
             stdout);
  return run.violations.empty() ? 0 : kExitFailure;
}

// Every schedule with at most options.preemptions forced switches.
int explore_schedules(const ExploreCommandOptions& options, const Scenario& scenario,
                      const std::filesystem::path& image) {
  if (options.jobs && *options.jobs == 0) {
    std::fprintf(stderr, "vy3310sim: --jobs takes a number of processes, at least 1\n");
    return kExitUsage;
  }
  // Dereferencing preemptions is valid because explore_command comes here only when it is set.
  BoundedSummary summary = explore_bounded(scenario, image, *options.preemptions, options.limit,
                                           options.jobs.value_or(available_processors()));
  // After a worker failure neither the failures found nor the summary are printed, since the
  // counts might not cover the schedules asked for.
  if (summary.worker_failed) return kExitFailure;
  for (const auto& run : summary.failures) {
    std::string switches;
    // Joins the points in the form replay_schedule reads: 4 and 7 become "4,7".
    for (auto point : run.switches) switches += fmt::format("{}{}", switches.empty() ? "" : ",", point);
    // A failure without forced switches is printed with \"\" as its argument; with nothing there,
    // the shell would hand --trace to --switches as its value.
    std::fputs(fmt::format("schedule [{}]: {} violations\n{}    replay: {} explore --scenario {} --switches {} "
                           "--trace\n",
                           switches, run.violations.size(), render_violations(run), replay_prefix(image),
                           options.scenario, switches.empty() ? "\"\"" : switches)
                   .c_str(),
               stdout);
  }
  std::fputs(
      fmt::format("{}: bounded preemption, at most {} forced switches: {} schedules{} ({} choice points "
                  "without a switch), {} with violations\n",
                  options.scenario, *options.preemptions, summary.schedules,
                  summary.complete ? ", all of them" : fmt::format(", stopped at the limit of {}", options.limit),
                  summary.baseline_choice_points, summary.failures.size())
          .c_str(),
      stdout);
  // Stopping at the limit is not a failure in itself: the exit code depends only on the schedules
  // that ran.
  return summary.failures.empty() ? 0 : kExitFailure;
}

// The report of one seed: its trace when asked for, its violations and the command that replays it.
SeedReport report_seed(const ExploreCommandOptions& options, const ExploreRun& run, std::uint64_t seed,
                       const std::filesystem::path& image) {
  SeedReport report;
  report.seed = seed;
  report.steps = run.steps;
  report.samples = run.samples;
  report.platform_faults = run.platform_faults;
  report.bus_bursts = run.bus_bursts;
  report.liveness_checked = run.liveness_checked;
  report.violations = run.violations;
  // Without --trace a passing seed leaves `output` empty, and explore_seeds uses that to decide
  // which reports to keep.
  if (options.trace) report.output = fmt::format("seed {}\n{}", seed, run.trace);
  if (!run.violations.empty()) {
    // The range is narrowed to this one seed, so seed 17 prints as 17..17. The fault rate goes
    // along because it is an input of the run as well; --jobs and --shard are left out because
    // they only decide where and whether a seed runs.
    report.output += fmt::format(
        "seed {}: {} violations\n{}    replay: {} explore --scenario {} --seeds {}..{} --fault-rate {} --trace\n", seed,
        run.violations.size(), render_violations(run), replay_prefix(image), options.scenario, seed, seed,
        options.fault_rate);
  }
  return report;
}

bool write_json(const std::string& path, const CampaignResult& result) {
  std::string error;
  std::unique_ptr<OutputFile> file = OutputFile::open(path, error);
  if (file) {
    file->write(campaign_json(result));
    // Success is reported only after the commit; a failed open and a failed commit share the
    // message below.
    if (file->commit()) return true;
    error = file->error();
  }
  std::fprintf(stderr, "vy3310sim: %s; the result is not written\n", error.c_str());
  return false;
}

// One seeded run for each seed of options.seeds (of its slice, with --shard), in worker processes.
int explore_seeds(const ExploreCommandOptions& options, const Scenario& scenario, const std::filesystem::path& image) {
  CampaignResult result;
  result.scenario = options.scenario;
  result.fault_rate = options.fault_rate;
  result.trace = options.trace;
  // A reference into the result: parsing the options below fills the range that the campaign, the
  // summary and the JSON file all use.
  SeedRange& range = result.range;
  if (!parse_seeds(options.seeds, range.first, range.last)) {
    std::fprintf(stderr, "vy3310sim: --seeds takes A..B or A (A <= B), not \"%s\"\n", options.seeds.c_str());
    return kExitUsage;
  }
  if (options.shard) {
    if (!parse_shard(*options.shard, range.shard, range.shards)) {
      std::fprintf(stderr, "vy3310sim: --shard takes K/N (1 <= K <= N), not \"%s\"\n", options.shard->c_str());
      return kExitUsage;
    }
    // Compared without adding 1, because the seeds 0..18446744073709551615 would make the count
    // wrap to 0. For seeds 1..3, 4 shards give 3 > 2 and are refused, while 3 shards give 2 > 2
    // and pass. The count printed below cannot wrap, as it is smaller than the number of shards.
    if (range.shards - 1 > range.last - range.first) {
      std::fprintf(stderr, "vy3310sim: --shard %s: %u shards of %llu seeds leave some empty\n", options.shard->c_str(),
                   range.shards, static_cast<unsigned long long>(range.last - range.first + 1));
      return kExitUsage;
    }
  }
  if (options.jobs && *options.jobs == 0) {
    std::fprintf(stderr, "vy3310sim: --jobs takes a number of processes, at least 1\n");
    return kExitUsage;
  }
  const unsigned jobs = options.jobs.value_or(available_processors());
  // What a run finds has to travel in the returned SeedReport: with worker processes, a change
  // made here to a captured variable would not reach the parent.
  const auto run_seed = [&](std::uint64_t seed) {
    return report_seed(options, explore_seed(scenario, image, seed, options.fault_rate, options.trace), seed, image);
  };
  // Reports are stored only for the JSON file; without it they are printed and dropped, so a long
  // campaign does not pile them up in memory.
  const bool kept = options.json.has_value();
  // Installed before the first seed starts, so that a signal is noted for the stop check passed
  // below instead of ending the process at once.
  catch_interruptions();
  // A signal lets the seed in hand finish (with workers: every seed before the next one to report), then stops: the
  // count so far and the seeds not run are printed.
  const CampaignRun ran = run_seed_campaign(
      range, jobs, run_seed,
      [&](const SeedReport& seed) {
        result.totals.add(seed);
        std::fputs(seed.output.c_str(), stdout);
        // A passing seed without a trace survives only in the totals; the stored ones keep their
        // text, which merge_command prints again.
        if (kept && (!seed.output.empty() || !seed.violations.empty())) result.reported.push_back(seed);
      },
      [] { return interruption() != 0; });
  // An incomplete campaign ends here without a summary or a JSON file. One stopped by a signal
  // takes the path below.
  if (!ran.complete) return kExitFailure;
  // With --shard these are the ends of the slice and not of the whole range, so the counts and the
  // summary speak of the seeds this process was given.
  const std::uint64_t first = range.slice_first(), last = range.slice_last();
  if (ran.stopped_after) {
    std::fputs(fmt::format("interrupted by {} after seed {}: {} of {} seeds run; not run: seeds {}..{}\n",
                           signal_name(interruption()), *ran.stopped_after, result.totals.runs, last - first + 1,
                           *ran.stopped_after + 1, last)
                   .c_str(),
               stdout);
  }
  std::fputs(campaign_summary(result, first, last).c_str(), stdout);
  // An interrupted shard's result would merge as a whole one: it is not written.
  if (ran.stopped_after) {
    if (options.json) {
      std::fputs(
          fmt::format("{} not written: the result of an interrupted run would merge as a whole one\n", *options.json)
              .c_str(),
          stdout);
    }
    // The signal decides the exit code, even when seeds that did run had violations.
    return interrupted_exit_code(interruption());
  }
  // A result that could not be written outranks the verdict: the command returns kExitUsage even
  // if each seed passed.
  if (options.json && !write_json(*options.json, result)) return kExitUsage;
  return result.totals.failing_runs == 0 ? 0 : kExitFailure;
}

}  // namespace

// Accepts "A" as the range A..A, or "A..B" with A <= B. On false, first and last may already have
// been overwritten, so the caller must not use them.
bool parse_seeds(const std::string& text, std::uint64_t& first, std::uint64_t& last) {
  auto number = [](std::string_view part, std::uint64_t& value) {
    if (part.empty()) return false;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The number has to fill its part: signs, spaces and trailing characters fail, and so does a
    // value past 64 bits.
    return error == std::errc{} && end == part.data() + part.size();
  };
  const std::size_t dots = text.find("..");
  if (dots == std::string::npos) {
    if (!number(text, first)) return false;
    last = first;
    return true;
  }
  // For "1..500" the dots are at index 1, so the parts are "1" and, from index 3, "500". The
  // comparison comes last because it needs both numbers parsed.
  return number(std::string_view(text).substr(0, dots), first) &&
         number(std::string_view(text).substr(dots + 2), last) && first <= last;
}

int merge_command(const std::vector<std::string>& files, const std::optional<std::string>& json) {
  std::vector<CampaignResult> shards;
  // Each file is loaded before anything is printed, so one bad shard ends the command without a
  // partial report.
  for (const std::string& file : files) {
    CampaignLoad loaded = load_campaign(file);
    if (!loaded.result) {
      std::fprintf(stderr, "vy3310sim: %s\n", loaded.error.c_str());
      return kExitUsage;
    }
    shards.push_back(std::move(*loaded.result));
  }
  CampaignLoad merged = merge_campaigns(std::move(shards));
  if (!merged.result) {
    std::fprintf(stderr, "vy3310sim: %s\n", merged.error.c_str());
    return kExitUsage;
  }
  const CampaignResult& result = *merged.result;
  // The stored text of the shards comes first and the summary of the whole range after it, in the
  // order explore_seeds prints them.
  for (const SeedReport& seed : result.reported) std::fputs(seed.output.c_str(), stdout);
  std::fputs(campaign_summary(result, result.range.first, result.range.last).c_str(), stdout);
  if (json && !write_json(*json, result)) return kExitUsage;
  return result.totals.failing_runs == 0 ? 0 : kExitFailure;
}

int explore_command(const ExploreCommandOptions& options, const Scenario& scenario,
                    const std::filesystem::path& image) {
  // --switches wins when --preemptions is given too, and the seeded mode is the fallback. The
  // helpers rely on this choice when they dereference their option.
  if (options.switches) return replay_schedule(options, scenario, image);
  if (options.preemptions) return explore_schedules(options, scenario, image);
  return explore_seeds(options, scenario, image);
}

Command add_explore_command(CLI::App& app) {
  // The parser keeps references to these fields and fills them during parsing, after this function
  // has returned. The pointer copied into the returned function keeps them alive, so the Command
  // has to be held until parsing is over.
  auto options = std::make_shared<ExploreCommandOptions>();
  CLI::App* command = app.add_subcommand(
      "explore",
      "Run many seeded variations of a scenario's board (or every schedule of its script) and check invariants");
  command->add_option("--scenario", options->scenario, "Scenario file (TOML): its board and faults")
      ->required()
      ->check(CLI::ExistingFile);
  // The default shown in the help is the field's initial value, so changing it in
  // ExploreCommandOptions changes both.
  command->add_option("--seeds", options->seeds, "Seeds to run, A..B or A")->capture_default_str();
  command
      ->add_option("--fault-rate", options->fault_rate,
                   "Chance that each fallible platform call fails, with bursts of bus faults (0: no faults)")
      ->check(finite_range(0.0, 1.0))
      ->capture_default_str();
  command
      ->add_option("--preemptions", options->preemptions,
                   "Bounded mode: every schedule of the scenario's own script with at most N forced switches")
      ->check(CLI::Range(0u, 4u));
  command->add_option("--switches", options->switches,
                      "Bounded mode: replay one schedule, the choice points where it switches (e.g. 4,7)");
  command->add_option("--limit", options->limit, "Bounded mode: stop after this many schedules")->capture_default_str();
  command->add_flag("--trace", options->trace, "Print each run in full (steps, faults, messages)");
  command->add_option("--jobs", options->jobs,
                      "Worker processes, seeded or bounded mode (default: one per processor; the output is the same)");
  command->add_option("--shard", options->shard,
                      "Seeded mode: run only the K-th of N even slices of the seeds, K/N (e.g. 2/8)");
  command->add_option("--json", options->json, "Seeded mode: also write the result as JSON to FILE (for `merge`)");
  command->footer(
      "Seeded mode: each seed makes its own random but legal sequence of class-extension calls (power, start at\n"
      "one of seven intervals, stop, teardown and bring-up again) with its own delays, many of them onto or just\n"
      "after a grid point; its own choices of the scheduler among runnable threads; and, at a fault rate, its own\n"
      "platform failures and bursts of bus faults (NAKs, stalls). Then, with faults stopped, a fresh start must\n"
      "deliver within one period. What it keeps from the scenario: the board (chip, bus, firmware, resources) and\n"
      "its fault rules, and whether the script expects the bring-up refused (then the refusal is judged); the rest\n"
      "of the script is not played (bounded mode plays it), so scenarios on the same board give the same\n"
      "campaign. A higher fault rate is not a harder campaign: failed bring-ups, power calls and readings end\n"
      "acquisitions early, so fewer readings and grid points are judged per run (docs/reliability.md).\n"
      "\n"
      "Examples:\n"
      "  vy3310sim explore --scenario scenarios/default_run.toml --seeds 1..500 --fault-rate 0.06\n"
      "  vy3310sim explore --scenario scenarios/default_run.toml --seeds 1..100000 --jobs 8 --shard 3/4 --json c.json\n"
      "  vy3310sim explore --scenario scenarios/races/power_down_at_grid.toml --preemptions 2 --jobs 4");
  return {command, [options](const std::filesystem::path& image) {
            std::optional<Scenario> scenario = load_scenario_or_say(options->scenario);
            if (!scenario) return kExitUsage;
            // Checked before any seed runs: a --json path that names an input is refused up front,
            // not after a long campaign.
            if (std::string error = check_explore_files(*scenario, options->json); !error.empty()) {
              std::fprintf(stderr, "vy3310sim: %s\n", error.c_str());
              return kExitUsage;
            }
            return explore_command(*options, *scenario, image);
          }};
}

Command add_merge_command(CLI::App& app) {
  struct MergeOptions {
    std::vector<std::string> files;
    std::optional<std::string> json;
  };
  // Shared for the same reason as in add_explore_command: parsing writes to it after this function
  // has returned.
  auto options = std::make_shared<MergeOptions>();
  CLI::App* command = app.add_subcommand(
      "merge", "Add up the JSON results of a seeded campaign's shards into the report of the whole range");
  command->add_option("files", options->files, "Results of explore --shard K/N --json FILE, one per shard")
      ->required()
      ->check(CLI::ExistingFile);
  command->add_option("--json", options->json, "Also write the merged result as JSON to FILE");
  command->footer(
      "Example:\n"
      "  vy3310sim explore --scenario scenarios/default_run.toml --seeds 1..1000 --shard 1/2 --json a.json\n"
      "  vy3310sim explore --scenario scenarios/default_run.toml --seeds 1..1000 --shard 2/2 --json b.json\n"
      "  vy3310sim merge a.json b.json");
  // The image goes unused, because merging only adds up stored results and runs no driver.
  return {command, [options](const std::filesystem::path&) {
            // The shards are compared with the --json path before they are read, so the merged
            // result cannot replace one of its own inputs.
            if (std::string error = check_merge_files(options->files, options->json); !error.empty()) {
              std::fprintf(stderr, "vy3310sim: %s\n", error.c_str());
              return kExitUsage;
            }
            return merge_command(options->files, options->json);
          }};
}

}  // namespace tools
