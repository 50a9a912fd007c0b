/*
 * Turns the options of one explore command into runs, prints the results to stdout and gives back
 * the process exit code. explore_command picks one of three modes, and each calls into the
 * exploration code, then prints violations and a closing count or verdict. The bounded and seeded
 * modes also print, for each failing run, a command line that the same options parse back, so the
 * text written here and the parsing here must stay in step. Malformed option text goes to stderr
 * with kExitUsage before anything runs; violations give kExitFailure.
 */
#include "tools/explore_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "tools/exit_code.h"
#include "tools/exploration.h"
#include "tools/interruption.h"

namespace tools {
namespace {

// What a replay line starts with: the driver image the failure was found with, so the line replays it exactly
// (quoted for a shell when the path needs it).
std::string replay_prefix(const std::filesystem::path& image) {
  // The path is made absolute so that the printed line also works from another directory.
  const std::string path = std::filesystem::absolute(image).string();
  if (path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._+-=") ==
      std::string::npos) {
    return fmt::format("VY3310_IMAGE={} vy3310sim", path);
  }
  std::string quoted;
  for (char c : path) {
    // Nothing can be escaped inside single quotes, so a quote in the path closes the string, adds
    // an escaped quote and opens it again: a'b is printed as 'a'\''b'.
    if (c == '\'') {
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
  // For "4,7" the first pass takes "4" and leaves "7", the second takes "7" and leaves nothing. An
  // empty string skips the loop and asks for the schedule with no forced switch.
  std::vector<std::uint64_t> points;
  std::string_view rest = *options.switches;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::uint64_t point = 0;
    const std::string_view part = rest.substr(0, comma);
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), point);
    // Both tests are needed: the error code catches an empty part or a number too large for 64
    // bits, the end pointer catches trailing characters as in "4x".
    if (error != std::errc{} || end != part.data() + part.size()) {
      std::fprintf(stderr, "vy3310sim: --switches takes choice points like 4,7, not \"%s\"\n",
                   options.switches->c_str());
      return kExitUsage;
    }
    points.push_back(point);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  // The order typed does not matter: "7,4" requests the same schedule as "4,7".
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
  // preemptions must hold a value here; explore_command tests it before the call.
  BoundedSummary summary = explore_bounded(scenario, image, *options.preemptions, options.limit);
  for (const auto& run : summary.failures) {
    std::string switches;
    for (auto point : run.switches) switches += fmt::format("{}{}", switches.empty() ? "" : ",", point);
    // A failure without any forced switch has an empty list, printed as "" so that the shell still
    // passes an argument to --switches.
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
  return summary.failures.empty() ? 0 : kExitFailure;
}

// One seeded run for each seed of options.seeds.
int explore_seeds(const ExploreCommandOptions& options, const Scenario& scenario, const std::filesystem::path& image) {
  std::uint64_t first = 0, last = 0;
  if (!parse_seeds(options.seeds, first, last)) {
    std::fprintf(stderr, "vy3310sim: --seeds takes A..B or A (A <= B), not \"%s\"\n", options.seeds.c_str());
    return kExitUsage;
  }
  std::size_t runs = 0, failing = 0, violations = 0, steps = 0, samples = 0, bursts = 0, live = 0;
  std::uint64_t faults = 0;
  std::optional<std::uint64_t> stopped_after;
  catch_interruptions();
  // The loop has no condition because the end test sits in the body: with last at the largest
  // 64-bit value, ++seed would wrap to 0 and a test of seed <= last would never fail.
  for (std::uint64_t seed = first;; ++seed) {
    ExploreRun run = explore_seed(scenario, image, seed, options.fault_rate, options.trace);
    ++runs;
    steps += run.steps;
    samples += run.samples;
    faults += run.platform_faults;
    bursts += run.bus_bursts;
    live += run.liveness_checked ? 1 : 0;
    // With tracing on, passing seeds are printed too, ahead of any violations of the same seed.
    if (options.trace) std::fputs(fmt::format("seed {}\n{}", seed, run.trace).c_str(), stdout);
    if (!run.violations.empty()) {
      ++failing;
      violations += run.violations.size();
      // The replay narrows the range to this one seed and repeats the fault rate, since both are
      // inputs of the run.
      std::fputs(fmt::format("seed {}: {} violations\n{}    replay: {} explore --scenario {} --seeds {}..{} "
                             "--fault-rate {} --trace\n",
                             seed, run.violations.size(), render_violations(run), replay_prefix(image),
                             options.scenario, seed, seed, options.fault_rate)
                     .c_str(),
                 stdout);
    }
    // Tested before the signal, so a signal during the last seed does not count as a stop: nothing
    // is left to run, and the exit code follows the violations. It also keeps stopped_after below
    // last, so the "not run" range below is never empty.
    if (seed == last) break;
    // A signal lets the seed in hand finish, then stops: the count so far and the seeds not run are printed.
    if (interruption() != 0) {
      stopped_after = seed;
      break;
    }
  }
  if (stopped_after) {
    // With seeds 1..10 stopped after 4, this reads "4 of 10 seeds run; not run: seeds 5..10".
    std::fputs(
        fmt::format("interrupted by {} after seed {}: {} of {} seeds run; not run: seeds {}..{}\n",
                    signal_name(interruption()), *stopped_after, runs, last - first + 1, *stopped_after + 1, last)
            .c_str(),
        stdout);
  }
  std::fputs(fmt::format("{}: seeds {}..{}, fault rate {}: {} runs, {} class-extension calls, {} samples, {} platform "
                         "faults and {} bus fault bursts injected, liveness checked on {} seeds; {} violations in {} "
                         "runs\n",
                         options.scenario, first, last, options.fault_rate, runs, steps, samples, faults, bursts, live,
                         violations, failing)
                 .c_str(),
             stdout);
  // An interruption decides the exit code even when some seeds failed; those failures are still in
  // the printed counts.
  if (stopped_after) return interrupted_exit_code(interruption());
  return failing == 0 ? 0 : kExitFailure;
}

}  // namespace

// Accepts "A" as the range A..A, or "A..B" with A <= B. On false, first and last may already have
// been overwritten, so callers must not use them.
bool parse_seeds(const std::string& text, std::uint64_t& first, std::uint64_t& last) {
  // The whole part must be decimal digits: signs, spaces and values beyond 64 bits are refused.
  auto number = [](std::string_view part, std::uint64_t& value) {
    if (part.empty()) return false;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    return error == std::errc{} && end == part.data() + part.size();
  };
  const std::size_t dots = text.find("..");
  if (dots == std::string::npos) {
    if (!number(text, first)) return false;
    last = first;
    return true;
  }
  // For "3..5" dots is 1, giving "3" and, from position 3, "5". A third dot would stay in the
  // second part and be refused.
  return number(std::string_view(text).substr(0, dots), first) &&
         number(std::string_view(text).substr(dots + 2), last) && first <= last;
}

int explore_command(const ExploreCommandOptions& options, const Scenario& scenario,
                    const std::filesystem::path& image) {
  // The order sets the precedence: switches wins over preemptions, and seeds are used only when
  // neither is given.
  if (options.switches) return replay_schedule(options, scenario, image);
  if (options.preemptions) return explore_schedules(options, scenario, image);
  return explore_seeds(options, scenario, image);
}

}  // namespace tools
