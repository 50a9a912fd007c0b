// The run monitor: watches a run as it happens (every bus transfer to the chip and every sample, seen with the
// platform lock held) and keeps what the judgement after the run reads: the worker's readings of the data block,
// each sample with the reading it came from, and the board's truth the values are judged against. Two invariants
// can only be seen as they happen, and the monitor flags them itself: a reading of the data block with no wait
// lock held, and a mode change inside a reading.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/clx/class_extension.h"
#include "sim/field/device_motion.h"
#include "sim/platform.h"
#include "sim/run_facts.h"
#include "sim/simulation.h"
#include "sim/time.h"
#include "tools/board/board_build.h"
#include "tools/runs/violation.h"

namespace tools {

// One reading of the worker: its polls of the data block, from the first to the one with data ready (or the
// failure, or the last poll).
struct Reading {
  sim::Ticks start = 0;
  sim::Ticks end = 0;
  std::size_t polls = 0;
  bool ok = false;
  std::array<std::uint8_t, 8> block{};
  std::uint64_t faults_before = 0;         // failures injected (pauses aside) before the reading began
  const sim::SimThread* thread = nullptr;  // the worker that read
};

struct ObservedSample {
  sim::CollectedSample sample;
  std::optional<Reading> reading;  // the reading it came from: the worker's last completed one
};

class RunMonitor : private sim::RunFactsObserver {
 public:
  // Watches the chip in slot 0 of `built`'s board, from now until the monitor goes.
  RunMonitor(sim::Simulation& system, const BuiltBoard& built);
  ~RunMonitor();
  RunMonitor(const RunMonitor&) = delete;
  RunMonitor& operator=(const RunMonitor&) = delete;

  std::vector<Violation> violations;  // the two seen as they happened
  std::vector<Reading> readings;
  std::vector<ObservedSample> samples;
  std::vector<sim::WaitFact> worker_waits;        // every wait of a system thread of the driver, in order
  std::vector<sim::ClientCallFact> client_calls;  // every call into the driver's callbacks, in order

  // The board's truth: the chip's fuse adjustment per axis and the mounting its firmware gives (the driver's
  // samples are the chip's readings turned by it, wherever the chip really sits).
  const std::array<double, 3>& adjustment() const { return adjustment_; }
  const sim::field::Matrix3& mounting() const { return mounting_; }

 private:
  bool is_worker(sim::SimThread* thread) const;
  std::uint64_t expire_open();
  void on(const sim::Platform::TransferObservation& seen);
  void close(bool ok);
  void on(const sim::CollectedSample& sample);
  void on_wait(const sim::WaitFact& fact) override;
  void on_client_call(const sim::ClientCallFact& fact) override;

  sim::Simulation& system_;
  sim::field::Matrix3 mounting_;
  std::array<double, 3> adjustment_{};
  std::uint16_t address_ = 0;
  std::uint8_t mode_;  // the mode bits CNTL1 was last written with
  std::optional<Reading> open_;
  std::uint64_t injected_at_open_ = 0;
  std::optional<Reading> last_ok_;
  sim::Subscription transfers_;  // last: they end before the state their subscribers write
  sim::Subscription samples_;
};

}  // namespace tools
