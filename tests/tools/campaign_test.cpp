// Seeded campaigns: worker processes that print exactly what one process prints, shards that tile the seed range,
// and shard results that merge into the report of the whole range; bad shards, jobs and result files are refused.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "sim/host/process.h"
#include "tests/support/driver_image.h"
#include "tests/support/tool_process.h"
#include "tools/judging/seed_campaign.h"

namespace {

namespace fs = std::filesystem;

using testsupport::kDefaultRun;
using testsupport::mutant;
using testsupport::read_file;
using testsupport::vy3310sim;

// A scratch directory of the test's own, and of this process's (the suite runs on two driver images at once).
struct Scratch {
  // The name comes from the running test, so a Scratch has to be built inside a test body: outside
  // one, current_test_info() is null.
  fs::path dir = fs::temp_directory_path() /
                 ("vy3310-campaign-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                  "-" + std::to_string(getpid()));
  // Clears what an earlier process with the same id may have left behind, so no stale result file
  // can pass for one this test wrote.
  Scratch() {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Scratch() { fs::remove_all(dir); }
  std::string operator/(const std::string& name) const { return (dir / name).string(); }
};

TEST(SeedRange, SlicesTileTheRangeInOrderAndDifferByAtMostOneSeed) {
  struct Case {
    std::uint64_t first, last;
    unsigned shards;
  };
  // The cases cover one shard, a range of one seed, as many shards as seeds (0..6 in 7, one seed
  // each) and an uneven split: 1..100 in 3 must give sizes of 33 or 34. The last case sits at the
  // top of the 64-bit range but ends one short of its maximum, so that last + 1 below still fits.
  for (const Case& range : {Case{1, 100, 1}, Case{1, 100, 3}, Case{5, 5, 1}, Case{0, 6, 7}, Case{10, 1009, 16},
                            Case{1, 2, 2}, Case{18446744073709551000ull, 18446744073709551614ull, 9}}) {
    // The extremes start reversed, so the first slice sets both. next is the seed the coming slice
    // must start at, which rules out gaps and overlaps alike.
    std::uint64_t next = range.first, smallest = ~0ull, largest = 0;
    for (unsigned shard = 1; shard <= range.shards; ++shard) {
      tools::SeedRange slice{range.first, range.last, shard, range.shards};
      ASSERT_EQ(slice.slice_first(), next) << range.first << ".." << range.last << " shard " << shard;
      // No slice may be empty. This also keeps the unsigned sizes below from wrapping round.
      ASSERT_LE(slice.slice_first(), slice.slice_last());
      smallest = std::min(smallest, slice.slice_last() - slice.slice_first() + 1);
      largest = std::max(largest, slice.slice_last() - slice.slice_first() + 1);
      next = slice.slice_last() + 1;
    }
    // Together with the chain of starts above, this shows that the slices end exactly where the
    // range does.
    EXPECT_EQ(next - 1, range.last);
    EXPECT_LE(largest - smallest, 1u);
  }
}

TEST(SeedRange, ShardTextIsKOfN) {
  unsigned shard = 0, shards = 0;
  EXPECT_TRUE(tools::parse_shard("2/8", shard, shards));
  EXPECT_EQ(shard, 2u);
  EXPECT_EQ(shards, 8u);
  // Shards count from 1 up to the shard count, so 0/3 and 4/3 are refused although they are well
  // formed. The others lack a part, are not plain numbers or carry text after the number.
  for (const char* bad : {"0/3", "4/3", "3", "/3", "2/", "a/b", "1/3x", "-1/3"}) {
    EXPECT_FALSE(tools::parse_shard(bad, shard, shards)) << bad;
  }
}

// A driver that delivers after a stop fails some seeds, so the report has lines between the summary's.
TEST(CampaignCommand, WorkerProcessesPrintExactlyWhatOneProcessPrints) {
  const std::vector<std::string> failing = {"explore", "--scenario",   kDefaultRun, "--seeds",
                                            "1..40",   "--fault-rate", "0"};
  // The single-job run is the reference that the runs with more workers are compared against, byte
  // for byte.
  auto one = vy3310sim(mutant("ignores_stop"), [&] {
    auto arguments = failing;
    arguments.insert(arguments.end(), {"--jobs", "1"});
    return arguments;
  }());
  ASSERT_TRUE(one.ran()) << one.failure;
  EXPECT_EQ(one.exit_code, 1) << one.out;
  // Without a failing seed in the output, the comparison below would cover little more than the
  // summary.
  ASSERT_NE(one.out.find("replay: "), std::string::npos) << one.out;
  for (const char* jobs : {"3", "16"}) {
    auto arguments = failing;
    arguments.insert(arguments.end(), {"--jobs", jobs});
    auto many = vy3310sim(mutant("ignores_stop"), arguments);
    EXPECT_EQ(many.exit_code, 1) << jobs;
    EXPECT_EQ(many.out, one.out) << jobs << " jobs";
  }
  // Every seed's trace, in seed order, from any number of workers.
  auto traced_one = vy3310sim(testsupport::driver_image(),
                              {"explore", "--scenario", kDefaultRun, "--seeds", "3..8", "--trace", "--jobs", "1"});
  auto traced_many = vy3310sim(testsupport::driver_image(),
                               {"explore", "--scenario", kDefaultRun, "--seeds", "3..8", "--trace", "--jobs", "4"});
  EXPECT_EQ(traced_one.exit_code, 0) << traced_one.out;
  EXPECT_LT(traced_one.out.find("seed 3\n"), traced_one.out.find("seed 4\n"));
  EXPECT_EQ(traced_many.out, traced_one.out);
}

// The worker pool itself, with seeds that stand for runs: each report names the process that ran the seed.
struct PoolRun {
  std::vector<tools::SeedReport> reported;
  tools::CampaignRun ran;
  std::string errors;
};

// Runs seeds 1 to the given last one as a single shard and gathers what came back. before_report
// runs in the worker, ahead of the seed's report, so blocking or dying there withholds that
// report. The reporting callback fills the pool in the calling process.
PoolRun run_pool(
    std::uint64_t seeds, unsigned jobs, const std::function<void(std::uint64_t)>& before_report,
    std::function<bool()> stop = [] { return false; }) {
  PoolRun pool;
  // The pool's messages go to stderr. gtest allows one such capture at a time, so it has to be
  // ended before the function returns.
  testing::internal::CaptureStderr();
  pool.ran = tools::run_seed_campaign(
      tools::SeedRange{1, seeds, 1, 1}, jobs,
      [&](std::uint64_t seed) {
        before_report(seed);
        tools::SeedReport report;
        report.seed = seed;
        // The step count is borrowed to carry the worker's process id back, as it travels with the
        // report.
        report.steps = static_cast<std::uint64_t>(::getpid());
        report.output = "seed " + std::to_string(seed) + "\n";
        return report;
      },
      [&](const tools::SeedReport& report) { pool.reported.push_back(report); }, stop);
  pool.errors = testing::internal::GetCapturedStderr();
  return pool;
}

std::vector<std::uint64_t> seeds_of(const PoolRun& pool) {
  std::vector<std::uint64_t> seeds;
  for (const auto& report : pool.reported) seeds.push_back(report.seed);
  return seeds;
}

std::vector<std::uint64_t> one_to(std::uint64_t last) {
  std::vector<std::uint64_t> seeds(last);
  for (std::uint64_t index = 0; index < last; ++index) seeds[index] = index + 1;
  return seeds;
}

// A worker held up on one seed does not hold the campaign up: the others take every seed it has not claimed. Seed 1
// waits (in whichever worker runs it) until the last seed has run, which only another worker can do.
TEST(SeedCampaignWorkers, AWorkerHeldUpOnASeedLeavesTheOtherSeedsToTheOthers) {
  // The pipe is opened before the pool starts, so that the workers inherit both ends and one can
  // wake another through it.
  int held[2];
  ASSERT_EQ(::pipe(held), 0);
  constexpr std::uint64_t kSeeds = 40;
  const PoolRun pool = run_pool(kSeeds, 2, [&](std::uint64_t seed) {
    // The last seed releases seed 1. The byte stays in the pipe, so it does not matter whether
    // seed 1 is already waiting.
    if (seed == kSeeds) {
      ASSERT_EQ(::write(held[1], "x", 1), 1);
    } else if (seed == 1) {
      pollfd wait_for_last{held[0], POLLIN, 0};
      ::poll(&wait_for_last, 1, 60'000);  // the bound only ends a campaign that would never end
      char byte = 0;
      ASSERT_EQ(::read(held[0], &byte, 1), 1);
    }
  });
  ::close(held[0]);
  ::close(held[1]);
  EXPECT_TRUE(pool.ran.complete) << pool.errors;
  // An assertion that ends the test, since front() and back() below need a report to look at. Seed
  // 1 finishes last but must still be reported first.
  ASSERT_EQ(seeds_of(pool), one_to(kSeeds));
  const std::uint64_t held_worker = pool.reported.front().steps;
  // Shows that the seed ran in a process other than the test's own.
  EXPECT_NE(held_worker, static_cast<std::uint64_t>(::getpid()));
  const auto by_held = std::count_if(pool.reported.begin(), pool.reported.end(),
                                     [&](const tools::SeedReport& report) { return report.steps == held_worker; });
  // Seed 40 has run before seed 1 is let go, so nothing is left for the held worker to take: its
  // id stands on one report and the other 39 carry other ids.
  EXPECT_EQ(by_held, 1) << "the held worker ran more than its seed";
  EXPECT_EQ(pool.reported.back().output, "seed 40\n");
}

// A seed that kills its worker ends the campaign there: every earlier seed is reported, in order, from whichever
// worker ran it, and the message names the seed and how the worker ended.
TEST(SeedCampaignWorkers, ASeedThatKillsItsWorkerIsNamedAfterEveryEarlierSeedIsReported) {
  for (unsigned jobs : {2u, 5u}) {
    SCOPED_TRACE(std::to_string(jobs) + " jobs");
    const PoolRun pool = run_pool(60, jobs, [](std::uint64_t seed) {
      // SIGKILL cannot be caught, so the worker has no chance to report the seed or clean up.
      if (seed == 23) std::raise(SIGKILL);
    });
    EXPECT_FALSE(pool.ran.complete);
    // Other workers may have finished seeds beyond 23 by then, but none of those is reported.
    EXPECT_EQ(seeds_of(pool), one_to(22));
    EXPECT_NE(pool.errors.find("the worker running seed 23 was killed by signal 9"), std::string::npos) << pool.errors;
  }
}

// A stop after a seed ends the campaign right there, whatever the workers have run ahead.
TEST(SeedCampaignWorkers, AStopEndsTheCampaignAfterTheSeedItFollows) {
  std::size_t reports = 0;
  // The counter works because stop is asked in the calling process, once for each reported seed.
  // In a worker, the increments would be lost to the others.
  const PoolRun pool = run_pool(
      200, 4, [](std::uint64_t) {}, [&reports] { return ++reports == 17; });
  // A requested stop counts as a complete campaign, unlike a worker that died.
  EXPECT_TRUE(pool.ran.complete);
  ASSERT_TRUE(pool.ran.stopped_after.has_value());
  EXPECT_EQ(*pool.ran.stopped_after, 17u);
  EXPECT_EQ(seeds_of(pool), one_to(17));
}

TEST(CampaignCommand, ShardResultsMergeIntoTheReportOfTheWholeRange) {
  Scratch scratch;
  const std::vector<std::string> campaign = {"explore",      "--scenario", kDefaultRun, "--seeds", "1..40",
                                             "--fault-rate", "0",          "--jobs",    "2"};
  // The whole run and its shards share one set of arguments and differ only in what is appended
  // here.
  auto with = [&](std::vector<std::string> extra) {
    auto arguments = campaign;
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return vy3310sim(mutant("ignores_stop"), arguments);
  };
  auto whole = with({"--json", scratch / "whole.json"});
  ASSERT_EQ(whole.exit_code, 1) << whole.out << whole.err;
  std::string shard_outputs;
  for (const char* shard : {"1/3", "2/3", "3/3"}) {
    auto part = with({"--shard", shard, "--json", scratch / (std::string("shard") + shard[0] + ".json")});
    // A shard's exit code depends on its own slice: 1 if a seed in it fails, 0 if none does.
    EXPECT_TRUE(part.exit_code == 0 || part.exit_code == 1) << part.err;
    shard_outputs += part.out;
  }
  // Each shard reports its own slice: 14, 13 and 13 seeds.
  EXPECT_NE(shard_outputs.find("seeds 1..14, fault rate 0: 14 runs"), std::string::npos) << shard_outputs;
  EXPECT_NE(shard_outputs.find("seeds 15..27, fault rate 0: 13 runs"), std::string::npos) << shard_outputs;
  EXPECT_NE(shard_outputs.find("seeds 28..40, fault rate 0: 13 runs"), std::string::npos) << shard_outputs;
  // The shard files are given out of order (3, 1, 2), so the merge has to put them in seed order
  // itself.
  auto merged = vy3310sim(mutant("ignores_stop"), {"merge", scratch / "shard3.json", scratch / "shard1.json",
                                                   scratch / "shard2.json", "--json", scratch / "merged.json"});
  EXPECT_EQ(merged.exit_code, 1) << merged.err;
  EXPECT_EQ(merged.out, whole.out);
  // The merged result file must match the whole run's byte for byte, not only its printed report.
  EXPECT_EQ(read_file(scratch / "merged.json"), read_file(scratch / "whole.json"));

  // Reading the file back shows that the failures survive as data, with their violations, and not
  // only as printed text.
  tools::CampaignLoad loaded = tools::load_campaign(scratch / "whole.json");
  ASSERT_TRUE(loaded.result) << loaded.error;
  EXPECT_EQ(loaded.result->totals.runs, 40u);
  EXPECT_GT(loaded.result->totals.failing_runs, 0u);
  ASSERT_FALSE(loaded.result->reported.empty());
  EXPECT_NE(loaded.result->reported.front().violations.front().invariant.find("while not started"), std::string::npos)
      << loaded.result->reported.front().output;
}

TEST(CampaignCommand, MergeRefusesShardsThatDoNotMakeOneCampaign) {
  Scratch scratch;
  auto shard = [&](const std::string& k, const std::string& rate) {
    // The rate is part of the file name, or the 0.5 run of shard 3 would overwrite the one at rate
    // 0.
    const std::string file = scratch / ("shard" + k + "-" + rate + ".json");
    auto result = vy3310sim(testsupport::driver_image(), {"explore", "--scenario", kDefaultRun, "--seeds", "1..6",
                                                          "--fault-rate", rate, "--shard", k + "/3", "--json", file});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return file;
  };
  const std::string one = shard("1", "0"), two = shard("2", "0"), three = shard("3", "0"), other = shard("3", "0.5");
  // Each temporary stream closes at the end of its statement, so the file is fully written before
  // a merge reads it.
  std::ofstream(scratch / "garbage.json") << "{ not json";
  std::ofstream(scratch / "other.json") << "{\"format\": \"something else\"}";
  std::string cut = read_file(three);
  std::ofstream(scratch / "cut.json") << cut.substr(0, cut.size() / 2);
  struct Case {
    std::vector<std::string> files;
    const char* says;
  };
  // Six seeds in three shards make slices of two, which is where 5..6 and 3..4 in the messages
  // come from.
  for (const Case& bad :
       {Case{{one, two}, "shard 3/3 (seeds 5..6) is missing"},
        Case{{one, two, two, three}, "shard 2/3 (seeds 3..4) is given twice"},
        Case{{one, two, other}, "is not of the same campaign"},
        Case{{one, two, scratch / "garbage.json"}, "garbage.json"}, Case{{one, two, scratch / "cut.json"}, "cut.json"},
        Case{{one, scratch / "other.json"}, "not an explore result"}}) {
    std::vector<std::string> arguments = {"merge"};
    arguments.insert(arguments.end(), bad.files.begin(), bad.files.end());
    auto result = vy3310sim(testsupport::driver_image(), arguments);
    // A refusal exits with 2, which keeps it apart from the 1 of a campaign with failing seeds.
    EXPECT_EQ(result.exit_code, 2) << bad.says;
    EXPECT_NE(result.err.find(bad.says), std::string::npos) << result.err;
    // A refused merge prints nothing on stdout, so no partial report can be taken for a whole one.
    EXPECT_EQ(result.out, "") << bad.says;
  }
  // The same three files merge when given once each, so the refusals above come from the
  // combination and not from the files.
  auto good = vy3310sim(testsupport::driver_image(), {"merge", one, two, three});
  EXPECT_EQ(good.exit_code, 0) << good.err;
  EXPECT_NE(good.out.find("seeds 1..6, fault rate 0: 6 runs"), std::string::npos) << good.out;
}

TEST(CampaignCommand, RefusesBadShardsAndJobs) {
  struct Case {
    std::vector<std::string> extra;
    const char* says;
  };
  // 1/11 is a valid shard text, but ten seeds cannot fill eleven shards, so it is refused only
  // once the range is known.
  for (const Case& bad :
       {Case{{"--shard", "0/3"}, "--shard"}, Case{{"--shard", "4/3"}, "--shard"}, Case{{"--shard", "three"}, "--shard"},
        Case{{"--shard", "1/11"}, "leave some empty"}, Case{{"--jobs", "0"}, "--jobs"}}) {
    std::vector<std::string> arguments = {"explore", "--scenario", kDefaultRun, "--seeds", "1..10"};
    arguments.insert(arguments.end(), bad.extra.begin(), bad.extra.end());
    auto result = vy3310sim(testsupport::driver_image(), arguments);
    EXPECT_EQ(result.exit_code, 2) << bad.says;
    EXPECT_NE(result.err.find(bad.says), std::string::npos) << result.err;
  }
}

}  // namespace
