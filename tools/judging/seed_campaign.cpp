#include "tools/judging/seed_campaign.h"

#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>

namespace tools {
namespace {

using nlohmann::json;

constexpr const char* kFormat = "vy3310sim explore result 1";

// The records a worker sends its parent: each seed's report, field by field.
class Writer {
 public:
  void number(std::uint64_t value) { bytes_.append(reinterpret_cast<const char*>(&value), sizeof value); }
  void text(const std::string& value) {
    number(value.size());
    bytes_ += value;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

bool read_all(int fd, void* buffer, std::size_t size) {
  auto* bytes = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, bytes + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

std::string encode(const SeedReport& report) {
  Writer writer;
  writer.number(report.seed);
  writer.number(report.steps);
  writer.number(report.samples);
  writer.number(report.platform_faults);
  writer.number(report.bus_bursts);
  writer.number(report.liveness_checked ? 1 : 0);
  writer.number(report.violations.size());
  for (const Violation& violation : report.violations) {
    writer.text(violation.invariant);
    writer.number(static_cast<std::uint64_t>(violation.time));
    writer.text(violation.detail);
  }
  writer.text(report.output);
  writer.number(report.choice_points);
  writer.number(report.stopped ? 1 : 0);
  return writer.bytes();
}

bool decode(int fd, SeedReport& report) {
  auto number = [fd](std::uint64_t& value) { return read_all(fd, &value, sizeof value); };
  auto text = [&](std::string& value) {
    std::uint64_t size = 0;
    if (!number(size)) return false;
    value.resize(size);
    return size == 0 || read_all(fd, value.data(), size);
  };
  std::uint64_t live = 0, count = 0;
  if (!number(report.seed) || !number(report.steps) || !number(report.samples) || !number(report.platform_faults) ||
      !number(report.bus_bursts) || !number(live) || !number(count)) {
    return false;
  }
  report.liveness_checked = live != 0;
  report.violations.resize(count);
  for (Violation& violation : report.violations) {
    std::uint64_t time = 0;
    if (!text(violation.invariant) || !number(time) || !text(violation.detail)) return false;
    violation.time = static_cast<sim::Ticks>(time);
  }
  std::uint64_t stopped = 0;
  if (!text(report.output) || !number(report.choice_points) || !number(stopped)) return false;
  report.stopped = stopped != 0;
  return true;
}

std::string ended_how(int status) {
  if (WIFSIGNALED(status))
    return fmt::format("was killed by signal {} ({})", WTERMSIG(status), strsignal(WTERMSIG(status)));
  if (WIFEXITED(status)) return fmt::format("exited with code {}", WEXITSTATUS(status));
  return "ended";
}

json totals_json(const CampaignTotals& totals) {
  return json{{"runs", totals.runs},
              {"class_extension_calls", totals.steps},
              {"samples", totals.samples},
              {"platform_faults", totals.platform_faults},
              {"bus_fault_bursts", totals.bus_bursts},
              {"liveness_checked", totals.liveness_checked},
              {"violations", totals.violations},
              {"failing_runs", totals.failing_runs}};
}

}  // namespace

void CampaignTotals::add(const SeedReport& seed) {
  ++runs;
  steps += seed.steps;
  samples += seed.samples;
  platform_faults += seed.platform_faults;
  bus_bursts += seed.bus_bursts;
  liveness_checked += seed.liveness_checked ? 1 : 0;
  violations += seed.violations.size();
  failing_runs += seed.violations.empty() ? 0 : 1;
}

void CampaignTotals::add(const CampaignTotals& other) {
  runs += other.runs;
  steps += other.steps;
  samples += other.samples;
  platform_faults += other.platform_faults;
  bus_bursts += other.bus_bursts;
  liveness_checked += other.liveness_checked;
  violations += other.violations;
  failing_runs += other.failing_runs;
}

// Slice k of n: count / n seeds each, the first count % n slices one more, in order.
std::uint64_t SeedRange::slice_first() const {
  const std::uint64_t count = last - first + 1, index = shard - 1;
  return first + index * (count / shards) + std::min<std::uint64_t>(index, count % shards);
}
std::uint64_t SeedRange::slice_last() const {
  const std::uint64_t count = last - first + 1, index = shard - 1;
  return slice_first() + count / shards + (index < count % shards ? 1 : 0) - 1;
}

bool parse_shard(const std::string& text, unsigned& shard, unsigned& shards) {
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  auto number = [](std::string_view part, unsigned& value) {
    if (part.empty()) return false;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    return error == std::errc{} && end == part.data() + part.size();
  };
  return number(std::string_view(text).substr(0, slash), shard) &&
         number(std::string_view(text).substr(slash + 1), shards) && shard >= 1 && shard <= shards;
}

unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

CampaignRun run_seed_campaign(const SeedRange& range, unsigned jobs,
                              const std::function<SeedReport(std::uint64_t)>& run_seed,
                              const std::function<void(const SeedReport&)>& report, const std::function<bool()>& stop) {
  const std::uint64_t first = range.slice_first(), last = range.slice_last();
  const std::uint64_t count = last - first + 1;
  CampaignRun ran;
  if (jobs <= 1 || count == 1) {
    for (std::uint64_t seed = first;; ++seed) {
      report(run_seed(seed));
      if (seed == last) break;
      if (stop()) {
        ran.stopped_after = seed;
        break;
      }
    }
    return ran;
  }
  const unsigned workers = static_cast<unsigned>(std::min<std::uint64_t>(jobs, count));
  // Worker w runs the seeds first + w, first + w + workers, ...; the parent reads them back in turn, which is seed
  // order. A worker runs ahead of the parent by what its pipe holds.
  std::vector<pid_t> pids(workers, -1);
  std::vector<int> pipes(workers, -1);
  std::fflush(stdout);
  std::fflush(stderr);
  for (unsigned worker = 0; worker < workers; ++worker) {
    int ends[2];
    if (::pipe(ends) != 0) {
      std::fprintf(stderr, "vy3310sim: cannot make a pipe for worker %u: %s\n", worker + 1, std::strerror(errno));
      ran.complete = false;
      break;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
      std::fprintf(stderr, "vy3310sim: cannot start worker %u: %s\n", worker + 1, std::strerror(errno));
      ::close(ends[0]);
      ::close(ends[1]);
      ran.complete = false;
      break;
    }
    if (pid == 0) {
      ::close(ends[0]);
      for (unsigned earlier = 0; earlier < worker; ++earlier) ::close(pipes[earlier]);
      for (std::uint64_t index = worker; index < count; index += workers) {
        if (!write_all(ends[1], encode(run_seed(first + index)))) ::_exit(3);
      }
      ::close(ends[1]);
      ::_exit(0);  // nothing of the parent's (buffers, exit handlers) runs twice
    }
    ::close(ends[1]);
    pids[worker] = pid;
    pipes[worker] = ends[0];
  }
  for (std::uint64_t index = 0; ran.complete && index < count; ++index) {
    const unsigned worker = static_cast<unsigned>(index % workers);
    SeedReport seed;
    if (!decode(pipes[worker], seed)) {
      int status = 0;
      ::waitpid(pids[worker], &status, 0);
      pids[worker] = -1;
      std::fprintf(stderr, "vy3310sim: the worker running seed %llu %s before reporting it\n",
                   static_cast<unsigned long long>(first + index), ended_how(status).c_str());
      ran.complete = false;
      break;
    }
    report(seed);
    if (index + 1 < count && stop()) {
      ran.stopped_after = first + index;
      break;
    }
  }
  const bool finished = ran.complete && !ran.stopped_after;
  for (unsigned worker = 0; worker < workers; ++worker) {
    if (pipes[worker] >= 0) ::close(pipes[worker]);
    if (pids[worker] < 0) continue;
    if (!finished) ::kill(pids[worker], SIGKILL);
    int status = 0;
    ::waitpid(pids[worker], &status, 0);
  }
  return ran;
}

std::string campaign_summary(const CampaignResult& result, std::uint64_t from, std::uint64_t to) {
  const CampaignTotals& totals = result.totals;
  return fmt::format(
      "{}: seeds {}..{}, fault rate {}: {} runs, {} class-extension calls, {} samples, {} platform "
      "faults and {} bus fault bursts injected, liveness checked on {} seeds; {} violations in {} "
      "runs\n",
      result.scenario, from, to, result.fault_rate, totals.runs, totals.steps, totals.samples, totals.platform_faults,
      totals.bus_bursts, totals.liveness_checked, totals.violations, totals.failing_runs);
}

std::string campaign_json(const CampaignResult& result) {
  json reported = json::array();
  for (const SeedReport& seed : result.reported) {
    json violations = json::array();
    for (const Violation& violation : seed.violations) {
      violations.push_back(json{{"invariant", violation.invariant},
                                {"time_100ns", violation.time},
                                {"time", seconds_text(violation.time)},
                                {"detail", violation.detail}});
    }
    reported.push_back(json{{"seed", seed.seed},
                            {"class_extension_calls", seed.steps},
                            {"samples", seed.samples},
                            {"platform_faults", seed.platform_faults},
                            {"bus_fault_bursts", seed.bus_bursts},
                            {"liveness_checked", seed.liveness_checked},
                            {"violations", violations},
                            {"output", seed.output}});
  }
  json document{
      {"format", kFormat},
      {"scenario", result.scenario},
      {"fault_rate", result.fault_rate},
      {"trace", result.trace},
      {"seeds", json{{"first", result.range.first}, {"last", result.range.last}}},
      {"shard", json{{"index", result.range.shard},
                     {"count", result.range.shards},
                     {"first", result.range.slice_first()},
                     {"last", result.range.slice_last()}}},
      {"totals", totals_json(result.totals)},
      {"reported", reported},
  };
  return document.dump(2) + "\n";
}

CampaignLoad load_campaign(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {std::nullopt, fmt::format("{}: cannot read the file", path)};
  std::stringstream text;
  text << file.rdbuf();
  try {
    const json document = json::parse(text.str());
    if (!document.is_object() || document.value("format", std::string()) != kFormat) {
      return {std::nullopt, fmt::format("{}: not an explore result (its \"format\" is not \"{}\")", path, kFormat)};
    }
    CampaignResult result;
    result.scenario = document.at("scenario").get<std::string>();
    result.fault_rate = document.at("fault_rate").get<double>();
    result.trace = document.at("trace").get<bool>();
    result.range.first = document.at("seeds").at("first").get<std::uint64_t>();
    result.range.last = document.at("seeds").at("last").get<std::uint64_t>();
    result.range.shard = document.at("shard").at("index").get<unsigned>();
    result.range.shards = document.at("shard").at("count").get<unsigned>();
    if (result.range.first > result.range.last || result.range.shard < 1 || result.range.shard > result.range.shards ||
        result.range.slice_first() != document.at("shard").at("first").get<std::uint64_t>() ||
        result.range.slice_last() != document.at("shard").at("last").get<std::uint64_t>()) {
      return {std::nullopt, fmt::format("{}: its shard does not fit its range of seeds", path)};
    }
    const json& totals = document.at("totals");
    result.totals.runs = totals.at("runs").get<std::uint64_t>();
    result.totals.steps = totals.at("class_extension_calls").get<std::uint64_t>();
    result.totals.samples = totals.at("samples").get<std::uint64_t>();
    result.totals.platform_faults = totals.at("platform_faults").get<std::uint64_t>();
    result.totals.bus_bursts = totals.at("bus_fault_bursts").get<std::uint64_t>();
    result.totals.liveness_checked = totals.at("liveness_checked").get<std::uint64_t>();
    result.totals.violations = totals.at("violations").get<std::uint64_t>();
    result.totals.failing_runs = totals.at("failing_runs").get<std::uint64_t>();
    if (result.totals.runs != result.range.slice_last() - result.range.slice_first() + 1) {
      return {std::nullopt,
              fmt::format("{}: {} runs for the {} seeds of its shard (an unfinished shard?)", path, result.totals.runs,
                          result.range.slice_last() - result.range.slice_first() + 1)};
    }
    std::uint64_t previous = 0;
    for (const json& entry : document.at("reported")) {
      SeedReport seed;
      seed.seed = entry.at("seed").get<std::uint64_t>();
      if (seed.seed < result.range.slice_first() || seed.seed > result.range.slice_last() ||
          (!result.reported.empty() && seed.seed <= previous)) {
        return {std::nullopt, fmt::format("{}: seed {} is out of its shard's order or range", path, seed.seed)};
      }
      previous = seed.seed;
      seed.steps = entry.at("class_extension_calls").get<std::uint64_t>();
      seed.samples = entry.at("samples").get<std::uint64_t>();
      seed.platform_faults = entry.at("platform_faults").get<std::uint64_t>();
      seed.bus_bursts = entry.at("bus_fault_bursts").get<std::uint64_t>();
      seed.liveness_checked = entry.at("liveness_checked").get<bool>();
      for (const json& violation : entry.at("violations")) {
        seed.violations.push_back(Violation{violation.at("invariant").get<std::string>(),
                                            violation.at("time_100ns").get<sim::Ticks>(),
                                            violation.at("detail").get<std::string>()});
      }
      seed.output = entry.at("output").get<std::string>();
      result.reported.push_back(std::move(seed));
    }
    return {std::move(result), {}};
  } catch (const json::exception& error) {
    return {std::nullopt, fmt::format("{}: {}", path, error.what())};
  }
}

CampaignLoad merge_campaigns(std::vector<CampaignResult> shards) {
  if (shards.empty()) return {std::nullopt, "no results to merge"};
  std::sort(shards.begin(), shards.end(),
            [](const CampaignResult& a, const CampaignResult& b) { return a.range.shard < b.range.shard; });
  const CampaignResult& model = shards.front();
  CampaignResult merged;
  merged.scenario = model.scenario;
  merged.fault_rate = model.fault_rate;
  merged.trace = model.trace;
  merged.range = SeedRange{model.range.first, model.range.last, 1, 1};
  for (const CampaignResult& shard : shards) {
    if (shard.scenario != model.scenario || shard.fault_rate != model.fault_rate || shard.trace != model.trace ||
        shard.range.first != model.range.first || shard.range.last != model.range.last ||
        shard.range.shards != model.range.shards) {
      return {std::nullopt,
              fmt::format("shard {}/{} ({}, seeds {}..{}, fault rate {}) is not of the same campaign as shard {}/{} "
                          "({}, seeds {}..{}, fault rate {})",
                          shard.range.shard, shard.range.shards, shard.scenario, shard.range.first, shard.range.last,
                          shard.fault_rate, model.range.shard, model.range.shards, model.scenario, model.range.first,
                          model.range.last, model.fault_rate)};
    }
  }
  for (unsigned index = 1; index <= model.range.shards; ++index) {
    const auto count = std::count_if(shards.begin(), shards.end(),
                                     [&](const CampaignResult& shard) { return shard.range.shard == index; });
    if (count == 1) continue;
    SeedRange slice = model.range;
    slice.shard = index;
    return {std::nullopt, fmt::format("shard {}/{} (seeds {}..{}) is {}", index, model.range.shards,
                                      slice.slice_first(), slice.slice_last(), count == 0 ? "missing" : "given twice")};
  }
  for (CampaignResult& shard : shards) {
    merged.totals.add(shard.totals);
    for (SeedReport& seed : shard.reported) merged.reported.push_back(std::move(seed));
  }
  return {std::move(merged), {}};
}

}  // namespace tools
