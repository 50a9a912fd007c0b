// A campaign of seeded explore runs: the seeds of a range, or one shard of it, run in this process or spread over
// worker processes (the driver image has globals, so one simulation runs in a process at a time) and reported in
// seed order, so the report is the same for any number of workers; its result as JSON, and the results of a
// range's shards merged into the report the whole range gives.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/runs/violation.h"

namespace tools {

// What one seed adds to a report.
struct SeedReport {
  std::uint64_t seed = 0;
  std::uint64_t steps = 0;
  std::uint64_t samples = 0;
  std::uint64_t platform_faults = 0;
  std::uint64_t bus_bursts = 0;
  bool liveness_checked = false;
  std::vector<Violation> violations;
  std::string output;  // what the report prints for this seed: its trace, its violations and replay line
  // A schedule run in bounded mode (its index stands for the seed): the choice points it met, and whether it ran
  // away past one of its bounds.
  std::uint64_t choice_points = 0;
  bool stopped = false;
};

struct CampaignTotals {
  std::uint64_t runs = 0, steps = 0, samples = 0, platform_faults = 0, bus_bursts = 0, liveness_checked = 0,
                violations = 0, failing_runs = 0;
  void add(const SeedReport& seed);
  void add(const CampaignTotals& other);
};

// A campaign's seeds: the whole range and the slice of it that this run takes (shard 1 of 1: all of it).
struct SeedRange {
  std::uint64_t first = 1, last = 1;
  unsigned shard = 1, shards = 1;
  std::uint64_t slice_first() const;
  std::uint64_t slice_last() const;
};

// "K/N" with 1 <= K <= N; false otherwise.
bool parse_shard(const std::string& text, unsigned& shard, unsigned& shards);

struct CampaignResult {
  std::string scenario;  // as given on the command line
  double fault_rate = 0;
  bool trace = false;
  SeedRange range;
  CampaignTotals totals;
  std::vector<SeedReport> reported;  // seeds that failed or printed something, in seed order
};

// The machine's processors this process may run on.
unsigned available_processors();

struct CampaignRun {
  bool complete = true;                        // false: a worker ended before reporting a seed
  std::optional<std::uint64_t> stopped_after;  // `stop` said so after this seed (not the slice's last)
};

// Runs `run_seed` for every seed of the range's slice with `jobs` worker processes (1: in this process), calling
// `report` for each in seed order as soon as it and every earlier seed are done, then `stop`: true ends the
// campaign there (the workers are ended). Not complete, with a message on standard error, if a worker ended
// before reporting a seed (the seed's run crashed the process).
CampaignRun run_seed_campaign(const SeedRange& range, unsigned jobs,
                              const std::function<SeedReport(std::uint64_t)>& run_seed,
                              const std::function<void(const SeedReport&)>& report, const std::function<bool()>& stop);

// The report's last line: what the seeds from..to did.
std::string campaign_summary(const CampaignResult& result, std::uint64_t from, std::uint64_t to);

std::string campaign_json(const CampaignResult& result);
// One result read back; an error names the file and what is wrong.
struct CampaignLoad {
  std::optional<CampaignResult> result;
  std::string error;
};
CampaignLoad load_campaign(const std::string& path);

// The shards of one range, each once, merged into the whole range's result; an error says which shard is missing,
// doubled or from another campaign.
CampaignLoad merge_campaigns(std::vector<CampaignResult> shards);

}  // namespace tools
