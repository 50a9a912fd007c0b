#include "tools/judging/worker_schedule.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string_view>
#include <utility>

namespace tools {
namespace {

using sim::Ticks;

constexpr Ticks kFloor = sim::milliseconds(10);  // the worker never waits less before a timed reading
constexpr NTSTATUS kIntervalWake = STATUS_WAIT_0;
constexpr NTSTATUS kExitWake = STATUS_WAIT_0 + 1;

// One field of the device context as the class extension's calls leave it. The calls come one at a time, so a
// value is settled from a call's return to the next call's start; while a call runs it may hold the old value or
// the new one.
class Field {
 public:
  void set(const sim::ClientCallFact& call, std::uint32_t value) { changes_.push_back({call.start, call.end, value}); }

  // What a read without the lock at `t` may see.
  std::vector<std::uint32_t> possible(Ticks t) const {
    std::vector<std::uint32_t> values{settled_before(t, false)};
    for (const Change& change : changes_) {
      if (change.from <= t && t <= change.to) values.push_back(change.value);
    }
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
  }
  // What a read at `t` may see just after a signal given by a call in flight at `t` woke the reader: the call
  // wrote before it signalled, so only the values of the calls in flight then (a later call on the same tick may
  // already have written too).
  std::vector<std::uint32_t> possible_after_signal(Ticks t) const {
    std::vector<std::uint32_t> values;
    for (const Change& change : changes_) {
      if (change.from <= t && t <= change.to) values.push_back(change.value);
    }
    if (values.empty()) values.push_back(settled_before(t, false));
    return values;
  }
  bool may_be(Ticks t, std::uint32_t value) const {
    const std::vector<std::uint32_t> values = possible(t);
    return std::find(values.begin(), values.end(), value) != values.end();
  }
  // What a read under the device lock at `t` sees, when no call holds the lock then: the last call that returned
  // by `t` (a call still running at `t` waits for the lock, so it comes after).
  std::uint32_t locked(Ticks t) const { return settled_before(t, true); }
  // Whether some moment in [from, until] may see `value`.
  bool may_be_within(Ticks from, Ticks until, std::uint32_t value) const {
    if (settled_before(from, false) == value) return true;
    return std::any_of(changes_.begin(), changes_.end(), [&](const Change& change) {
      return change.value == value && change.from <= until && change.to >= from;
    });
  }

 private:
  struct Change {
    Ticks from;
    Ticks to;
    std::uint32_t value;
  };
  std::uint32_t settled_before(Ticks t, bool returned_at_t) const {
    std::uint32_t value = 0;  // the context arrives zero-filled
    for (const Change& change : changes_) {
      if (change.to < t || (returned_at_t && change.to == t)) value = change.value;
    }
    return value;
  }
  std::vector<Change> changes_;
};

// The driver's shared state as the calls set it.
struct DeviceFields {
  Field powered;
  Field interval_ms;
  Field stopped;  // acquisition stopped since the last start that woke the worker
};

DeviceFields fields_from(const std::vector<sim::ClientCallFact>& calls) {
  DeviceFields fields;
  for (const sim::ClientCallFact& call : calls) {
    const std::string_view name = call.callback;
    if (name == "EvtDriverDeviceAdd") {
      fields.powered.set(call, 0);
      fields.interval_ms.set(call, 0);
      fields.stopped.set(call, 0);
    } else if (name == "EvtInitializeDevice" || name == "EvtUnInitializeDevice") {
      fields.interval_ms.set(call, 0);
    } else if (name == "EvtPowerEnable") {
      // Stored before the chip is touched: a call that fails still changes it.
      fields.powered.set(call, call.argument != 0 ? 1 : 0);
    } else if (name == "EvtStartAcquisition") {
      fields.interval_ms.set(call, call.argument / 1000);
      // Calls come one at a time, so the power a start tests under the lock is the one settled as it began.
      if (call.argument != 0 && fields.powered.locked(call.start) != 0) fields.stopped.set(call, 0);
    } else if (name == "EvtStopAcquisition") {
      fields.interval_ms.set(call, 0);
      fields.stopped.set(call, 1);
    }
  }
  return fields;
}

// The time-out the worker computes at `now` on the grid of `anchor` and `period`.
Ticks grid_wait(Ticks anchor, Ticks period, Ticks now) {
  const Ticks remaining = period - (now - anchor) % period;
  return std::max(remaining, kFloor);
}

std::string ms_text(Ticks t) {
  return fmt::format("{} ms", static_cast<double>(t) / sim::milliseconds(1));
}

// One worker thread's loop replayed over its waits.
class WorkerReplay {
 public:
  WorkerReplay(const DeviceFields& fields, std::vector<Violation>& violations)
      : fields_(fields), violations_(violations) {}

