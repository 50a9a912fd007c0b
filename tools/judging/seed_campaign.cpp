/*
 * Plays a function over a slice of seeds and hands each seed's report to the caller in seed order,
 * then turns a campaign's result into JSON, reads it back and merges shards. With several jobs,
 * forked workers claim chunks of seed indices from a counter in shared memory and stream claims
 * and reports through one pipe each. The parent polls the pipes, holds reports that arrive early
 * and passes on the next one in line. Writer and Reader define the byte layout of those pipes, so
 * encode and decode must name the fields in the same order. Loading checks a result against its
 * own shard arithmetic, and merging relies on the order that loading checked.
 */
#include "tools/judging/seed_campaign.h"

#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>

namespace tools {
namespace {

using nlohmann::json;

// campaign_json writes this text and load_campaign demands an exact match, so changing it makes
// results already saved unreadable.
constexpr const char* kFormat = "vy3310sim explore result 1";

// The records a worker sends its parent: each seed's report, field by field.
class Writer {
 public:
  // Numbers travel as eight bytes in the machine's own byte order, which serves because both ends
  // of the pipe are the same program on the same machine.
  void number(std::uint64_t value) { bytes_.append(reinterpret_cast<const char*>(&value), sizeof value); }
  void text(const std::string& value) {
    number(value.size());
    bytes_ += value;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// A pipe may take only part of the bytes in one call, so this goes on from where the last write
// ended and retries when a signal interrupts it. False means the record may have been cut short.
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

// Every field takes eight bytes, and a text takes eight for its length and then its characters. A
// report with no violations and no output is therefore ten numbers, 80 bytes. The violations'
// count comes before them so that decode knows how many to read.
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

// Reads one report back from the bytes of its record.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  // With fewer than eight bytes left, nothing is consumed and `value` keeps what it had.
  bool number(std::uint64_t& value) {
    if (bytes_.size() < sizeof value) return false;
    std::memcpy(&value, bytes_.data(), sizeof value);
    bytes_.remove_prefix(sizeof value);
    return true;
  }
  bool text(std::string& value) {
    std::uint64_t size = 0;
    // The length is compared with what remains after the length itself was read. On failure those
    // eight bytes may already be consumed, so callers give up on the whole record.
    if (!number(size) || bytes_.size() < size) return false;
    value.assign(bytes_.data(), size);
    bytes_.remove_prefix(size);
    return true;
  }
  bool done() const { return bytes_.empty(); }

 private:
  std::string_view bytes_;
};

bool decode(std::string_view bytes, SeedReport& report) {
  Reader reader(bytes);
  std::uint64_t live = 0, count = 0;
  // The count is checked before the resize below: each violation takes more than one byte, so a
  // count above the record's size cannot be true and must not become a huge allocation.
  if (!reader.number(report.seed) || !reader.number(report.steps) || !reader.number(report.samples) ||
      !reader.number(report.platform_faults) || !reader.number(report.bus_bursts) || !reader.number(live) ||
      !reader.number(count) || count > bytes.size()) {
    return false;
  }
  report.liveness_checked = live != 0;
  report.violations.resize(count);
  for (Violation& violation : report.violations) {
    std::uint64_t time = 0;
    if (!reader.text(violation.invariant) || !reader.number(time) || !reader.text(violation.detail)) return false;
    violation.time = static_cast<sim::Ticks>(time);
  }
  std::uint64_t stopped = 0;
  if (!reader.text(report.output) || !reader.number(report.choice_points) || !reader.number(stopped)) return false;
  report.stopped = stopped != 0;
  // Bytes left over mean that the two sides disagree on the layout, so they fail the record just
  // as missing bytes do.
  return reader.done();
}

// What a worker sends its parent: records of a kind, a length and that many bytes. A claim names the chunk of
// seeds the worker takes next (before it runs them, so the parent knows which seed a worker that dies was running);
// a report is one seed's, in the order of the chunk.
enum class RecordKind : std::uint64_t { claim = 1, report = 2 };

// The kind and the body's length make a header of 16 bytes. A claim's body is two numbers, so the
// whole claim takes 32 bytes.
std::string record(RecordKind kind, const std::string& body) {
  Writer writer;
  writer.number(static_cast<std::uint64_t>(kind));
  writer.text(body);
  return writer.bytes();
}

// The seeds' indices still to be claimed, in memory the workers share: each takes the next chunk when it is free,
// so a worker given less of the processors runs fewer seeds, and none waits for another.
class SharedCounter {
 public:
  // The mapping must exist before the workers are forked: being shared, it stays the same memory
  // in all of them, where an ordinary variable would be copied and every worker would count alone.
  // If the mapping fails the pointer stays null, which ready() tells the caller before any take().
  SharedCounter() {
    void* memory =
        ::mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory != MAP_FAILED) counter_ = new (memory) std::atomic<std::uint64_t>(0);
  }
  // Workers leave through _exit and so never get here; the parent alone runs this.
  ~SharedCounter() {
    if (counter_ != nullptr) ::munmap(counter_, sizeof *counter_);
  }
  SharedCounter(const SharedCounter&) = delete;
  SharedCounter& operator=(const SharedCounter&) = delete;
  bool ready() const { return counter_ != nullptr; }
  // The addition is atomic and returns the value before it, so no two workers get the same chunk.
  // The counter may pass the end: with 10 seeds and chunks of 4, the calls give 0, 4, 8 and then
  // 12, and the caller must compare the result with the count.
  std::uint64_t take(std::uint64_t count) { return counter_->fetch_add(count); }

