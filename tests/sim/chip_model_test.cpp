/*
 * Drives the simulated chip with hand-made register sequences at chosen times and checks data,
 * status, mode and reported misuse. Chip wraps a Vy3310Model: its helpers build the transfers, and
 * the time passed with each sequence carries the model forward, so measurements, resets and settle
 * times fall due without a real clock. Stamps within a test normally rise, because the model does
 * not go back. Many tests probe one tick before an event and the event's own tick to fix its exact
 * moment. The last test reaches the model through a bus controller and a fault layer instead.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/chip/vy3310_model.h"
#include "sim/chip/vy3310_registers.h"
#include "sim/i2c/controller.h"
#include "sim/i2c/faulty_device.h"
#include "sim/platform.h"

namespace sim::chip {
namespace {

constexpr Ticks kStart = milliseconds(1);  // when a test's first sequence starts
// Time between measurements in measure mode, counted from the write that enters it: the n-th falls
// at kStart + n * kPeriod.
constexpr Ticks kPeriod = milliseconds(10);

// The data block, decoded.
struct Block {
  std::uint8_t status1 = 0;
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::int16_t z = 0;
  std::uint8_t status2 = 0;

  friend bool operator==(const Block&, const Block&) = default;
  // Widening the status bytes to int prints them as numbers; a std::uint8_t would come out as a
  // character.
  friend std::ostream& operator<<(std::ostream& out, const Block& block) {
    return out << "{status1 " << int{block.status1} << ", x " << block.x << ", y " << block.y << ", z " << block.z
               << ", status2 " << int{block.status2} << "}";
  }
};

// Joins two bytes, low one first, and reads the 16 bits as two's complement: 186 and 255 make
// 65466, which is -70. Offset + 1 must lie within bytes.
std::int16_t axis_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8)));
}

// The model driven directly with hand-made sequences, each started at a chosen time.
class Chip {
 public:
  // No misuse sink is passed, so findings are kept in the model, where rules() picks them up.
  explicit Chip(Vy3310Config config = {}) : model_(std::move(config)) {}

  // Sends the register address and its values as one write transfer, the values going to
  // successive registers. The response is returned unchecked: a refused mode change is still
  // acknowledged, so most tests look at the registers and findings instead.
  i2c::DeviceResponse write(Ticks at, std::uint8_t reg, std::vector<std::uint8_t> values) {
    std::vector<std::uint8_t> bytes{reg};
    bytes.insert(bytes.end(), values.begin(), values.end());
    std::vector<i2c::Transfer> transfers{{i2c::Direction::write, bytes}};
    return model_.execute(transfers, at);
  }

  // Writes the address and reads on from it in one sequence, the one shape in which the model
  // accepts a read. A refused sequence fails the test here, so callers need not check.
  std::vector<std::uint8_t> read(Ticks at, std::uint8_t reg, std::size_t count) {
    std::vector<std::uint8_t> address{reg};
    std::vector<std::uint8_t> data(count);
    std::vector<i2c::Transfer> transfers{{i2c::Direction::write, address}, {i2c::Direction::read, data}};
    EXPECT_EQ(model_.execute(transfers, at).outcome, i2c::Outcome::ack);
    return data;
  }

  std::uint8_t read_one(Ticks at, std::uint8_t reg) { return read(at, reg, 1).front(); }

  // This read changes the chip: it ends at STATUS2, which clears DRDY and lets the next
  // measurement in. A test that must keep the block latched reads seven bytes or fewer from
  // STATUS1.
  Block read_block(Ticks at) {
    const std::vector<std::uint8_t> bytes = read(at, vy3310::kStatus1, vy3310::kDataLength);
    // STATUS1, X, Y, Z low byte first, STATUS2.
    return {bytes[0], axis_at(bytes, 1), axis_at(bytes, 3), axis_at(bytes, 5), bytes[7]};
  }

  // Rule names in the order reported, repeats kept, so a comparison also catches a finding too
  // many.
  std::vector<std::string> rules() const {
    std::vector<std::string> rules;
    for (const Misuse& misuse : model_.findings()) rules.push_back(misuse.rule);
    return rules;
  }

  // The state getters take no time, so they show the chip as the last sequence left it. Send a
  // sequence at the wanted time first.
  Vy3310Model& model() { return model_; }

 private:
  Vy3310Model model_;
};

// An empty name stands for no finding at all, which lets a table hold accepted and refused cases
// side by side.
std::vector<std::string> expected_rules(const std::string& rule) {
  return rule.empty() ? std::vector<std::string>{} : std::vector<std::string>{rule};
}

// GoogleTest needs these names unique within a suite and made of letters, digits and underscores,
// so each table's name field must keep to that.
template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// --- Mode changes ---

struct ModeCase {
  std::string name;
  std::uint8_t initial_cntl1;
  std::optional<Ticks> in_power_down_for;  // power-down written (from the initial mode) this long before
  std::uint8_t written;
  // Equal to the written value if the change is accepted; if it is refused, the whole register
  // stays as it was, upper bits included.
  std::uint8_t cntl1_after;
  std::string rule;  // empty: accepted without a finding
};

class ChipModelModeChange : public testing::TestWithParam<ModeCase> {};

TEST_P(ChipModelModeChange, IsAcceptedOrRefused) {
  const ModeCase& c = GetParam();
  Chip chip({.initial_cntl1 = c.initial_cntl1});
  Ticks at = kStart;
  // Without a value no power-down is written and the change is tried straight from the initial
  // mode. Zero is different: power-down is written, and the change follows at the same tick.
  if (c.in_power_down_for) {
    chip.write(at, vy3310::kCntl1, {vy3310::kPowerDown});
    at += *c.in_power_down_for;
  }
  // The bus gives no sign of a refusal: the write is acknowledged either way, and only CNTL1 and
  // the findings tell the two apart.
  EXPECT_EQ(chip.write(at, vy3310::kCntl1, {c.written}).outcome, i2c::Outcome::ack);
  EXPECT_EQ(chip.model().cntl1(), c.cntl1_after);
  EXPECT_EQ(chip.rules(), expected_rules(c.rule));
}

using vy3310::kFuseAccess;
using vy3310::kMeasure;
using vy3310::kOutput16;
using vy3310::kPowerDown;
using vy3310::kSelfTest;
// How long power-down must have lasted before another mode is accepted: a change after kSettle - 1
// is refused, after kSettle it goes through.
constexpr Ticks kSettle = microseconds(100);
const std::string kWithoutPowerDown = "chip.mode_without_power_down";
const std::string kTooSoon = "chip.mode_too_soon";
const std::string kUnknownMode = "chip.unknown_mode";

// The mode is judged apart from the upper bits: 0xE0 counts as power-down, and adding kOutput16 to
// measure mode is no mode change. Going to power-down is accepted from any mode tried here, even
// the odd 0x05. An unknown mode is reported as such before the current mode is considered, so 0x01
// written in measure mode gives kUnknownMode and not kWithoutPowerDown.
INSTANTIATE_TEST_SUITE_P(
    Modes, ChipModelModeChange,
    testing::Values(
        ModeCase{"power_down_to_measure", kPowerDown, std::nullopt, kMeasure, kMeasure, ""},
        ModeCase{"power_down_to_measure_16_bit", kPowerDown, std::nullopt, kMeasure | kOutput16, kMeasure | kOutput16,
                 ""},
        ModeCase{"power_down_to_self_test", kPowerDown, std::nullopt, kSelfTest, kSelfTest, ""},
        ModeCase{"power_down_to_fuse_access", kPowerDown, std::nullopt, kFuseAccess, kFuseAccess, ""},
        ModeCase{"measure_to_power_down_keeps_bits_written", kMeasure | kOutput16, std::nullopt, 0xE0, 0xE0, ""},
        ModeCase{"same_mode_changes_upper_bits", kMeasure, std::nullopt, kMeasure | kOutput16, kMeasure | kOutput16,
                 ""},
        ModeCase{"measure_to_self_test", kMeasure, std::nullopt, kSelfTest, kMeasure, kWithoutPowerDown},
        ModeCase{"measure_to_fuse_access", kMeasure, std::nullopt, kFuseAccess, kMeasure, kWithoutPowerDown},
        ModeCase{"fuse_access_to_measure", kFuseAccess, std::nullopt, kMeasure, kFuseAccess, kWithoutPowerDown},
        ModeCase{"self_test_to_measure", kSelfTest, std::nullopt, kMeasure, kSelfTest, kWithoutPowerDown},
        ModeCase{"refused_write_keeps_upper_bits", kMeasure, std::nullopt, kFuseAccess | kOutput16, kMeasure,
                 kWithoutPowerDown},
        ModeCase{"one_tick_before_settled", kMeasure, kSettle - 1, kFuseAccess, kPowerDown, kTooSoon},
        ModeCase{"just_settled", kMeasure, kSettle, kFuseAccess, kFuseAccess, ""},
        ModeCase{"right_after_power_down", kMeasure, 0, kMeasure, kPowerDown, kTooSoon},
        ModeCase{"unknown_mode_from_power_down", kPowerDown, std::nullopt, 0x05, kPowerDown, kUnknownMode},
        ModeCase{"unknown_mode_from_measure", kMeasure, std::nullopt, 0x01, kMeasure, kUnknownMode},
        ModeCase{"odd_initial_mode_to_measure", 0x05, std::nullopt, kMeasure, 0x05, kWithoutPowerDown},
        ModeCase{"odd_initial_mode_to_power_down", 0x05, std::nullopt, kPowerDown, kPowerDown, ""},
        ModeCase{"odd_initial_self_test_to_power_down", 0xE8, std::nullopt, 0xE0, 0xE0, ""}),
    case_name<ModeCase>);

// --- Measure mode ---

TEST(ChipModelMeasureMode, DrdyRisesEveryPeriodAfterEntry) {
  // The first measurement takes a full period, so DRDY is still clear one tick before it.
  Chip chip;
  chip.write(kStart, vy3310::kCntl1, {kMeasure});
  EXPECT_EQ(chip.read_one(kStart + kPeriod - 1, vy3310::kStatus1), 0);
  // The default field: {0, 24, -42} uT, 0.6 uT per count.
  EXPECT_EQ(chip.read_block(kStart + kPeriod), (Block{vy3310::kDrdy, 0, 40, -70, 0}));
  EXPECT_EQ(chip.read_one(kStart + kPeriod, vy3310::kStatus1), 0);  // the block read covered STATUS2
  // The block was read at the first period's tick, yet DRDY waits for the second: reading clears
  // it and does not bring the next measurement forward.
  EXPECT_EQ(chip.read_one(kStart + 2 * kPeriod - 1, vy3310::kStatus1), 0);
  EXPECT_EQ(chip.read_one(kStart + 2 * kPeriod, vy3310::kStatus1), vy3310::kDrdy);
  EXPECT_EQ(chip.model().measurements(), 2u);
  EXPECT_TRUE(chip.rules().empty());
}

TEST(ChipModelMeasureMode, LatchedBlockKeepsItsFirstReading) {
  // Three distinct readings show which measurement a block came from.
  Chip chip({.field = std::make_shared<RawReadings>(
                 std::vector<RawReading>{{1, 2, 3, 0, 0}, {4, 5, 6, 0, 0}, {7, 8, 9, 0, 0}})});
  chip.write(kStart, vy3310::kCntl1, {kMeasure});
  // Seven bytes stop short of STATUS2: the block stays latched.
  EXPECT_EQ(chip.read(kStart + kPeriod + 1, vy3310::kStatus1, 7).front(), vy3310::kDrdy);
  // The measurements at 2 and 3 periods found the block latched and were dropped, so this late
  // read still returns the first reading.
  EXPECT_EQ(chip.read_block(kStart + 3 * kPeriod + 5), (Block{vy3310::kDrdy, 1, 2, 3, 0}));
  EXPECT_EQ(chip.model().dropped_measurements(), 2u);
  // Unlatched, the next measurement takes the next reading: the dropped ones took none.
  EXPECT_EQ(chip.read_block(kStart + 4 * kPeriod), (Block{vy3310::kDrdy, 4, 5, 6, 0}));
  // Dropped measurements are not counted here: four periods have passed, two measurements were
  // stored.
  EXPECT_EQ(chip.model().measurements(), 2u);
}

TEST(ChipModelMeasureMode, DrdyRisingWithTheNextMeasurementLatchesFirst) {
  // With a delay of one period, DRDY for the first measurement rises at the tick of the second.
  // DRDY has to be handled first: it latches {1, 1, 1} and the second measurement is dropped. The
  // other order would overwrite the block with {2, 2, 2}.
  Chip chip({.drdy_delay = kPeriod,
             .field = std::make_shared<RawReadings>(std::vector<RawReading>{{1, 1, 1, 0, 0}, {2, 2, 2, 0, 0}})});
  chip.write(kStart, vy3310::kCntl1, {kMeasure});
  EXPECT_EQ(chip.read_block(kStart + 2 * kPeriod), (Block{vy3310::kDrdy, 1, 1, 1, 0}));
  EXPECT_EQ(chip.model().dropped_measurements(), 1u);
}

TEST(ChipModelMeasureMode, ReadingStatus2AloneClearsDrdy) {
  Chip chip;
  chip.write(kStart, vy3310::kCntl1, {kMeasure});
  EXPECT_EQ(chip.read_one(kStart + kPeriod, vy3310::kStatus1), vy3310::kDrdy);
  // Read for its side effect; the value does not matter.
  chip.read_one(kStart + kPeriod, vy3310::kStatus2);
  EXPECT_EQ(chip.read_one(kStart + kPeriod, vy3310::kStatus1), 0);
}

TEST(ChipModelMeasureMode, LeavingDropsTheMeasurementInProgress) {
  Chip chip;
  chip.write(kStart, vy3310::kCntl1, {kMeasure});
  // One tick before the first measurement would finish. Power-down discards it, so the block stays
  // all zero however long the test waits.
  chip.write(kStart + kPeriod - 1, vy3310::kCntl1, {kPowerDown});
  EXPECT_EQ(chip.read_block(kStart + 5 * kPeriod), Block{});
  EXPECT_EQ(chip.model().measurements(), 0u);
}

TEST(ChipModelMeasureMode, DrdyDelayPostponesDrdyNotTheData) {
  Chip chip({.drdy_delay = milliseconds(3)});
  chip.write(kStart, vy3310::kCntl1, {kMeasure});
  // The data registers are filled at the period's end while STATUS1 still reads 0. Seven bytes
  // stop before STATUS2, so this early look does not touch the pending DRDY. The last two bytes,
  // 186 and 255, are Z = -70.
  EXPECT_EQ(chip.read(kStart + kPeriod, vy3310::kStatus1, 7), (std::vector<std::uint8_t>{0, 0, 0, 40, 0, 186, 255}));
  EXPECT_EQ(chip.read_one(kStart + kPeriod + milliseconds(3) - 1, vy3310::kStatus1), 0);
  EXPECT_EQ(chip.read_one(kStart + kPeriod + milliseconds(3), vy3310::kStatus1), vy3310::kDrdy);
}

TEST(ChipModelMeasureMode, DrdyNeverRisesWhileMeasurementsGoOn) {
  // Without DRDY nothing latches the block, so each measurement overwrites the one before and none
  // is dropped: after two periods the second reading shows, and after ten the last reading,
  // repeated, with all ten counted.
  Chip chip({.drdy_never = true,
             .field = std::make_shared<RawReadings>(
                 std::vector<RawReading>{{1, 1, 1, 0, 0}, {2, 2, 2, 0, 0}, {3, 3, 3, 0, 0}})});
  chip.write(kStart, vy3310::kCntl1, {kMeasure});
  EXPECT_EQ(chip.read_block(kStart + 2 * kPeriod), (Block{0, 2, 2, 2, 0}));
  EXPECT_EQ(chip.read_block(kStart + 10 * kPeriod), (Block{0, 3, 3, 3, 0}));
  EXPECT_EQ(chip.model().measurements(), 10u);
}

TEST(ChipModelMeasureMode, RawReadingsLandInOrderExactly) {
  // Raw readings skip the conversion: the extremes of a 16-bit count arrive unclamped, the first
  // status byte is combined with DRDY, and the second reaches STATUS2 unchanged. Once the list
  // runs out, its last reading repeats.
  Chip chip({.field = std::make_shared<RawReadings>(
                 std::vector<RawReading>{{-1, 32767, -32768, 0x02, vy3310::kOverflow}, {100, -200, 300, 0, 0xFF}})});
  chip.write(kStart, vy3310::kCntl1, {kMeasure});
  EXPECT_EQ(chip.read_block(kStart + kPeriod), (Block{vy3310::kDrdy | 0x02, -1, 32767, -32768, vy3310::kOverflow}));
  EXPECT_EQ(chip.read_block(kStart + 2 * kPeriod), (Block{vy3310::kDrdy, 100, -200, 300, 0xFF}));
  EXPECT_EQ(chip.read_block(kStart + 3 * kPeriod), (Block{vy3310::kDrdy, 100, -200, 300, 0xFF}));
}

TEST(ChipModelMeasureMode, EachAxisUsesItsOwnAdjustmentAndTheResolutionAtMeasurement) {
  // The same 60 uT on all axes isolates the adjustment: 0, 128 and 255 give 200, 100 and 67
  // counts.
  Chip chip({.adjustment = {0, 128, 255}, .field = std::make_shared<ConstantField>(60.0, 60.0, 60.0)});
  chip.write(kStart, vy3310::kCntl1, {kMeasure});
  EXPECT_EQ(chip.read_block(kStart + kPeriod), (Block{vy3310::kDrdy, 200, 100, 67, 0}));
  // The mode stays the same, so no power-down is needed. The new resolution applies to the
  // measurement due one period later, which gives 800, 400 and 267 counts.
  chip.write(kStart + kPeriod, vy3310::kCntl1, {kMeasure | kOutput16});
  EXPECT_EQ(chip.read_block(kStart + 2 * kPeriod), (Block{vy3310::kDrdy, 800, 400, 267, vy3310::kResolution16}));
}

TEST(ChipModelMeasureMode, OverflowOnOneAxisFlagsTheReading) {
  // At 0.15 uT per count only Y goes out of range: 5000 / 0.15 = 33333 is clamped to 32760. X and
  // Z keep their true counts of 1000 and -1000, and the single overflow flag covers the whole
  // reading.
  Chip chip({.field = std::make_shared<ConstantField>(150.0, 5000.0, -150.0)});
  chip.write(kStart, vy3310::kCntl1, {kMeasure | kOutput16});
  EXPECT_EQ(chip.read_block(kStart + kPeriod),
            (Block{vy3310::kDrdy, 1000, 32760, -1000, vy3310::kResolution16 | vy3310::kOverflow}));
}

// --- Initial state ---

struct InitialCase {
  std::string name;
  std::uint8_t initial_cntl1;
  Ticks drdy_at;  // after power-on
  // CNTL1 after the first measurement. Self-test ends in power-down and keeps the upper bits, so
  // 0xE8 becomes 0xE0; measure mode stays as it is.
  std::uint8_t cntl1_after;
};

class ChipModelInitialMode : public testing::TestWithParam<InitialCase> {};

TEST_P(ChipModelInitialMode, RunsFromPowerOn) {
  const InitialCase& c = GetParam();
  // A power-on time other than zero shows that the initial mode's first measurement is counted
  // from power-on, not from tick 0.
  const Ticks power_on = seconds(5);
  Chip chip({.self_field_ut = {0.0, 0.0, 0.0}, .initial_cntl1 = c.initial_cntl1, .power_on = power_on});
  EXPECT_EQ(chip.read_one(power_on + c.drdy_at - 1, vy3310::kStatus1), 0);
  EXPECT_EQ(chip.read_one(power_on + c.drdy_at, vy3310::kStatus1), vy3310::kDrdy);
  EXPECT_EQ(chip.model().cntl1(), c.cntl1_after);
}

INSTANTIATE_TEST_SUITE_P(Odd, ChipModelInitialMode,
                         testing::Values(InitialCase{"measuring", kMeasure, kPeriod, kMeasure},
                                         InitialCase{"in_self_test", 0xE8, milliseconds(8), 0xE0}),
                         case_name<InitialCase>);

// --- Self-test ---

struct SelfTestCase {
  std::string name;
  std::uint8_t astc;
  std::uint8_t cntl1;
  Block block;
  // Only the mode is cleared when the self-test ends: kSelfTest | kOutput16 leaves kOutput16.
  std::uint8_t cntl1_after;
};

class ChipModelSelfTest : public testing::TestWithParam<SelfTestCase> {};

TEST_P(ChipModelSelfTest, MeasuresOnceThenPowersDown) {
  const SelfTestCase& c = GetParam();
  // A self-test takes 8 ms from the mode write, less than a measure period.
  const Ticks done = kStart + milliseconds(8);
  Chip chip;
  chip.write(kStart, vy3310::kAstc, {c.astc});
  chip.write(kStart, vy3310::kCntl1, {c.cntl1});
  EXPECT_EQ(chip.read_one(done - 1, vy3310::kStatus1), 0);
  // Must come before the read at done, since that read carries the model past the end of the
  // self-test and the mode falls back to power-down.
  EXPECT_EQ(chip.model().mode(), kSelfTest);
  EXPECT_EQ(chip.read_block(done), c.block);
  EXPECT_EQ(chip.model().cntl1(), c.cntl1_after);
  // A second later there is still no new data: a self-test measures once, where measure mode would
  // have gone on.
  EXPECT_EQ(chip.read_block(done + seconds(1)).status1, 0);
  EXPECT_EQ(chip.model().measurements(), 1u);
  EXPECT_TRUE(chip.rules().empty());
}

// The self field replaces the surrounding one: Y reads 0 although the default field has 24 uT
// there, and with the self field off all axes are 0. On Z, -300 uT gives -300 / 0.6 = -500 counts,
// or -300 / 0.15 = -2000 in 16-bit mode.
INSTANTIATE_TEST_SUITE_P(Fields, ChipModelSelfTest,
                         testing::Values(
                             // The default self field {0, 0, -300} uT.
                             SelfTestCase{
                                 "self_field_14_bit", vy3310::kSelfField, kSelfTest, {vy3310::kDrdy, 0, 0, -500, 0}, 0},
                             SelfTestCase{"self_field_16_bit",
                                          vy3310::kSelfField,
                                          kSelfTest | kOutput16,
                                          {vy3310::kDrdy, 0, 0, -2000, vy3310::kResolution16},
                                          kOutput16},
                             SelfTestCase{"self_field_off", 0, kSelfTest, {vy3310::kDrdy, 0, 0, 0, 0}, 0}),
                         case_name<SelfTestCase>);

TEST(ChipModelSelfTestEnd, ReturnToPowerDownStartsTheSettleTime) {
  Chip chip;
  chip.write(kStart, vy3310::kCntl1, {kSelfTest});
  const Ticks done = kStart + milliseconds(8);
  // No read comes in between: the stamp on this write is what brings the self-test to its end at 8
  // ms, and the settle time runs from that end. The refused write does not restart it, as the same
  // write one tick later is accepted.
  chip.write(done + kSettle - 1, vy3310::kCntl1, {kMeasure});
  EXPECT_EQ(chip.rules(), expected_rules(kTooSoon));
  chip.write(done + kSettle, vy3310::kCntl1, {kMeasure});
  EXPECT_EQ(chip.model().mode(), kMeasure);
}

// --- Registers ---

TEST(ChipModelRegisters, IdentityIsConfigured) {
  // The identity byte can be set to another value, so a driver's check for the wrong chip can be
  // exercised.
  Chip chip({.identity = 0x31});
  EXPECT_EQ(chip.read_one(kStart, vy3310::kWia), 0x31);
}

TEST(ChipModelRegisters, ReadsAndWritesMoveThroughSuccessiveRegisters) {
  Chip chip;
  // One write fills three registers in turn. 0xE0 is power-down with upper bits set, so it starts
  // no mode and reports nothing.
  chip.write(kStart, vy3310::kCntl1, {0xE0, 0x00, vy3310::kSelfField});
  EXPECT_EQ(chip.read(kStart, vy3310::kCntl1, 3), (std::vector<std::uint8_t>{0xE0, 0x00, vy3310::kSelfField}));
  // The register address wraps: after 0xFF the next byte comes from register 0, the identity.
  EXPECT_EQ(chip.read(kStart, 0xFF, 2), (std::vector<std::uint8_t>{0x00, vy3310::kIdentity}));
  EXPECT_TRUE(chip.rules().empty());
}

TEST(ChipModelRegisters, RegistersTheChipLacksReadZero) {
  Chip chip;
  EXPECT_EQ(chip.read(kStart, 0x01, 1), std::vector<std::uint8_t>(1, 0));
  EXPECT_EQ(chip.read(kStart, 0x0D, 3), std::vector<std::uint8_t>(3, 0));
  // From 0x13 up to 0xFF is 237 bytes; one more would wrap round to the identity byte. Reading
  // absent registers is no misuse, unlike writing them. The fuse bytes just below 0x13 are left
  // out because reading them outside fuse access mode is reported.
  EXPECT_EQ(chip.read(kStart, 0x13, 0xFF - 0x13 + 1), std::vector<std::uint8_t>(0xFF - 0x13 + 1, 0));
  EXPECT_TRUE(chip.rules().empty());
}

struct RefusedWriteCase {
  std::string name;
  std::uint8_t reg;
  std::string rule;
};

class ChipModelRefusedWrite : public testing::TestWithParam<RefusedWriteCase> {};

TEST_P(ChipModelRefusedWrite, LeavesTheRegistersAndIsReported) {
  // Fuse access mode makes the fuse bytes readable, so these cases show that they still cannot be
  // written then.
  Chip chip({.initial_cntl1 = kFuseAccess});
  // A copy taken before the write, so the comparison covers the whole register file and not just
  // the addressed register.
  const Vy3310Model::Registers before = chip.model().registers();
  chip.write(kStart, GetParam().reg, {0xA5});
  EXPECT_EQ(chip.model().registers(), before);
  EXPECT_EQ(chip.rules(), expected_rules(GetParam().rule));
}

const std::string kReadOnly = "chip.write_to_read_only";
const std::string kUnknownRegister = "chip.unknown_register";

// Registers that exist but take no writes give kReadOnly; addresses in the gaps, from 0x01 after
// the identity to 0xFF at the very end, give kUnknownRegister.
INSTANTIATE_TEST_SUITE_P(Registers, ChipModelRefusedWrite,
                         testing::Values(RefusedWriteCase{"wia", vy3310::kWia, kReadOnly},
                                         RefusedWriteCase{"status1", vy3310::kStatus1, kReadOnly},
                                         RefusedWriteCase{"hxl", vy3310::kHxl, kReadOnly},
                                         RefusedWriteCase{"status2", vy3310::kStatus2, kReadOnly},
                                         RefusedWriteCase{"asax_in_fuse_mode", vy3310::kAsax, kReadOnly},
                                         RefusedWriteCase{"asaz_in_fuse_mode", vy3310::kAsaz, kReadOnly},
                                         RefusedWriteCase{"gap_after_wia", 0x01, kUnknownRegister},
                                         RefusedWriteCase{"gap_after_astc", 0x0D, kUnknownRegister},
                                         RefusedWriteCase{"after_the_fuse_bytes", 0x13, kUnknownRegister},
                                         RefusedWriteCase{"last_address", 0xFF, kUnknownRegister}),
                         case_name<RefusedWriteCase>);

TEST(ChipModelFuse, BytesReadOnlyInFuseAccessMode) {
  Chip chip({.adjustment = {0x9A, 0x9B, 0xA7}});
  const std::string kOutside = "chip.fuse_read_outside_fuse_mode";
  // Outside fuse access mode the bytes read as zero and the read is reported once, not once for
  // each of its three bytes.
  EXPECT_EQ(chip.read(kStart, vy3310::kAsax, vy3310::kFuseLength), std::vector<std::uint8_t>(3, 0));
  EXPECT_EQ(chip.rules(), expected_rules(kOutside));

  chip.write(kStart, vy3310::kCntl1, {kFuseAccess});
  EXPECT_EQ(chip.read(kStart, vy3310::kAsax, vy3310::kFuseLength), (std::vector<std::uint8_t>{0x9A, 0x9B, 0xA7}));
  EXPECT_EQ(chip.rules().size(), 1u);

  chip.write(kStart, vy3310::kCntl1, {kPowerDown});
  // Leaving the mode hides the bytes again at once, and this read adds a second finding of the
  // same rule.
  EXPECT_EQ(chip.read_one(kStart, vy3310::kAsay), 0);
  EXPECT_EQ(chip.rules(), (std::vector<std::string>{kOutside, kOutside}));
}

// --- Soft reset ---

TEST(ChipModelSoftReset, RestoresTheDefaults) {
  Chip chip;
  chip.write(kStart, vy3310::kAstc, {vy3310::kSelfField});
  chip.write(kStart, vy3310::kCntl1, {0xE0 | kMeasure | kOutput16});
  // The tick at which the first measurement falls due. The registers must come out cleared all the
  // same, with no counts or DRDY left from it.
  const Ticks reset_at = kStart + kPeriod;
  chip.write(reset_at, vy3310::kCntl2, {vy3310::kSoftReset});
  Vy3310Model::Registers expected{};
  expected[vy3310::kWia] = vy3310::kIdentity;
  // The reset has only just begun at this tick, so its bit still reads as set.
  expected[vy3310::kCntl2] = vy3310::kSoftReset;
  EXPECT_EQ(chip.model().registers(), expected);
  EXPECT_EQ(chip.read_block(reset_at + seconds(1)), Block{});  // measurements stopped
  chip.write(reset_at + seconds(1), vy3310::kCntl1, {kMeasure});
  EXPECT_EQ(chip.model().mode(), kMeasure);
  EXPECT_TRUE(chip.rules().empty());
}

TEST(ChipModelSoftReset, EntersPowerDownAtTheResetWrite) {
  Chip chip({.initial_cntl1 = kMeasure});
  chip.write(kStart, vy3310::kCntl2, {vy3310::kSoftReset});
  // The chip was measuring, and the reset put it into power-down. The settle time applies here as
  // after a power-down write, so a mode written one tick short of 100 us is refused.
  chip.write(kStart + kSettle - 1, vy3310::kCntl1, {kMeasure});
  EXPECT_EQ(chip.rules(), expected_rules(kTooSoon));
}

struct ResetCase {
  std::string name;
  // How long CNTL2 keeps showing the reset bit; no value means the reset does not complete.
  std::optional<Ticks> soft_reset_time;
  std::vector<std::pair<Ticks, std::uint8_t>> cntl2_after_reset;  // time after the reset write, CNTL2 read
};

class ChipModelSoftResetCompletion : public testing::TestWithParam<ResetCase> {};

TEST_P(ChipModelSoftResetCompletion, Cntl2ReadsOneUntilDone) {
  Chip chip({.soft_reset_time = GetParam().soft_reset_time});
  EXPECT_EQ(chip.read_one(kStart, vy3310::kCntl2), 0);
  chip.write(kStart, vy3310::kCntl2, {vy3310::kSoftReset});
  // The times within a case must rise, since the model does not go back for an earlier stamp.
  for (const auto& [after, value] : GetParam().cntl2_after_reset) {
    EXPECT_EQ(chip.read_one(kStart + after, vy3310::kCntl2), value) << after << " ticks after the reset";
  }
}

// Each finishing case checks the last tick that reads 1 and the first that reads 0. The stuck one
// still reads 1 after an hour.
INSTANTIATE_TEST_SUITE_P(
    Resets, ChipModelSoftResetCompletion,
    testing::Values(
        ResetCase{"default_100_us", microseconds(100), {{0, 1}, {microseconds(100) - 1, 1}, {microseconds(100), 0}}},
        ResetCase{
            "slow_5_ms", milliseconds(5), {{microseconds(100), 1}, {milliseconds(5) - 1, 1}, {milliseconds(5), 0}}},
        ResetCase{"stuck", std::nullopt, {{0, 1}, {seconds(3600), 1}}}),
    case_name<ResetCase>);

// The second stamp, 50 us, lies within the default 100 us reset, so a model that went back in time
// would read 1 again.
TEST(ChipModelTime, NeverRunsBack) {
  Chip chip;
  chip.write(kStart, vy3310::kCntl2, {vy3310::kSoftReset});
  EXPECT_EQ(chip.read_one(kStart + milliseconds(1), vy3310::kCntl2), 0);
  // A sequence stamped earlier than one already seen happens at the later time: the reset stays complete.
  EXPECT_EQ(chip.read_one(kStart + microseconds(50), vy3310::kCntl2), 0);
  EXPECT_EQ(chip.model().now(), kStart + milliseconds(1));
}

// --- Transfer shapes ---

struct Step {
  i2c::Direction direction;
  std::vector<std::uint8_t> bytes;  // written, or the read buffer's size in zeros
};
Step write_step(std::vector<std::uint8_t> bytes) {
  return {i2c::Direction::write, std::move(bytes)};
}
Step read_step(std::size_t length) {
  return {i2c::Direction::read, std::vector<std::uint8_t>(length)};
}

struct ShapeCase {
  std::string name;
  std::vector<Step> steps;
  // Index of the transfer that breaks the shape, 0 for an empty sequence. In two_reads the first
  // two transfers are fine and the third is at fault, hence 2.
  std::size_t failed_transfer;
};

class ChipModelTransferShape : public testing::TestWithParam<ShapeCase> {};

TEST_P(ChipModelTransferShape, IsRefusedWithADataNak) {
  Chip chip;
  // Fills the read buffers so that any byte the model writes shows up.
  constexpr std::uint8_t kUntouched = 0xEE;
  // Working copies, since the test parameter is const and a read transfer needs memory it may
  // write to. The transfers are built in a second loop, once buffers has stopped growing, because
  // growth can move its elements.
  std::vector<std::vector<std::uint8_t>> buffers;
  for (const Step& step : GetParam().steps) {
    buffers.push_back(step.direction == i2c::Direction::write
                          ? step.bytes
                          : std::vector<std::uint8_t>(step.bytes.size(), kUntouched));
  }
  std::vector<i2c::Transfer> transfers;
  for (std::size_t index = 0; index < buffers.size(); ++index)
    transfers.push_back({GetParam().steps[index].direction, buffers[index]});

  const i2c::DeviceResponse response = chip.model().execute(transfers, kStart);
  EXPECT_EQ(response.outcome, i2c::Outcome::data_nak);
  EXPECT_EQ(response.failed_transfer, GetParam().failed_transfer);
  EXPECT_EQ(chip.rules(), expected_rules("chip.transfer_shape"));
  EXPECT_EQ(chip.model().mode(), kPowerDown);  // no CNTL1 write went through
  // Nothing may be carried out before the whole sequence is checked: in two_reads the first read
  // is well formed, yet its buffer must keep 0xEE too.
  for (std::size_t index = 0; index < buffers.size(); ++index) {
    if (GetParam().steps[index].direction == i2c::Direction::read) {
      EXPECT_EQ(buffers[index], std::vector<std::uint8_t>(buffers[index].size(), kUntouched));
    }
  }
}

// The accepted shapes used elsewhere in these tests are a single write of a register and its
// values, and a one-byte write followed by one read. Several cases here carry a write of kMeasure
// to CNTL1, which would change the mode if a sequence were applied piece by piece.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ChipModelTransferShape,
    testing::Values(ShapeCase{"empty_sequence", {}, 0}, ShapeCase{"read_without_register", {read_step(1)}, 0},
                    ShapeCase{"empty_write", {write_step({})}, 0},
                    ShapeCase{"read_then_write", {read_step(1), write_step({vy3310::kCntl1, kMeasure})}, 0},
                    ShapeCase{"two_reads", {write_step({vy3310::kWia}), read_step(1), read_step(1)}, 2},
                    ShapeCase{"data_written_before_read", {write_step({vy3310::kCntl1, kMeasure}), read_step(1)}, 1},
                    ShapeCase{"two_writes", {write_step({vy3310::kCntl1}), write_step({vy3310::kCntl1, kMeasure})}, 1},
                    ShapeCase{"empty_read", {write_step({vy3310::kWia}), read_step(0)}, 1}),
    case_name<ShapeCase>);

// --- Misuse reporting ---

TEST(ChipModelMisuse, SinkGetsEachFindingWithItsSequenceTime) {
  std::vector<Misuse> sunk;
  // Declared before the model is made so that the sink can call back into it. The sink captures
  // the pointer by reference, so the model does not hold a share in itself.
  std::shared_ptr<Vy3310Model> model;
  model = std::make_shared<Vy3310Model>(Vy3310Config{}, [&](const Misuse& misuse) {
    sunk.push_back(misuse);
    EXPECT_EQ(model->mode(), kPowerDown);  // the sink runs outside the model's lock
  });
  std::vector<std::uint8_t> bytes{vy3310::kCntl1, 0x05};
  std::vector<i2c::Transfer> transfers{{i2c::Direction::write, bytes}};
  model->execute(transfers, milliseconds(7));
  ASSERT_EQ(sunk.size(), 1u);
  EXPECT_EQ(sunk[0].rule, kUnknownMode);
  // The finding carries the stamp given to execute, so a report can be matched to its sequence.
  EXPECT_EQ(sunk[0].time, milliseconds(7));
  ASSERT_EQ(model->findings().size(), 1u);
  EXPECT_EQ(model->findings()[0].message, sunk[0].message);
}

// A model reaches no platform of its own accord: the board that owns it hands it its reporter (board_test.cpp).
TEST(ChipModelMisuse, WithoutASinkIsKeptAndReachesNoPlatform) {
  // A platform exists while the misuse happens, so an accidental report to it would show in its
  // verifier.
  Platform platform;
  Chip chip;
  chip.write(kStart, vy3310::kCntl1, {kMeasure});
  chip.write(kStart, vy3310::kCntl1, {kFuseAccess});
  EXPECT_EQ(chip.rules(), std::vector<std::string>{kWithoutPowerDown});
  EXPECT_TRUE(platform.verifier().findings().empty()) << platform.verifier().report_text();
}

// --- On a bus, behind a fault layer ---

TEST(ChipModelOnTheBus, WorksBehindAFaultLayer) {
  constexpr std::uint16_t kAddress = 0x0C;
  auto model = std::make_shared<Vy3310Model>();
  auto faults = std::make_shared<i2c::FaultyDevice>(model);
  // Refuses the first write to CNTL1 and then lets the rest through, so sending the same sequence
  // again succeeds.
  faults->add_rule({.register_address = vy3310::kCntl1, .count = 1, .action = i2c::FaultAction::data_nak});
  i2c::Controller controller("i2c1", 400'000);
  controller.attach(kAddress, faults);

  std::vector<std::uint8_t> mode_write{vy3310::kCntl1, kMeasure};
  std::vector<i2c::Transfer> write_sequence{{i2c::Direction::write, mode_write}};
  const i2c::Controller::Result refused = controller.execute(kAddress, write_sequence, kStart);
  EXPECT_EQ(refused.status, STATUS_DEVICE_PROTOCOL_ERROR);
  // The fault layer answered in the model's place: the bus reports a protocol error and the mode
  // has not changed.
  EXPECT_EQ(model->mode(), kPowerDown);

  // The retry begins when the refused sequence has left the bus. Measure mode counts from this
  // start time, which is why DRDY is expected at exactly entered + kPeriod.
  const Ticks entered = kStart + refused.duration;
  EXPECT_EQ(controller.execute(kAddress, write_sequence, entered).status, STATUS_SUCCESS);
  EXPECT_EQ(model->mode(), kMeasure);

  std::vector<std::uint8_t> address{vy3310::kStatus1};
  std::vector<std::uint8_t> block(vy3310::kDataLength);
  std::vector<i2c::Transfer> read_sequence{{i2c::Direction::write, address}, {i2c::Direction::read, block}};
  // Starting one tick early is enough to miss the measurement. The read covers STATUS2, but with
  // nothing latched yet it takes nothing away from the next one.
  EXPECT_EQ(controller.execute(kAddress, read_sequence, entered + kPeriod - 1).status, STATUS_SUCCESS);
  EXPECT_EQ(block[0], 0);  // STATUS1
  EXPECT_EQ(controller.execute(kAddress, read_sequence, entered + kPeriod).status, STATUS_SUCCESS);
  EXPECT_EQ(block, (std::vector<std::uint8_t>{vy3310::kDrdy, 0, 0, 40, 0, 186, 255, 0}));
  EXPECT_TRUE(model->findings().empty());
}

}  // namespace
}  // namespace sim::chip