  // The wait the worker made after the pass that began at the previous wait's return, and the readings of that
  // pass (those that began between the two).
  void pass(const std::vector<const Reading*>& readings, const sim::WaitFact* before, const sim::WaitFact* next,
            const std::vector<const ObservedSample*>& samples) {
    if (before == nullptr || exited_) {
      for (const Reading* reading : readings) {
        not_started(*reading, samples,
                    exited_ ? "the worker read after it had seen its exit" : "the worker read before its first wait");
      }
      if (next != nullptr) choose_timeout(*next);
      return;
    }
    const Ticks woke = before->returned;
    const Ticks until = next != nullptr ? next->asked : std::numeric_limits<Ticks>::max();
    if (readings.size() > 1) {
      violations_.push_back(
          {"readings back to back", readings[1]->start,
           fmt::format("{} readings after one wake-up of the worker at {}", readings.size(), seconds_text(woke))});
    }
    if (!readings.empty()) {
      const Reading& reading = *readings.front();
      if (!fields_.powered.may_be(woke, 1)) {
        not_started(reading, samples,
                    fmt::format("the worker woke at {} with the sensor powered down and read", seconds_text(woke)));
      } else if (fields_.stopped.locked(reading.start) != 0) {
        not_started(reading, samples, "the worker read after acquisition was stopped");
      }
    } else if (fields_.powered.may_be(woke, 1) && fields_.stopped.may_be_within(woke, until, 1)) {
      // The power test passed and the lock found acquisition stopped: the worker goes idle.
      periods_.push_back(0);
      normalise();
    }
    if (next != nullptr) choose_timeout(*next);
  }

  // What the wait's result does to the worker's grid.
  void woke(const sim::WaitFact& wait) {
    if (wait.result == kExitWake) {
      exited_ = true;
    } else if (wait.result == kIntervalWake) {
      anchor_ = wait.returned;
      periods_.clear();
      // A wait that blocked was ended by a start's signal, given after that start stored its interval; one that
      // returned at once found a signal pending, and a start in flight may have stored its interval or not yet.
      const bool blocked = wait.returned > wait.asked;
      for (std::uint32_t ms : blocked ? fields_.interval_ms.possible_after_signal(wait.returned)
                                      : fields_.interval_ms.possible(wait.returned)) {
        periods_.push_back(static_cast<Ticks>(ms) * sim::milliseconds(1));
      }
      normalise();
    }
  }

 private:
  // The worker chose the wait's time-out from its period and an unlocked power test as it asked.
  void choose_timeout(const sim::WaitFact& wait) {
    const bool may_be_on = fields_.powered.may_be(wait.asked, 1);
    const bool may_be_off = fields_.powered.may_be(wait.asked, 0);
    const bool may_be_idle = std::find(periods_.begin(), periods_.end(), 0) != periods_.end();
    if (!wait.timeout) {
      if (!may_be_off && !may_be_idle) {
        violations_.push_back({"polling stopped", wait.asked,
                               fmt::format("the worker waited with no time-out on a powered sensor with a period "
                                           "of {}",
                                           ms_text(periods_.front()))});
      }
      if (!may_be_off) periods_ = {0};
      return;
    }
    std::vector<Ticks> fitting;
    for (Ticks period : periods_) {
      if (period != 0 && grid_wait(anchor_, period, wait.asked) == *wait.timeout) fitting.push_back(period);
    }
    if (!may_be_on) {
      violations_.push_back({"reading while not started", wait.asked,
                             fmt::format("the worker waited {} for a timed reading with the sensor powered down",
                                         ms_text(*wait.timeout))});
    } else if (fitting.empty()) {
      const Ticks period = periods_.back();
      violations_.push_back(
          {"off the grid", wait.asked,
           period == 0
               ? fmt::format("the worker waited {} for a timed reading with no period", ms_text(*wait.timeout))
               : fmt::format("the worker waited {}; its grid (anchor {}, period {}) gives {}", ms_text(*wait.timeout),
                             seconds_text(anchor_), ms_text(period), ms_text(grid_wait(anchor_, period, wait.asked)))});
    } else {
      periods_ = fitting;
    }
  }

