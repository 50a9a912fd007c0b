// The explorer and the fault sweep: the real driver keeps every invariant over many seeds, schedules and failed
// calls, a seed replays byte for byte, and each deliberately broken driver image (tests/mutants) is caught by the
// invariant its planted bug breaks.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "sim/host/process.h"
#include "tests/support/driver_image.h"
#include "tests/support/tool_process.h"
#include "tools/files/scenario_file.h"
#include "tools/judging/exploration.h"
#include "tools/judging/fault_sweep.h"

namespace {

namespace fs = std::filesystem;

fs::path image() {
  return testsupport::driver_image();
}

using testsupport::mutant;

tools::Scenario scenario(const std::string& file) {
  tools::ScenarioLoad loaded = tools::load_scenario(fs::path(VY3310_SOURCE_DIR) / "scenarios" / file);
  EXPECT_TRUE(loaded.scenario) << loaded.error;
  return loaded.scenario.value_or(tools::Scenario{});
}

bool has(const tools::ExploreRun& run, const std::string& invariant) {
  return std::any_of(run.violations.begin(), run.violations.end(),
                     [&](const tools::Violation& v) { return v.invariant == invariant; });
}

TEST(Explore, TheDriverKeepsEveryInvariantOverManySeedsWithAndWithoutFaults) {
  const tools::Scenario board = scenario("default_run.toml");
  for (const double rate : {0.0, 0.06}) {
    std::size_t samples = 0, liveness = 0;
    std::uint64_t faults = 0;
    for (std::uint64_t seed = 1; seed <= 60; ++seed) {
      const tools::ExploreRun run = tools::explore_seed(board, image(), seed, rate, false);
      EXPECT_TRUE(run.violations.empty()) << "seed " << seed << " rate " << rate << "\n"
                                          << tools::render_violations(run);
      samples += run.samples;
      faults += run.platform_faults;
      liveness += run.liveness_checked ? 1 : 0;
    }
    // The runs did something: samples came, faults were injected when asked, liveness was judged on every seed.
    EXPECT_GT(samples, 200u);
    EXPECT_EQ(liveness, 60u);
    if (rate > 0) {
      EXPECT_GT(faults, 100u);
    } else {
      EXPECT_EQ(faults, 0u);
    }
  }
}

// Runs in which the driver keeps its contract exactly at the edges of the schedule: a power-up queued on the lock
// ahead of a start's wake-up (the grid is anchored at the wake-up, not at the first reading), a reading failed
// without a bus transfer just before a start's first reading, and a start on the tick of a grid time-out whose
// woken worker passes its power test as a power-down queues (the one reading that race permits).
struct KeptContract {
  const char* name;
  std::uint64_t seed;
  double fault_rate;
};

class ExploreKeepsTheContract : public ::testing::TestWithParam<KeptContract> {};

TEST_P(ExploreKeepsTheContract, WithNoViolation) {
  const KeptContract& run = GetParam();
  const tools::ExploreRun judged =
      tools::explore_seed(scenario("default_run.toml"), image(), run.seed, run.fault_rate, false);
  EXPECT_TRUE(judged.violations.empty()) << tools::render_violations(judged);
  EXPECT_GT(judged.readings, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ExploreKeepsTheContract,
                         ::testing::Values(KeptContract{"power_up_before_wake_7331", 7331, 0.06},
                                           KeptContract{"power_up_before_wake_17267", 17267, 0.06},
                                           KeptContract{"power_up_before_wake_18084", 18084, 0.06},
                                           KeptContract{"power_up_before_wake_25301", 25301, 0.0},
                                           KeptContract{"power_up_before_wake_48510", 48510, 0.0},
                                           KeptContract{"power_up_before_wake_91920", 91920, 0.0},
                                           KeptContract{"unseen_failure_before_start_12189", 12189, 0.06},
                                           KeptContract{"power_down_races_a_wake_18056", 18056, 0.06}),
                         [](const auto& info) { return std::string(info.param.name); });

// A scenario whose script expects the bring-up refused is judged on that: the refusal is no failed recovery, and
// a driver that accepted the board would be reported.
TEST(Explore, AScenarioThatExpectsBringUpRefusedIsJudgedOnTheRefusal) {
  const tools::Scenario refused = scenario("bring_up_wrong_identity.toml");
  for (const double rate : {0.0, 0.06}) {
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
      const tools::ExploreRun run = tools::explore_seed(refused, image(), seed, rate, false);
      EXPECT_TRUE(run.violations.empty()) << "seed " << seed << " rate " << rate << "\n"
                                          << tools::render_violations(run);
      EXPECT_EQ(run.samples, 0u);
    }
  }
  // The same expectation on a board the driver accepts: the bring-up was not refused.
  tools::Scenario accepted = scenario("default_run.toml");
  accepted.script = refused.script;
  const tools::ExploreRun run = tools::explore_seed(accepted, image(), 1, 0.0, false);
  EXPECT_TRUE(has(run, "refusal")) << tools::render_violations(run);
}

TEST(Explore, ASeedReplaysByteForByteAndSeedsDiffer) {
  const tools::Scenario board = scenario("default_run.toml");
  const tools::ExploreRun first = tools::explore_seed(board, image(), 42, 0.06, true);
  const tools::ExploreRun again = tools::explore_seed(board, image(), 42, 0.06, true);
  const tools::ExploreRun other = tools::explore_seed(board, image(), 43, 0.06, true);
  EXPECT_FALSE(first.trace.empty());
  EXPECT_EQ(first.trace, again.trace);
  EXPECT_NE(first.trace, other.trace);
}

struct PlantedBug {
  const char* mutant;
  double fault_rate;
  const char* invariant;
};

class ExploreFindsPlantedBug : public ::testing::TestWithParam<PlantedBug> {};

TEST_P(ExploreFindsPlantedBug, WithinAFewHundredSeeds) {
  const PlantedBug& bug = GetParam();
  const tools::Scenario board = scenario("default_run.toml");
  std::uint64_t found = 0;
  for (std::uint64_t seed = 1; seed <= 300 && found == 0; ++seed) {
    if (has(tools::explore_seed(board, mutant(bug.mutant), seed, bug.fault_rate, false), bug.invariant)) found = seed;
  }
  EXPECT_NE(found, 0u) << bug.mutant << ": no seed broke \"" << bug.invariant << "\"";
}

INSTANTIATE_TEST_SUITE_P(Mutants, ExploreFindsPlantedBug,
                         ::testing::Values(PlantedBug{"no_worker_lock", 0.0, "reading outside the lock"},
                                           PlantedBug{"ignores_stop", 0.0, "sample while not started"},
                                           PlantedBug{"drifting_grid", 0.0, "off the grid"},
                                           PlantedBug{"unturned", 0.0, "sample value"},
                                           PlantedBug{"ignores_power_down", 0.0, "reading while not started"},
                                           PlantedBug{"quits_after_failure", 0.06, "liveness"},
                                           PlantedBug{"leaks_failed_request", 0.06, "verifier"},
                                           PlantedBug{"unsaved_reading", 0.0, "verifier"}),
                         [](const auto& info) { return std::string(info.param.mutant); });

TEST(BoundedExploration, EveryScheduleOfTheRaceWindowsKeepsTheInvariants) {
  for (const char* file :
       {"races/power_down_at_grid.toml", "races/teardown_during_reading.toml", "races/both_events.toml"}) {
    const tools::BoundedSummary summary = tools::explore_bounded(scenario(file), image(), 2, 10000);
    EXPECT_TRUE(summary.complete) << file;
    EXPECT_GT(summary.baseline_choice_points, 3u) << file;
    // Bound 2 over n choice points runs at least 1 + n + n(n-1)/2 schedules (more: a switch adds choice points).
    const std::uint64_t n = summary.baseline_choice_points;
    EXPECT_GE(summary.schedules, 1 + n + n * (n - 1) / 2) << file;
    for (const auto& run : summary.failures) ADD_FAILURE() << file << "\n" << tools::render_violations(run);
  }
}

TEST(BoundedExploration, AForcedSwitchChangesTheRunAndFindsTheUnlockedWorker) {
  const tools::Scenario race = scenario("races/power_down_at_grid.toml");
  const tools::ExploreRun fifo = tools::explore_schedule(race, image(), {}, true);
  bool changed = false;
  for (std::uint64_t point = 0; point < fifo.choice_points && !changed; ++point) {
    changed = tools::explore_schedule(race, image(), {point}, true).trace != fifo.trace;
  }
  EXPECT_TRUE(changed) << "no single switch changed what the run did";

  const tools::BoundedSummary broken = tools::explore_bounded(race, mutant("no_worker_lock"), 1, 1000);
  ASSERT_FALSE(broken.failures.empty());
  EXPECT_TRUE(has(broken.failures.front(), "reading outside the lock"));
}

// A chip that starts measuring makes the bring-up pause between power-down and fuse access: that pause fails too,
// and the driver reports it.
TEST(FaultSweep, ReachesTheModeChangesSettlePauseOnAChipLeftMeasuring) {
  const tools::SweepReport report = tools::sweep_faults(scenario("left_measuring.toml"), image());
  ASSERT_TRUE(report.error.empty()) << report.error;
  EXPECT_EQ(report.failed(), 0u) << tools::render(report);
  const auto pause = std::find_if(report.cases.begin(), report.cases.end(), [](const tools::SweepCase& c) {
    return c.service == sim::Service::delay && c.site.find("ChangeMode") != std::string::npos;
  });
  ASSERT_NE(pause, report.cases.end()) << tools::render(report);
  EXPECT_FALSE(pause->absorbed);
  EXPECT_NE(pause->outcome.find("Vyl3310ChangeMode Error! KeDelayExecutionThread failed"), std::string::npos)
      << pause->outcome;
}

TEST(FaultSweep, EveryFallibleCallOfTheDefaultRunFailsCleanly) {
  const tools::SweepReport report = tools::sweep_faults(scenario("default_run.toml"), image());
  ASSERT_TRUE(report.error.empty()) << report.error;
  EXPECT_EQ(report.cases.size(), report.fallible_calls);
  EXPECT_EQ(report.failed(), 0u) << tools::render(report);
  // The run reaches every kind of fallible service the driver uses.
  for (const sim::Service service :
       {sim::Service::pool_allocate, sim::Service::request_create, sim::Service::io_target_create,
        sim::Service::io_target_open, sim::Service::wait_lock_create, sim::Service::thread_create,
        sim::Service::object_reference, sim::Service::bus_transfer, sim::Service::acpi_evaluate,
        sim::Service::sample_ready, sim::Service::device_create, sim::Service::wait}) {
    EXPECT_GT(report.sites_by_service[static_cast<std::size_t>(service)], 0u) << sim::service_name(service);
  }
  for (const auto& c : report.cases) {
    // Each failure shows, as a failed call or an error message, except the pauses the driver absorbs.
    EXPECT_TRUE(c.absorbed || c.outcome != "no failure visible") << c.site;
    if (c.absorbed) {
      EXPECT_EQ(c.service, sim::Service::delay);
    }
  }
}

TEST(FaultSweep, FindsARequestLeakedOnAFailurePath) {
  const tools::SweepReport report = tools::sweep_faults(scenario("default_run.toml"), mutant("leaks_failed_request"));
  ASSERT_GT(report.failed(), 0u);
  const std::string text = tools::render(report);
  EXPECT_NE(text.find("request.leak"), std::string::npos) << text;
}

using testsupport::kDefaultRun;
const std::string kPowerCycling = VY3310_SOURCE_DIR "/scenarios/power_cycling.toml";

using testsupport::vy3310sim;

TEST(ExploreCommand, AFailingSeedPrintsAReplayThatGivesTheSameRunAgain) {
  auto found = vy3310sim(mutant("ignores_stop"),
                         {"explore", "--scenario", kDefaultRun, "--seeds", "1..20", "--fault-rate", "0"});
  ASSERT_TRUE(found.ran()) << found.failure;
  EXPECT_EQ(found.exit_code, 1) << found.out;
  // The line names the driver image that failed: "replay: VY3310_IMAGE=PATH vy3310sim explore ...".
  const std::string prefix = "replay: VY3310_IMAGE=" + fs::absolute(mutant("ignores_stop")).string() + " vy3310sim ";
  const std::size_t at = found.out.find(prefix);
  ASSERT_NE(at, std::string::npos) << found.out;
  const std::string line = found.out.substr(at + prefix.size(), found.out.find('\n', at) - at - prefix.size());
  std::vector<std::string> replay;
  std::istringstream words(line);
  for (std::string word; words >> word;) replay.push_back(word);
  ASSERT_GE(replay.size(), 6u) << line;
  auto once = vy3310sim(mutant("ignores_stop"), replay);
  auto twice = vy3310sim(mutant("ignores_stop"), replay);
  EXPECT_EQ(once.exit_code, 1);
  EXPECT_NE(once.out.find("sample while not started"), std::string::npos) << once.out;
  EXPECT_NE(once.out.find("driver messages:"), std::string::npos) << once.out;
  EXPECT_EQ(once.out, twice.out);
}

// Bounded preemption's report is the same whatever the number of worker processes: the schedules, the summary,
// the failures in order with their replay lines, the exit code.
TEST(ExploreCommand, BoundedPreemptionReportsTheSameForAnyNumberOfJobs) {
  struct Case {
    fs::path driver;
    const char* scenario;
    const char* invariant;  // the one its schedules break; none: it passes
  };
  const Case cases[] = {
      {image(), "races/power_down_at_grid.toml", nullptr},
      {image(), "races/teardown_during_reading.toml", nullptr},
      {image(), "races/both_events.toml", nullptr},
      {mutant("no_worker_lock"), "races/power_down_at_grid.toml", "reading outside the lock"},
      // Some schedules fail and some do not: the failures' order is the enumeration's.
      {mutant("ignores_power_down"), "races/power_down_at_grid.toml", "reading while not started"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> command = {
        "explore", "--scenario", VY3310_SOURCE_DIR "/scenarios/" + std::string(c.scenario), "--preemptions", "2"};
    const auto alone = vy3310sim(c.driver, command);
    ASSERT_TRUE(alone.ran()) << alone.failure;
    EXPECT_EQ(alone.exit_code, c.invariant ? 1 : 0) << c.scenario << "\n" << alone.out << alone.err;
    EXPECT_NE(alone.out.find("all of them"), std::string::npos) << alone.out;
    if (c.invariant) {
      EXPECT_TRUE(alone.out.starts_with("schedule [")) << alone.out;
      EXPECT_NE(alone.out.find(c.invariant), std::string::npos) << alone.out;
    }
    for (const char* jobs : {"1", "2", "4"}) {
      std::vector<std::string> with_jobs = command;
      with_jobs.insert(with_jobs.end(), {"--jobs", jobs});
      const auto run = vy3310sim(c.driver, with_jobs);
      EXPECT_EQ(run.exit_code, alone.exit_code) << c.scenario << " --jobs " << jobs;
      EXPECT_EQ(run.out, alone.out) << c.scenario << " --jobs " << jobs;
      EXPECT_EQ(run.err, alone.err) << c.scenario << " --jobs " << jobs;
    }
  }
}

// The limit cuts the same schedules for any number of jobs.
TEST(ExploreCommand, BoundedPreemptionStopsAtTheLimitTheSameForAnyNumberOfJobs) {
  const std::vector<std::string> command = {
      "explore", "--scenario", VY3310_SOURCE_DIR "/scenarios/races/power_down_at_grid.toml", "--preemptions", "2",
      "--limit", "7"};
  const auto alone = vy3310sim(mutant("no_worker_lock"), command);
  EXPECT_NE(alone.out.find("7 schedules, stopped at the limit of 7"), std::string::npos) << alone.out;
  for (const char* jobs : {"2", "3"}) {
    std::vector<std::string> with_jobs = command;
    with_jobs.insert(with_jobs.end(), {"--jobs", jobs});
    const auto run = vy3310sim(mutant("no_worker_lock"), with_jobs);
    EXPECT_EQ(run.exit_code, alone.exit_code) << jobs;
    EXPECT_EQ(run.out, alone.out) << jobs;
  }
}

TEST(ExploreCommand, RefusesBadSeedRangesAndPassesACleanDriver) {
  for (const char* seeds : {"5..2", "x", "1..", "..3"}) {
    auto result = vy3310sim(image(), {"explore", "--scenario", kDefaultRun, "--seeds", seeds});
    EXPECT_EQ(result.exit_code, 2) << seeds;
    EXPECT_NE(result.err.find("--seeds"), std::string::npos) << result.err;
  }
  auto clean = vy3310sim(image(), {"explore", "--scenario", kDefaultRun, "--seeds", "1..20"});
  EXPECT_EQ(clean.exit_code, 0) << clean.out;
  EXPECT_NE(clean.out.find("seeds 1..20, fault rate 0.06: 20 runs"), std::string::npos) << clean.out;
  auto sweep = vy3310sim(image(), {"faults", kPowerCycling});
  EXPECT_EQ(sweep.exit_code, 0) << sweep.out;
  EXPECT_NE(sweep.out.find("0 with violations"), std::string::npos) << sweep.out;
}

}  // namespace
