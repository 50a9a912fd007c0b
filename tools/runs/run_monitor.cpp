#include "tools/runs/run_monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "sim/chip/vy3310_registers.h"
#include "sim/faults.h"
#include "sim/framework/framework.h"

namespace tools {
namespace {

namespace vy3310 = sim::chip::vy3310;

// The worker gives a reading up after this many reads of the data block without data ready (101 pauses of 5 ms).
constexpr std::size_t kMostPollsPerReading = 102;

}  // namespace

RunMonitor::RunMonitor(sim::Simulation& system, const BuiltBoard& built)
    : system_(system), mounting_(built.firmware_mounting), mode_(vy3310::kPowerDown) {
  const auto& chip = built.options.board.devices.at(0).chip;
  adjustment_ = {static_cast<double>(chip.adjustment.x), static_cast<double>(chip.adjustment.y),
                 static_cast<double>(chip.adjustment.z)};
  address_ = built.options.board.devices.at(0).address;
  transfers_ =
      system.events().transfers.subscribe([this](const sim::Platform::TransferObservation& seen) { on(seen); });
  samples_ = system.events().samples.subscribe([this](const sim::CollectedSample& sample) { on(sample); });
  system.platform().run_facts().subscribe(*this);
}

RunMonitor::~RunMonitor() {
  system_.platform().run_facts().unsubscribe(*this);
}

void RunMonitor::on_wait(const sim::WaitFact& fact) {
  if (fact.system_thread) worker_waits.push_back(fact);
}

void RunMonitor::on_client_call(const sim::ClientCallFact& fact) {
  client_calls.push_back(fact);
}

bool RunMonitor::is_worker(sim::SimThread* thread) const {
  return thread != nullptr && system_.platform().scheduler().thread_name(*thread).starts_with("system thread");
}

// A failure injected since the open reading began may have ended it without a transfer of its own (a request
// that could not be made, say): the reading is then taken as ended, failed. Returns the count of such failures
// so far.
std::uint64_t RunMonitor::expire_open() {
  auto& faults = system_.platform().faults();
  // Bus failures are seen as transfers; failed pauses do not end a reading.
  const std::uint64_t injected =
      faults.injected() - faults.injected(sim::Service::delay) - faults.injected(sim::Service::bus_transfer);
  if (open_ && injected != injected_at_open_) close(false);
  return injected;
}

void RunMonitor::on(const sim::Platform::TransferObservation& seen) {
  if (seen.address != address_) return;
  expire_open();
  const bool ok = NT_SUCCESS(seen.status);
  if (seen.written.size() >= 2 && seen.written[0] == vy3310::kCntl1) {
    if (ok && open_) {
      violations.push_back({"mode change during a reading", seen.start,
                            fmt::format("CNTL1 written with {:#04x} while a reading that began at {} was open",
                                        seen.written[1], seconds_text(open_->start))});
    }
    if (ok) mode_ = seen.written[1] & vy3310::kModeMask;
    return;
  }
  const bool block_read =
      seen.written.size() == 1 && seen.written[0] == vy3310::kStatus1 && seen.read.size() == vy3310::kDataLength;
  if (!block_read) return;
  const bool worker = is_worker(seen.thread);
  if ((worker || mode_ == vy3310::kMeasure) && system_.platform().framework().wait_locks_held_by(seen.thread).empty()) {
    violations.push_back({"reading outside the lock", seen.start,
                          fmt::format("the data block was read by {} holding no wait lock",
                                      seen.thread != nullptr ? system_.platform().scheduler().thread_name(*seen.thread)
                                                             : std::string("the platform"))});
  }
  if (!worker) return;
  const std::uint64_t injected = expire_open();
  if (!open_) {
    open_ = Reading{seen.start, seen.start, 0, false, {}, injected, seen.thread};
    injected_at_open_ = injected;
  }
  ++open_->polls;
  open_->end = seen.start + seen.duration;
  if (!ok) {
    close(false);
  } else if ((seen.read[vy3310::block_offset(vy3310::kStatus1)] & vy3310::kDrdy) != 0) {
    std::copy(seen.read.begin(), seen.read.end(), open_->block.begin());
    close(true);
  } else if (open_->polls >= kMostPollsPerReading) {
    close(false);
  }
}

void RunMonitor::close(bool ok) {
  open_->ok = ok;
  readings.push_back(*open_);
  if (ok) last_ok_ = *open_;
  open_.reset();
}

void RunMonitor::on(const sim::CollectedSample& sample) {
  samples.push_back({sample, last_ok_});
  last_ok_.reset();
}

}  // namespace tools