 private:
  std::atomic<std::uint64_t>* counter_ = nullptr;
};

// A worker as its parent sees it: its process, its pipe's unread bytes, and the chunk it claimed last.
struct Worker {
  // It is -1 before the fork and again once the process is waited for, so the final cleanup can
  // tell which workers are left.
  pid_t pid = -1;
  // The read end, or -1 once it is closed; the poll loop passes over a worker without one.
  int pipe = -1;
  // A read can end in the middle of a record, and the partial record stays here until the rest
  // arrives.
  std::string unread;
  std::uint64_t next = 0, end = 0;  // the claimed chunk's seeds not yet reported: indices next..end-1
};

// `status` is what waitpid stored. The result is worded to fit in the middle of the failure
// message.
std::string ended_how(int status) {
  if (WIFSIGNALED(status))
    return fmt::format("was killed by signal {} ({})", WTERMSIG(status), strsignal(WTERMSIG(status)));
  if (WIFEXITED(status)) return fmt::format("exited with code {}", WEXITSTATUS(status));
  return "ended";
}

// load_campaign reads these same keys back, so a key renamed here has to be renamed there.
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

// A seed with three violations adds three to `violations` but one to `failing_runs`.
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
  // Needs first <= last and 1 <= shard <= shards. Seeds 1..10 in 3 shards give 3 each with 1 left
  // over, so shard 1 starts at 1, shard 2 at 1 + 3 + 1 = 5 and shard 3 at 1 + 6 + 1 = 8.
  const std::uint64_t count = last - first + 1, index = shard - 1;
  return first + index * (count / shards) + std::min<std::uint64_t>(index, count % shards);
}
std::uint64_t SeedRange::slice_last() const {
  const std::uint64_t count = last - first + 1, index = shard - 1;
  // The last seed is inclusive, hence the -1. In the same example shard 1 ends at 1 + 3 + 1 - 1 =
  // 4 and shard 2 at 5 + 3 + 0 - 1 = 7, so the slices meet without a gap.
  return slice_first() + count / shards + (index < count % shards ? 1 : 0) - 1;
}

// The outputs are written as the parts are parsed, so they can change even when the answer is
// false: "5/3" leaves 5 and 3 behind. Callers should use them only after true.
bool parse_shard(const std::string& text, unsigned& shard, unsigned& shards) {
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  auto number = [](std::string_view part, unsigned& value) {
    if (part.empty()) return false;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The whole part must be digits: "1/2/3" fails because parsing the second part stops at the
    // next slash, and a number too large for `value` fails through `error`.
    return error == std::errc{} && end == part.data() + part.size();
  };
  return number(std::string_view(text).substr(0, slash), shard) &&
         number(std::string_view(text).substr(slash + 1), shards) && shard >= 1 && shard <= shards;
}

unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts only the processors this process is allowed, which can be fewer than
  // the machine has online. The online count is the fallback when the mask cannot be read, and the
  // answer is at least 1 either way.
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
    // The loop ends on equality after running a seed, not on `seed <= last`, which would never
    // turn false if the last seed were the largest 64-bit number.
    for (std::uint64_t seed = first;; ++seed) {
      report(run_seed(seed));
      // Checked before stop(), so a stop that comes with the last seed is not recorded: the slice
      // was finished.
      if (seed == last) break;
      if (stop()) {
        ran.stopped_after = seed;
        break;
      }
    }
    return ran;
  }
  const unsigned workers = static_cast<unsigned>(std::min<std::uint64_t>(jobs, count));
  // Chunks small enough that the last ones end close together, large enough that claims are rare.
  const std::uint64_t chunk = std::clamp<std::uint64_t>(count / (std::uint64_t{workers} * 16), 1, 64);
  SharedCounter unclaimed;
  if (!unclaimed.ready()) {
    std::fprintf(stderr, "vy3310sim: cannot share the seeds' counter with the workers: %s\n", std::strerror(errno));
    ran.complete = false;
    return ran;
  }
  std::vector<Worker> pool(workers);
  // A fork copies text still in the buffers, and a worker that prints could then write the
  // parent's text a second time.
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
      // The worker inherited the parent's read ends of the earlier pipes. Closing them leaves the
      // parent as their only reader.
      for (unsigned earlier = 0; earlier < worker; ++earlier) ::close(pool[earlier].pipe);
      for (;;) {
        // From here on workers deal in indices from 0 to count - 1; `first` is added only when a
        // seed is run.
        const std::uint64_t begin = unclaimed.take(chunk);
        if (begin >= count) break;
        const std::uint64_t end = std::min(count, begin + chunk);
        Writer claim;
        claim.number(begin);
        claim.number(end);
        // A failed write ends the worker with a nonzero code, which the parent takes for an
        // unclean end even if no claimed seed is open.
        if (!write_all(ends[1], record(RecordKind::claim, claim.bytes()))) ::_exit(3);
        for (std::uint64_t index = begin; index < end; ++index) {
          if (!write_all(ends[1], record(RecordKind::report, encode(run_seed(first + index))))) ::_exit(3);
        }
      }
      ::close(ends[1]);
      ::_exit(0);  // nothing of the parent's (buffers, exit handlers) runs twice
    }
    ::close(ends[1]);
    // The parent has closed its copy of the write end before the next fork, so no later worker
    // inherits it and the pipe reaches its end when this worker does.
    pool[worker].pid = pid;
    pool[worker].pipe = ends[0];
  }

  // Reports come in any order and are handed on in seed order; a worker that ends with a claimed seed unreported
  // died running it, and the campaign ends there once every earlier seed is handed on.
  std::map<std::uint64_t, SeedReport> waiting;
  // The index of the next report to hand on; everything below it has been reported.
  std::uint64_t next = 0;
  std::optional<std::uint64_t> failed;
  std::string failure;
  // Keeps the failure with the lowest index, whichever worker's end is noticed first, because
  // seeds before it can still be handed on.
  auto fail_at = [&](std::uint64_t index, std::string message) {
    if (failed && *failed <= index) return;
    failed = index;
    failure = std::move(message);
  };
  // Hands on every report that is next in order; false once the campaign is over (stopped or failed).
  auto hand_on = [&] {
    // One arrival can release several reports: with 2 and 3 waiting and `next` at 1, the arrival
    // of 1 hands on all three.
    for (auto found = waiting.find(next); found != waiting.end(); found = waiting.find(next)) {
      report(found->second);
      waiting.erase(found);
      ++next;
      if (next < count && stop()) {
        // `next` has already moved on, so the seed just reported is one below it.
        ran.stopped_after = first + next - 1;
        return false;
      }
    }
    // With a failure at index 5 and `next` at 3, the campaign goes on until 3 and 4 are handed on.
    return !failed || next < *failed;
  };
  // Takes the worker's complete records from its unread bytes; false if they make no sense.
  auto take_records = [&](Worker& worker) {
    std::size_t used = 0;
    bool sound = true;
    while (sound) {
      // An incomplete header or body leaves the loop with `sound` still true: the rest is expected
      // with a later read.
      Reader header(std::string_view(worker.unread).substr(used));
      std::uint64_t kind = 0, size = 0;
      if (!header.number(kind) || !header.number(size)) break;
      const std::size_t body_at = used + 2 * sizeof(std::uint64_t);
      // Written as a subtraction because body_at + size could overflow for a senseless size. The
      // header was read, so body_at is not beyond the end.
      if (worker.unread.size() - body_at < size) break;
      const std::string_view body = std::string_view(worker.unread).substr(body_at, size);
      used = body_at + size;
      if (kind == static_cast<std::uint64_t>(RecordKind::claim)) {
        Reader claim(body);
        // A claim replaces the worker's open range, and it must be a nonempty range within the
        // slice.
        sound = claim.number(worker.next) && claim.number(worker.end) && claim.done() && worker.next < worker.end &&
                worker.end <= count;
      } else if (kind == static_cast<std::uint64_t>(RecordKind::report) && worker.next < worker.end) {
        SeedReport seed;
        // The seed must be the very one that is due from this worker's chunk, which catches a
        // report skipped or repeated.
        sound = decode(body, seed) && seed.seed == first + worker.next;
        // Moving `next` on with each report keeps next..end-1 as exactly what the worker still
        // owes, and that range later names the seed it died on.
        if (sound) waiting.emplace(worker.next++, std::move(seed));
      } else {
        sound = false;
      }
    }
    // Complete records are dropped in one go after the loop, since `used` is an offset into the
    // unchanged bytes.
    worker.unread.erase(0, used);
    return sound;
  };
  std::vector<pollfd> watched;
  // Runs parallel to `watched`: the same slot gives the worker of a pipe. The pointers hold
  // because the pool is never resized.
  std::vector<Worker*> watched_workers;
  std::vector<char> buffer(1 << 16);
  bool going = ran.complete;  // a worker that could not be started ends the campaign before it begins
  while (going && next < count) {
    watched.clear();
    watched_workers.clear();
    for (Worker& worker : pool) {
      if (worker.pipe < 0) continue;
      watched.push_back(pollfd{worker.pipe, POLLIN, 0});
      watched_workers.push_back(&worker);
    }
    if (watched.empty()) {
      // Every worker has ended and a seed is still missing: none took it.
      fail_at(next, fmt::format("vy3310sim: every worker ended before seed {} was reported\n", first + next));
      break;
    }
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      fail_at(next, fmt::format("vy3310sim: cannot wait for the workers: {}\n", std::strerror(errno)));
      break;
    }
    for (std::size_t slot = 0; slot < watched.size(); ++slot) {
      // A pipe whose writer is gone is flagged as well, and the read below then returns 0, which
      // is how a worker's end is noticed.
      if (watched[slot].revents == 0) continue;
      Worker& worker = *watched_workers[slot];
      // One read per round is enough, as poll reports the pipe again while bytes remain.
      const ssize_t got = ::read(worker.pipe, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) {
        worker.unread.append(buffer.data(), static_cast<std::size_t>(got));
        if (take_records(worker)) continue;
      }
      // The pipe ended (or carried nonsense): the worker is done. Whatever it claimed and did not report, it died
      // running.
      const bool sound = got == 0 && take_records(worker) && worker.unread.empty();
      ::close(worker.pipe);
      worker.pipe = -1;
      // After nonsense or a read error the worker may still be running, and the wait below would
      // block on it.
      if (!sound) ::kill(worker.pid, SIGKILL);
      int status = 0;
      ::waitpid(worker.pid, &status, 0);
      worker.pid = -1;
      const bool clean = sound && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      // A worker that claimed indices 4..7, reported 4 and 5 and then died has `next` at 6, so the
      // campaign fails at 6. A clean exit with nothing owed is the normal end.
      if (worker.next < worker.end || !clean) {
        fail_at(worker.next, fmt::format("vy3310sim: the worker running seed {} {} before reporting it\n",
                                         first + worker.next, ended_how(status)));
      }
    }
    going = hand_on();
  }
  // The failure is printed only if the reports got as far as it. A stop at an earlier seed wins,
  // and the run then counts as complete.
  if (failed && !ran.stopped_after && next >= *failed) {
    std::fputs(failure.c_str(), stderr);
    ran.complete = false;
  }
  const bool finished = ran.complete && !ran.stopped_after;
  for (Worker& worker : pool) {
    if (worker.pipe >= 0) ::close(worker.pipe);
    // Needed before both calls below: with -1, kill would signal every process it may, and waitpid
    // would wait for any child.
    if (worker.pid < 0) continue;
    // In a finished campaign the workers find no more chunks and exit by themselves; otherwise
    // they may be in the middle of a seed and would go on claiming more.
    if (!finished) ::kill(worker.pid, SIGKILL);
    int status = 0;
    ::waitpid(worker.pid, &status, 0);
  }
  return ran;
}