  void not_started(const Reading& reading, const std::vector<const ObservedSample*>& samples, const std::string& why) {
    violations_.push_back({"reading while not started", reading.start, why});
    for (const ObservedSample* sample : samples) {
      violations_.push_back({"sample while not started", sample->sample.time,
                             fmt::format("the sample of a reading begun {} after the run began, where {}",
                                         seconds_text(reading.start), why)});
    }
  }

  void normalise() {
    std::sort(periods_.begin(), periods_.end());
    periods_.erase(std::unique(periods_.begin(), periods_.end()), periods_.end());
  }

  const DeviceFields& fields_;
  std::vector<Violation>& violations_;
  Ticks anchor_ = 0;
  std::vector<Ticks> periods_{0};  // the periods the worker may hold; 0: no timed wake-ups
  bool exited_ = false;
};

}  // namespace

void check_worker_schedule(const WorkerFacts& facts, std::vector<Violation>& violations) {
  const DeviceFields fields = fields_from(facts.calls);
  // Each worker's waits, in order; a thread that saw its exit and waits again is a new worker.
  struct Worker {
    const sim::SimThread* thread;
    std::vector<const sim::WaitFact*> waits;
    bool ended = false;
  };
  std::vector<Worker> workers;
  for (const sim::WaitFact& wait : facts.waits) {
    auto found = std::find_if(workers.rbegin(), workers.rend(),
                              [&](const Worker& w) { return w.thread == wait.thread && !w.ended; });
    Worker* worker = found != workers.rend() ? &*found : &workers.emplace_back(Worker{wait.thread, {}, false});
    worker->waits.push_back(&wait);
    if (wait.result == kExitWake) worker->ended = true;
  }
  // A reading belongs to the pass of its worker in which it began: at or after the return of the wait before it
  // and before the next wait was asked (a reading takes bus time, so it ends by then; a wait that returns at once
  // may be asked on the tick the next reading begins). A worker's last pass ends where the next worker on the same
  // thread first waits. Each thread's readings come in time order, so one cursor a thread walks them.
  std::map<const sim::SimThread*, std::vector<std::size_t>> readings_of;
  for (std::size_t r = 0; r < facts.readings.size(); ++r) readings_of[facts.readings[r].thread].push_back(r);
  std::map<std::pair<const sim::SimThread*, Ticks>, std::vector<const ObservedSample*>> samples_of;
  for (const ObservedSample& sample : facts.samples) {
    if (sample.reading) samples_of[{sample.reading->thread, sample.reading->start}].push_back(&sample);
  }
  std::vector<bool> placed(facts.readings.size(), false);
  std::map<const sim::SimThread*, std::size_t> cursors;
  for (std::size_t w = 0; w < workers.size(); ++w) {
    const Worker& worker = workers[w];
    Ticks limit = std::numeric_limits<Ticks>::max();
    for (std::size_t later = w + 1; later < workers.size(); ++later) {
      if (workers[later].thread == worker.thread) {
        limit = workers[later].waits.front()->asked;
        break;
      }
    }
    const std::vector<std::size_t>& own = readings_of[worker.thread];
    std::size_t& cursor = cursors[worker.thread];
    WorkerReplay replay(fields, violations);
    for (std::size_t k = 0; k <= worker.waits.size(); ++k) {
      const sim::WaitFact* before = k > 0 ? worker.waits[k - 1] : nullptr;
      const sim::WaitFact* next = k < worker.waits.size() ? worker.waits[k] : nullptr;
      const Ticks from = before != nullptr ? before->returned : std::numeric_limits<Ticks>::min();
      const Ticks until = next != nullptr ? next->asked : limit;
      std::vector<const Reading*> readings;
      std::vector<const ObservedSample*> samples;
      for (; cursor < own.size() && facts.readings[own[cursor]].start < until; ++cursor) {
        const Reading& reading = facts.readings[own[cursor]];
        if (reading.start < from) continue;  // while the worker was waiting: left unplaced
        placed[own[cursor]] = true;
        readings.push_back(&reading);
        const auto found = samples_of.find({reading.thread, reading.start});
        if (found != samples_of.end()) samples.insert(samples.end(), found->second.begin(), found->second.end());
      }
      replay.pass(readings, before, next, samples);
      if (next != nullptr) replay.woke(*next);
    }
  }
  for (std::size_t r = 0; r < facts.readings.size(); ++r) {
    if (!placed[r]) {
      violations.push_back({"reading while not started", facts.readings[r].start,
                            "a reading by a thread of the driver that was waiting, or never waited for a start"});
    }
  }
}

}  // namespace tools
