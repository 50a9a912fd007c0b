/*
 * Decides for each sequence whether a rule interferes or the inner device answers undisturbed. The
 * rules and their counters are checked under the lock, and the first rule to fire is copied out.
 * The response is then produced without the lock: a stretch adds to the inner device's answer,
 * while the other actions make up a failure and leave the inner device uncalled.
 */
#include "sim/i2c/faulty_device.h"

#include <algorithm>

namespace sim::i2c {

namespace {

bool is_write(const Transfer& transfer) {
  return transfer.direction == Direction::write;
}

std::optional<std::uint8_t> first_written_byte(std::span<const Transfer> sequence) {
  for (const Transfer& transfer : sequence) {
    if (is_write(transfer) && !transfer.data.empty()) return transfer.data.front();
  }
  return std::nullopt;
}

bool filters_match(const FaultRule& rule, std::span<const Transfer> sequence, Ticks now) {
  // With no written byte the left side is nullopt, which differs from a set register, so a
  // read-only sequence cannot match such a rule.
  if (rule.register_address && first_written_byte(sequence) != rule.register_address) return false;
  if (rule.kind && kind_of(sequence) != *rule.kind) return false;
  if (rule.from && now < *rule.from) return false;
  if (rule.until && now >= *rule.until) return false;
  return true;
}

std::size_t default_failing_transfer(FaultAction action, std::span<const Transfer> sequence) {
  switch (action) {
    case FaultAction::data_nak: {
      // For read, write, read this gives 1; without a write it falls back to transfer 0.
      const auto write = std::find_if(sequence.begin(), sequence.end(), is_write);
      return write == sequence.end() ? 0 : static_cast<std::size_t>(write - sequence.begin());
    }
    case FaultAction::stall:
      return sequence.empty() ? 0 : sequence.size() - 1;
    case FaultAction::address_nak:
    case FaultAction::stretch:
      break;
  }
  return 0;
}

}  // namespace

// An empty sequence has neither kind of transfer and comes out as read.
SequenceKind kind_of(std::span<const Transfer> sequence) {
  const bool writes = std::any_of(sequence.begin(), sequence.end(), is_write);
  const bool reads = std::any_of(sequence.begin(), sequence.end(), [](const Transfer& t) { return !is_write(t); });
  if (writes && reads) return SequenceKind::write_then_read;
  return writes ? SequenceKind::write : SequenceKind::read;
}

FaultyDevice::FaultyDevice(std::shared_ptr<Device> inner) : inner_(std::move(inner)) {}

std::size_t FaultyDevice::add_rule(FaultRule rule) {
  std::lock_guard lock(mutex_);
  slots_.push_back(Slot{std::move(rule)});
  return slots_.size() - 1;
}

void FaultyDevice::clear_rules() {
  std::lock_guard lock(mutex_);
  slots_.clear();
}

std::size_t FaultyDevice::fired(std::size_t rule_index) const {
  std::lock_guard lock(mutex_);
  return rule_index < slots_.size() ? slots_[rule_index].fired : 0;
}

DeviceResponse FaultyDevice::execute(std::span<Transfer> sequence, Ticks now) {
  std::optional<FaultRule> firing;
  {
    std::lock_guard lock(mutex_);
    for (Slot& slot : slots_) {
      if (!filters_match(slot.rule, sequence, now)) continue;
      ++slot.seen;
      // seen already includes this sequence. With after 2 and count 1, the first two matches pass,
      // the third fires, and from the fourth on the rule only counts while later rules get their
      // turn.
      const bool past_after = slot.seen > slot.rule.after;
      const bool within_count = slot.rule.count == 0 || slot.fired < slot.rule.count;
      if (past_after && within_count) {
        ++slot.fired;
        // A copy, because clear_rules or add_rule may change slots_ once the lock is released.
        firing = slot.rule;
        break;
      }
    }
  }
  auto pass_on = [&] { return inner_ ? inner_->execute(sequence, now) : DeviceResponse{Outcome::address_nak}; };
  if (!firing) return pass_on();
  if (firing->action == FaultAction::stretch) {
    // The inner device runs first, so its outcome and read data stand and only the hold grows.
    DeviceResponse response = pass_on();
    response.hold += firing->hold;
    return response;
  }

  DeviceResponse response;
  switch (firing->action) {
    case FaultAction::address_nak:
      response.outcome = Outcome::address_nak;
      break;
    case FaultAction::data_nak:
      response.outcome = Outcome::data_nak;
      break;
    case FaultAction::stall:
      response.outcome = Outcome::stall;
      response.hold = firing->hold;
      break;
    case FaultAction::stretch:
      break;
  }
  const std::size_t last = sequence.empty() ? 0 : sequence.size() - 1;
  // An at_transfer of 5 in a sequence of two transfers becomes 1, so the reported index stays
  // inside the sequence.
  response.failed_transfer =
      std::min(firing->at_transfer.value_or(default_failing_transfer(firing->action, sequence)), last);
  return response;
}

}  // namespace sim::i2c