// The range comes from the caller and is printed as given, without looking at the result's own
// range.
std::string campaign_summary(const CampaignResult& result, std::uint64_t from, std::uint64_t to) {
  const CampaignTotals& totals = result.totals;
  return fmt::format(
      "{}: seeds {}..{}, fault rate {}: {} runs, {} class-extension calls, {} samples, {} platform "
      "faults and {} bus fault bursts injected, liveness checked on {} seeds; {} violations in {} "
      "runs\n",
      result.scenario, from, to, result.fault_rate, totals.runs, totals.steps, totals.samples, totals.platform_faults,
      totals.bus_bursts, totals.liveness_checked, totals.violations, totals.failing_runs);
}

// `choice_points` and `stopped` are not written, so a report read back has their defaults.
std::string campaign_json(const CampaignResult& result) {
  json reported = json::array();
  for (const SeedReport& seed : result.reported) {
    json violations = json::array();
    for (const Violation& violation : seed.violations) {
      // load_campaign reads only the time in ticks; the text beside it is for people.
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
  // The shard's first and last seed follow from the other numbers and are stored so that
  // load_campaign can check them against its own arithmetic.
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

// A missing key or a value of the wrong type throws, so the fields are read without separate tests
// and the one handler at the end turns the exception into an error naming the file.
CampaignLoad load_campaign(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {std::nullopt, fmt::format("{}: cannot read the file", path)};
  std::stringstream text;
  text << file.rdbuf();
  try {
    const json document = json::parse(text.str());
    // The object test comes first because value() throws on anything else. A missing "format"
    // gives an empty text and is refused with the same message.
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
    // The order matters: 1 <= shard <= shards is settled before the slices are computed, so they
    // never divide by zero.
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
    // Shard 1 of 3 over seeds 1..10 must count 4 runs. A campaign that ended early has fewer and
    // is refused here, so it cannot enter a merge.
    if (result.totals.runs != result.range.slice_last() - result.range.slice_first() + 1) {
      return {std::nullopt,
              fmt::format("{}: {} runs for the {} seeds of its shard (an unfinished shard?)", path, result.totals.runs,
                          result.range.slice_last() - result.range.slice_first() + 1)};
    }
    std::uint64_t previous = 0;
    for (const json& entry : document.at("reported")) {
      SeedReport seed;
      seed.seed = entry.at("seed").get<std::uint64_t>();
      // Seeds must rise strictly, which also refuses duplicates. `previous` means nothing before
      // the first entry, hence the test for an empty list: seed 0 may come first.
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
  // With the shards in order and each one's reports in seed order, appending them below gives the
  // whole range in order without another sort.
  std::sort(shards.begin(), shards.end(),
            [](const CampaignResult& a, const CampaignResult& b) { return a.range.shard < b.range.shard; });
  // A reference into the sorted vector, so the vector must not be reordered or resized from here
  // on.
  const CampaignResult& model = shards.front();
  CampaignResult merged;
  merged.scenario = model.scenario;
  merged.fault_rate = model.fault_rate;
  merged.trace = model.trace;
  // The merged result stands for the whole range, as shard 1 of 1.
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
  // Shards 1, 3 and 3 of 3 stop at index 2, which is missing, before the doubled 3 is reached: the
  // error names the lowest index that is wrong.
  for (unsigned index = 1; index <= model.range.shards; ++index) {
    const auto count = std::count_if(shards.begin(), shards.end(),
                                     [&](const CampaignResult& shard) { return shard.range.shard == index; });
    if (count == 1) continue;
    // A copy of the range with only the shard changed gives the seeds of the slice for the
    // message, even when no result for it exists.
    SeedRange slice = model.range;
    slice.shard = index;
    return {std::nullopt, fmt::format("shard {}/{} (seeds {}..{}) is {}", index, model.range.shards,
                                      slice.slice_first(), slice.slice_last(), count == 0 ? "missing" : "given twice")};
  }
  // Reports are moved out only now that every check has passed, since the checks and their
  // messages read the shards.
  for (CampaignResult& shard : shards) {
    merged.totals.add(shard.totals);
    for (SeedReport& seed : shard.reported) merged.reported.push_back(std::move(seed));
  }
  return {std::move(merged), {}};
}

}  // namespace tools
