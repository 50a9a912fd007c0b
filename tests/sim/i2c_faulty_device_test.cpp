/*
 * Checks the layer that sits in front of a simulated device and makes chosen sequences fail. Each
 * test wraps an inner device in a FaultyDevice, adds rules, then executes sequences and looks at
 * the response. The inner device's call count and the bytes it puts in read buffers show whether a
 * sequence got through. One table covers which sequences a rule picks, a second covers which
 * transfer the response blames, and the remaining tests cover stretching, clearing and untouched
 * buffers.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/i2c/faulty_device.h"

namespace sim::i2c {
namespace {

// The device behind the fault layer: acknowledges, fills reads with 0x5A, counts its calls.
class InnerDevice : public Device {
 public:
  DeviceResponse execute(std::span<Transfer> sequence, Ticks) override {
    ++calls;
    for (Transfer& transfer : sequence) {
      if (transfer.direction == Direction::read) std::fill(transfer.data.begin(), transfer.data.end(), 0x5A);
    }
    return DeviceResponse{Outcome::ack, 0, hold};
  }
  int calls = 0;
  // Returned as the inner device's own delay, so a test can tell whether a stretch replaces it or
  // adds to it.
  Ticks hold = 0;
};

// One sequence of the given kind starting at the register (a read-only one has none).
struct Probe {
  SequenceKind kind;
  // Ignored for a read-only probe, which is why the tables can write just {kR}.
  std::uint8_t reg = 0x10;
  Ticks now = 0;
};

// The transfers are spans into this object's own arrays, so it must outlive each use of them. A
// copy's transfers would still point into the original's buffers.
class ProbeSequence {
 public:
  explicit ProbeSequence(const Probe& probe) : written_{probe.reg, 0x00} {
    switch (probe.kind) {
      case SequenceKind::write:
        transfers_.push_back({Direction::write, written_});
        break;
      case SequenceKind::write_then_read:
        // Only the register byte is sent here; the second byte of written_ serves as the value in
        // a plain write.
        transfers_.push_back({Direction::write, std::span(written_).first(1)});
        transfers_.push_back({Direction::read, read_});
        break;
      case SequenceKind::read:
        transfers_.push_back({Direction::read, read_});
        break;
    }
  }
  std::span<Transfer> transfers() { return transfers_; }
  const std::array<std::uint8_t, 2>& read() const { return read_; }

 private:
  std::array<std::uint8_t, 2> written_;
  // Zeroed so that a buffer no device has filled can be told from one holding 0x5A.
  std::array<std::uint8_t, 2> read_{};
  std::vector<Transfer> transfers_;
};

constexpr auto kW = SequenceKind::write;
constexpr auto kWR = SequenceKind::write_then_read;
constexpr auto kR = SequenceKind::read;
constexpr auto kAck = Outcome::ack;
constexpr auto kAddressNak = Outcome::address_nak;
constexpr auto kDataNak = Outcome::data_nak;

struct RuleCase {
  std::string name;
  // Position matters twice: earlier rules are asked first, and the index is the one passed to
  // fired().
  std::vector<FaultRule> rules;
  std::vector<Probe> probes;
  std::vector<Outcome> outcomes;   // one per probe
  std::vector<std::size_t> fired;  // one per rule
};

class FaultRules : public testing::TestWithParam<RuleCase> {};

// The probes of a case run in order through one device, because the after and count limits depend
// on what earlier probes matched. A fresh device per case keeps those counters from leaking into
// the next.
TEST_P(FaultRules, FailTheChosenSequences) {
  const RuleCase& param = GetParam();
  auto inner = std::make_shared<InnerDevice>();
  FaultyDevice device(inner);
  for (const auto& rule : param.rules) device.add_rule(rule);

  std::vector<Outcome> outcomes;
  for (const auto& probe : param.probes) {
    ProbeSequence sequence(probe);
    outcomes.push_back(device.execute(sequence.transfers(), probe.now).outcome);
  }

  EXPECT_EQ(outcomes, param.outcomes);
  for (std::size_t index = 0; index < param.fired.size(); ++index) {
    EXPECT_EQ(device.fired(index), param.fired[index]) << "rule " << index;
  }
  // A sequence that is failed must stop at the fault layer, so the inner device sees exactly the
  // acknowledged ones. This equality would also hold for a stretched sequence, since that is
  // passed on and acknowledged.
  EXPECT_EQ(inner->calls, std::count(outcomes.begin(), outcomes.end(), kAck));
}

// A rule without an action gives a data NAK, and one without limits matches every sequence for as
// long as it exists. A read-only sequence has no register, so a register rule passes it by. In
// rule_still_skipping_lets_the_next_decide, the first probe uses up rule 0's skip and falls to
// rule 1, whose count of 1 is then spent; the next two get rule 0's address NAK, giving fired
// counts of 2 and 1. The designated initialisers must keep the order in which FaultRule declares
// its fields.
INSTANTIATE_TEST_SUITE_P(
    Matching, FaultRules,
    testing::Values(
        RuleCase{"by_register",
                 {{.register_address = 0x10}},
                 {{kWR, 0x10}, {kWR, 0x11}, {kW, 0x10}, {kR}},
                 {kDataNak, kAck, kDataNak, kAck},
                 {2}},
        RuleCase{"by_kind_write",
                 {{.kind = kW, .action = FaultAction::address_nak}},
                 {{kWR}, {kW}, {kR}},
                 {kAck, kAddressNak, kAck},
                 {1}},
        RuleCase{"by_kind_write_then_read", {{.kind = kWR}}, {{kWR}, {kW}, {kR}}, {kDataNak, kAck, kAck}, {1}},
        RuleCase{"by_kind_read",
                 {{.kind = kR, .action = FaultAction::stall, .hold = 100}},
                 {{kWR}, {kR}},
                 {kAck, Outcome::stall},
                 {1}},
        RuleCase{"window_is_half_open",
                 {{.from = 100, .until = 200}},
                 {{kW, 0x10, 99}, {kW, 0x10, 100}, {kW, 0x10, 199}, {kW, 0x10, 200}},
                 {kAck, kDataNak, kDataNak, kAck},
                 {2}},
        RuleCase{"window_open_ended", {{.from = 100}}, {{kW, 0x10, 0}, {kW, 0x10, 1'000'000}}, {kAck, kDataNak}, {1}},
        RuleCase{"after_then_count",
                 {{.after = 2, .count = 2}},
                 {{kW}, {kW}, {kW}, {kW}, {kW}, {kW}},
                 {kAck, kAck, kDataNak, kDataNak, kAck, kAck},
                 {2}},
        RuleCase{"count_zero_is_forever",
                 {{.after = 1, .count = 0}},
                 {{kW}, {kW}, {kW}, {kW}},
                 {kAck, kDataNak, kDataNak, kDataNak},
                 {3}},
        RuleCase{"after_counts_only_matching_sequences",
                 {{.register_address = 0x10, .after = 1, .count = 1}},
                 {{kW, 0x11}, {kW, 0x10}, {kW, 0x11}, {kW, 0x10}, {kW, 0x10}},
                 {kAck, kAck, kAck, kDataNak, kAck},
                 {1}},
        RuleCase{"first_match_wins",
                 {{.register_address = 0x10, .count = 1, .action = FaultAction::address_nak}, {}},
                 {{kW, 0x10}, {kW, 0x10}, {kW, 0x11}},
                 {kAddressNak, kDataNak, kDataNak},
                 {1, 2}},
        RuleCase{"rule_still_skipping_lets_the_next_decide",
                 {{.after = 1, .action = FaultAction::address_nak}, {.count = 1}},
                 {{kW}, {kW}, {kW}},
                 {kDataNak, kAddressNak, kAddressNak},
                 {2, 1}},
        RuleCase{"no_rules", {}, {{kW}, {kWR}}, {kAck, kAck}, {}}),
    [](const auto& info) { return info.param.name; });

struct FailingTransferCase {
  std::string name;
  FaultRule rule;
  std::vector<Direction> directions;
  // Compared field by field: the outcome, the index of the failed transfer, and the hold in ticks.
  DeviceResponse response;
};

class FailingTransfer : public testing::TestWithParam<FailingTransferCase> {};

TEST_P(FailingTransfer, NamesTheTransferThatFailed) {
  const auto& param = GetParam();
  FaultyDevice device(std::make_shared<InnerDevice>());
  device.add_rule(param.rule);
  // Sized once up front, because the transfers keep spans into these arrays and a later
  // reallocation would leave them dangling.
  std::vector<std::array<std::uint8_t, 1>> buffers(param.directions.size(), {0x10});
  std::vector<Transfer> sequence;
  for (std::size_t index = 0; index < param.directions.size(); ++index)
    sequence.push_back({param.directions[index], buffers[index]});

  const auto response = device.execute(sequence, 0);

  EXPECT_EQ(response.outcome, param.response.outcome);
  EXPECT_EQ(response.failed_transfer, param.response.failed_transfer);
  EXPECT_EQ(response.hold, param.response.hold);
}

const std::vector<Direction> kWriteRead = {Direction::write, Direction::read};

// Without at_transfer the action picks the place: an address NAK takes the first transfer, a stall
// the last, and a data NAK the first write, since on I2C the device acknowledges written bytes
// while the controller acknowledges read ones. For read then write that is index 1. An explicit
// at_transfer overrides this and is clamped to the last transfer, so 9 in a sequence of two
// becomes 1.
INSTANTIATE_TEST_SUITE_P(Actions, FailingTransfer,
                         testing::Values(FailingTransferCase{"address_nak_on_the_first",
                                                             {.action = FaultAction::address_nak},
                                                             kWriteRead,
                                                             {Outcome::address_nak, 0, 0}},
                                         FailingTransferCase{"data_nak_on_the_first_write",
                                                             {.action = FaultAction::data_nak},
                                                             {Direction::read, Direction::write},
                                                             {Outcome::data_nak, 1, 0}},
                                         FailingTransferCase{"stall_on_the_last_with_its_hold",
                                                             {.action = FaultAction::stall, .hold = 5'000},
                                                             kWriteRead,
                                                             {Outcome::stall, 1, 5'000}},
                                         FailingTransferCase{"chosen_transfer",
                                                             {.action = FaultAction::data_nak, .at_transfer = 1},
                                                             kWriteRead,
                                                             {Outcome::data_nak, 1, 0}},
                                         FailingTransferCase{"chosen_transfer_clamped",
                                                             {.action = FaultAction::stall, .at_transfer = 9},
                                                             kWriteRead,
                                                             {Outcome::stall, 1, 0}}),
                         [](const auto& info) { return info.param.name; });

TEST(FaultyDevice, FailedSequenceNeverReachesTheInnerDevice) {
  auto inner = std::make_shared<InnerDevice>();
  FaultyDevice device(inner);
  // One data NAK and then the rule is spent, so the same kind of sequence fails first and passes
  // second.
  device.add_rule({.count = 1});
  ProbeSequence failed({kWR});
  ProbeSequence passed({kWR});

  device.execute(failed.transfers(), 0);
  device.execute(passed.transfers(), 0);

  EXPECT_EQ(inner->calls, 1);
  // Still the initial zeros: a failed read leaves the caller's buffer as it was.
  EXPECT_EQ(failed.read(), (std::array<std::uint8_t, 2>{0x00, 0x00}));
  EXPECT_EQ(passed.read(), (std::array<std::uint8_t, 2>{0x5A, 0x5A}));
}

TEST(FaultyDevice, StretchLetsTheInnerDeviceAnswerMoreSlowly) {
  auto inner = std::make_shared<InnerDevice>();
  inner->hold = 10;
  FaultyDevice device(inner);
  device.add_rule({.action = FaultAction::stretch, .hold = 100});
  ProbeSequence sequence({kWR});

  const auto response = device.execute(sequence.transfers(), 0);

  EXPECT_EQ(response.outcome, Outcome::ack);
  // The rule's 100 ticks are added to the inner device's 10.
  EXPECT_EQ(response.hold, 110);
  EXPECT_EQ(inner->calls, 1);
  // A stretch counts as fired even though the sequence succeeds.
  EXPECT_EQ(device.fired(0), 1u);
}

TEST(FaultyDevice, ClearedRulesFailNothing) {
  FaultyDevice device(std::make_shared<InnerDevice>());
  device.add_rule({});
  device.clear_rules();
  ProbeSequence sequence({kW});

  EXPECT_EQ(device.execute(sequence.transfers(), 0).outcome, Outcome::ack);
  // No rule has index 0 any more, and asking for its count gives zero instead of an error.
  EXPECT_EQ(device.fired(0), 0u);
}

}  // namespace
}  // namespace sim::i2c
