// The chip model replaying a capture: each read of the data block takes the next captured block once its time has
// come, and only after the one before was read to STATUS2; the chip's own measurements store nothing.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "sim/chip/vy3310_model.h"
#include "sim/chip/vy3310_registers.h"

namespace sim::chip {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Two blocks share the 5 ms time and the third is due at 20 ms. The constant field would give
// counts of about 17, 33 and 50, unlike any captured axis value, so a measurement of the chip's
// own leaking into the data block would be noticed.
class Replay : public ::testing::Test {
 protected:
  Replay()
      : model_(Vy3310Config{.field = std::make_shared<ConstantField>(10.0, 20.0, 30.0),
                            .replay = std::make_shared<const std::vector<CapturedBlock>>(std::vector<CapturedBlock>{
                                {milliseconds(5), {0x01, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x10}},
                                {milliseconds(5), {0x02, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x00}},
                                {milliseconds(20), {0x03, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x18}}})},
               [](const Misuse&) {}) {}

  // Sets the register address with a one-byte write and reads on from there in the same sequence.
  // The transfers refer to the two local buffers, and execute fills data through them.
  Bytes read(Ticks at, std::uint8_t reg, std::size_t count) {
    Bytes address{reg};
    Bytes data(count);
    std::vector<i2c::Transfer> transfers{{i2c::Direction::write, address}, {i2c::Direction::read, data}};
    EXPECT_EQ(model_.execute(transfers, at).outcome, i2c::Outcome::ack);
    return data;
  }
  // Eight bytes from STATUS1 end with STATUS2, so each call also frees the block for the next one.
  Bytes block(Ticks at) { return read(at, vy3310::kStatus1, vy3310::kDataLength); }
  void measure(Ticks at) {
    Bytes bytes{vy3310::kCntl1, vy3310::kMeasure};
    std::vector<i2c::Transfer> transfers{{i2c::Direction::write, bytes}};
    model_.execute(transfers, at);
  }

  Vy3310Model model_;
};

TEST_F(Replay, EachBlockReadTakesTheNextCapturedBlockAtItsTime) {
  measure(milliseconds(1));  // the chip's own measurements (at 11 ms, 21 ms, ...) must not show
  EXPECT_EQ(block(milliseconds(4)), Bytes(8, 0)) << "before the first block's time: nothing ready";
  EXPECT_EQ(block(milliseconds(5)), (Bytes{0x01, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x10}));
  EXPECT_EQ(block(milliseconds(5)), (Bytes{0x02, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x00}))
      << "a second block at the same time comes with the second read";
  EXPECT_EQ(block(milliseconds(19)), (Bytes{0x00, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x00}))
      << "early: the block as the last read left it, STATUS1 clear";
  EXPECT_EQ(block(milliseconds(30)), (Bytes{0x03, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x18})) << "late: still the next";
  EXPECT_EQ(block(milliseconds(40)), (Bytes{0x00, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x18})) << "after the last";
  // Six block reads took three blocks: the reads at 4, 19 and 40 ms found none due and counted
  // nothing.
  EXPECT_EQ(model_.replayed_blocks(), 3u);
}

TEST_F(Replay, OnlyReadingStatus2FreesTheBlockForTheNext) {
  // Both 5 ms blocks are already due at 6 ms, so time holds nothing back here: whether the first
  // block was read to STATUS2 is what decides.
  EXPECT_EQ(read(milliseconds(6), vy3310::kStatus1, 1), Bytes{0x01});
  EXPECT_EQ(read(milliseconds(6), vy3310::kStatus1, 1), Bytes{0x01}) << "STATUS1 alone does not free the block";
  // Seven bytes from HXL reach STATUS2 without touching STATUS1, which is enough to free the
  // block.
  EXPECT_EQ(read(milliseconds(6), vy3310::kHxl, 7), (Bytes{0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x10}));
  EXPECT_EQ(read(milliseconds(6), vy3310::kStatus1, 1), Bytes{0x02}) << "the second block, taken by this read";
  EXPECT_EQ(model_.replayed_blocks(), 2u);
  EXPECT_EQ(read(milliseconds(6), vy3310::kWia, 1), Bytes{vy3310::kIdentity}) << "other registers as ever";
  EXPECT_EQ(model_.replayed_blocks(), 2u);
}

}  // namespace
}  // namespace sim::chip
