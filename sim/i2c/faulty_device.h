// A fault layer in front of another device: it fails chosen sequences and lets the inner device answer the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "sim/i2c/transfer.h"

namespace sim::i2c {

enum class SequenceKind {
  write,            // write transfers only
  write_then_read,  // at least one write and at least one read
  read,             // read transfers only
};

SequenceKind kind_of(std::span<const Transfer> sequence);

enum class FaultAction {
  address_nak,  // the device does not answer its address
  data_nak,     // the device refuses a written byte
  stall,        // the device holds the clock for `hold`, then the controller aborts
  stretch,      // the inner device answers, but holds the clock `hold` longer (a slow device, not a failure)
};

struct FaultRule {
  // What a sequence must look like; an empty field matches anything.
  std::optional<std::uint8_t> register_address = std::nullopt;  // first byte of the first write transfer
  std::optional<SequenceKind> kind = std::nullopt;
  std::optional<Ticks> from = std::nullopt;   // window [from, until) on the sequence's start time
  std::optional<Ticks> until = std::nullopt;  //
  // Which matching sequences fail: the first `after` pass, then the next `count` fail (0: all the rest).
  std::size_t after = 0;
  std::size_t count = 0;

  FaultAction action = FaultAction::data_nak;
  Ticks hold = 0;  // for stall and stretch
  // The transfer that fails. Unset: 0 for address_nak, the first write transfer for data_nak, the last transfer
  // for stall. Clamped to the sequence.
  std::optional<std::size_t> at_transfer = std::nullopt;
};

// Rules are tried in order. Each rule whose filters match counts the sequence; the first one that then fires
// (past its `after`, within its `count`) decides, and the rules after it do not see the sequence. A failed
// sequence never reaches the inner device and leaves read buffers as they were.
class FaultyDevice : public Device {
 public:
  explicit FaultyDevice(std::shared_ptr<Device> inner);

  DeviceResponse execute(std::span<Transfer> sequence, Ticks now) override;

  std::size_t add_rule(FaultRule rule);  // returns the rule's index
  void clear_rules();
  std::size_t fired(std::size_t rule_index) const;  // how many sequences the rule has failed (or stretched)

  const std::shared_ptr<Device>& inner() const { return inner_; }

 private:
  struct Slot {
    FaultRule rule;
    std::size_t seen = 0;
    std::size_t fired = 0;
  };

  const std::shared_ptr<Device> inner_;
  mutable std::mutex mutex_;
  std::vector<Slot> slots_;
};

}  // namespace sim::i2c
