// Readings: the data-ready wait, the conversion to microtesla bit for bit, and the mounting rotation.
#include "chip/reading.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "sim/kernel/float_state.h"
#include "tests/support/chip_fixture.h"
#include "tests/support/float_bits.h"
#include "tests/support/trace_recording.h"

namespace {

namespace vy3310 = sim::chip::vy3310;

using testsupport::bits;

// A data block with the given raw axes and STATUS2.
std::array<UCHAR, 8> block(SHORT x, SHORT y, SHORT z, UCHAR status2, UCHAR status1 = vy3310::kDrdy) {
  // Converting to USHORT first makes the mask and the shift work on the two's-complement pattern,
  // so negative axes split correctly: -22 is 0xFFEA and goes in as 0xEA, then 0xFF. The low byte
  // of an axis comes first, and STATUS2 closes the block.
  auto u = [](SHORT v) { return static_cast<USHORT>(v); };
  return {status1,
          static_cast<UCHAR>(u(x) & 0xFF),
          static_cast<UCHAR>(u(x) >> 8),
          static_cast<UCHAR>(u(y) & 0xFF),
          static_cast<UCHAR>(u(y) >> 8),
          static_cast<UCHAR>(u(z) & 0xFF),
          static_cast<UCHAR>(u(z) >> 8),
          status2};
}

// STATUS2 values for the last byte of a block: with the resolution bit clear the reading counts as
// 14-bit, with it set as 16-bit.
constexpr UCHAR R14 = 0x00;
constexpr UCHAR R16 = vy3310::kResolution16;

struct ConversionCase {
  const char* name;
  std::array<UCHAR, 8> block;
  float factor14;  // every axis
  // Both factors go into the context whatever the block's resolution. When they differ, picking
  // the wrong one shows up in the result.
  float factor16;
  // Expected results as bit patterns, so a last-bit rounding difference fails too. A plain 0 here
  // means positive zero.
  std::uint32_t x_bits, y_bits, z_bits;
};

class Conversion : public testsupport::PlatformTest, public ::testing::WithParamInterface<ConversionCase> {};

// Runs one block through the conversion with the same pair of factors on the three axes. Clamping
// comes before scaling: a raw 8191 at 14 bits becomes 8190 and is then multiplied by the factor.
TEST_P(Conversion, ClampsToTheReadingsResolutionAndScalesRoundingOnce) {
  const ConversionCase& c = GetParam();
  DEVICE_CONTEXT context{};
  for (int axis = 0; axis < 3; ++axis) {
    context.ScaleFactor14[axis] = c.factor14;
    context.ScaleFactor16[axis] = c.factor16;
  }
  FLOAT field[3] = {};
  run([&] {
    // Lives until the lambda returns, so the conversion's floating-point work happens while the
    // state is saved.
    const sim::SavedFloatState float_state;
    Vyl3310RegToMicroTesla(&context, c.block.data(), field);
  });
  // The streamed value prints the field in decimal when a comparison of bit patterns fails, which
  // is easier to read than two integers.
  EXPECT_EQ(bits(field[0]), c.x_bits) << field[0];
  EXPECT_EQ(bits(field[1]), c.y_bits) << field[1];
  EXPECT_EQ(bits(field[2]), c.z_bits) << field[2];
}

// 0.6f and 0.15f: the factors of an adjustment of 128; (0x00, 0xFF, 0xA8) factors from the bring-up examples.
constexpr float k06 = 0.6f, k015 = 0.15f;

// With factors of 1.0f the result shows the clamp limit itself. The two full-scale cases meet at
// the same field: 8190 x 0.6 and 32760 x 0.15 are both 4914. In the last case the 14-bit factor is
// 100.0f, so 150 can come only from the 16-bit factor, and the overflow bit beside the resolution
// bit must not disturb that choice. The lambda at the end turns the name field into the test name,
// so names have to be unique and made of characters gtest accepts.
INSTANTIATE_TEST_SUITE_P(
    Blocks, Conversion,
    ::testing::Values(
        // raw -32768 clamps to the resolution's limit
        ConversionCase{"MostNegativeAt14Bit", block(-32768, 0, 0, R14), 1.0f, 1.0f, bits(-8190.0f), 0, 0},
        ConversionCase{"MostNegativeAt16Bit", block(-32768, 0, 0, R16), 1.0f, 1.0f, bits(-32760.0f), 0, 0},
        ConversionCase{"Above14BitLimit", block(8191, 8190, -8191, R14), 1.0f, 1.0f, bits(8190.0f), bits(8190.0f),
                       bits(-8190.0f)},
        ConversionCase{"Above16BitLimit", block(32767, 32760, -32761, R16), 1.0f, 1.0f, bits(32760.0f), bits(32760.0f),
                       bits(-32760.0f)},
        ConversionCase{"FullScale14", block(8190, 8190, 8190, R14), k06, k015, bits(4914.0f), bits(4914.0f),
                       bits(4914.0f)},
        ConversionCase{"FullScale16", block(32760, 32760, 32760, R16), k06, k015, bits(4914.0f), bits(4914.0f),
                       bits(4914.0f)},
        // 0.6f x 100 = 60.0000023841857..., rounded once to 60.000003814697265625
        ConversionCase{"Hundred14", block(100, -100, 0, R14), k06, k015, 0x42700001u, 0xC2700001u, 0},
        ConversionCase{"Thousand16", block(1000, 0, -1000, R16), k06, k015, bits(150.0f), 0, bits(-150.0f)},
        // The resolution follows STATUS2 of the reading: a 16-bit block uses the 16-bit factors.
        ConversionCase{"ResolutionFromStatus2", block(1000, 1000, 1000, R16 | vy3310::kOverflow), 100.0f, k015,
                       bits(150.0f), bits(150.0f), bits(150.0f)}),
    [](const auto& info) { return info.param.name; });

// The conversion's two traces (level 5, flags 8) and nothing else: the raw values before clamping, then the stored
// values truncated toward zero.
struct ConversionTraceCase {
  const char* name;
  std::array<UCHAR, 8> block;
  const char* raw;
  const char* microtesla;
};

class ConversionTraces : public testsupport::PlatformTest, public ::testing::WithParamInterface<ConversionTraceCase> {};

// Uses the 0.6f and 0.15f factors throughout, so the second trace can be worked out from the
// first: -32768 is traced raw, clamps to -8190 and is traced again as -4914.
TEST_P(ConversionTraces, ShowTheRawValuesBeforeClampingAndTheResultTruncated) {
  const ConversionTraceCase& c = GetParam();
  DEVICE_CONTEXT context{};
  for (int axis = 0; axis < 3; ++axis) {
    context.ScaleFactor14[axis] = k06;
    context.ScaleFactor16[axis] = k015;
  }
  FLOAT field[3] = {};
  // Set up before the run so that both traces fall within the recording.
  testsupport::TraceRecording recording;
  run([&] {
    const sim::SavedFloatState float_state;
    Vyl3310RegToMicroTesla(&context, c.block.data(), field);
  });
  // Comparing the whole list checks the order and the count as well: an additional trace, or the
  // result traced before the raw values, fails.
  EXPECT_EQ(recording.calls(), (std::vector<testsupport::TraceCall>{{5, 8, c.raw}, {5, 8, c.microtesla}}));
}

// The out-of-range inputs tell the two traces apart. A raw trace taken after the clamp would show
// -8190 or -32760 in place of -32768. At 16 bits, 1000 x 0.15 gives the 150 in the second case.
INSTANTIATE_TEST_SUITE_P(
    Traces, ConversionTraces,
    ::testing::Values(ConversionTraceCase{"MinusFullScaleAt14Bit", block(-32768, 8191, 0, R14),
                                          "Vyl3310RegToMicroTesla RegToMicroTesla Reg:(-32768, 8191, 0)\n",
                                          "Vyl3310RegToMicroTesla RegToMicroTesla uT:(-4914, 4914, 0)\n"},
                      ConversionTraceCase{"MinusFullScaleAt16Bit", block(-32768, 32767, 1000, R16),
                                          "Vyl3310RegToMicroTesla RegToMicroTesla Reg:(-32768, 32767, 1000)\n",
                                          "Vyl3310RegToMicroTesla RegToMicroTesla uT:(-4914, 4914, 150)\n"},
                      // 0.6 and -0.6 both truncate to 0; 60.0000038 to 60.
                      ConversionTraceCase{"TruncatedTowardZero", block(1, -1, 100, R14),
                                          "Vyl3310RegToMicroTesla RegToMicroTesla Reg:(1, -1, 100)\n",
                                          "Vyl3310RegToMicroTesla RegToMicroTesla uT:(0, 0, 60)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// TranslateAxes has an exit trace and no entry trace, also after refusing a missing argument.
TEST(TranslateAxesTraces, OnlyTheExitTraceWithSuccessAfterEitherOutcome) {
  // The first call is valid and adds one trace; the second has no matrix and adds two, its error
  // and then the same exit trace. That makes three in call order.
  sim::Platform platform;
  testsupport::TraceRecording recording;
  const FLOAT matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  FLOAT vector[3] = {1, 2, 3};
  platform.scheduler().run("t", [&] {
    TranslateAxes(matrix, vector);
    TranslateAxes(nullptr, vector);
  });
  EXPECT_EQ(recording.calls(),
            (std::vector<testsupport::TraceCall>{{5, 4, "-TranslateAxes:Success:00000000\n"},
                                                 {2, 0x4000, "TranslateAxes ERROR! Invalid parameter!\n"},
                                                 {5, 4, "-TranslateAxes:Success:00000000\n"}}));
}

TEST(ConversionTable, HoldsTheLimitsAndNominalSensitivities) {
  // Index 0 is the 14-bit row and index 1 the 16-bit row. The limits are symmetric, which is why
  // -32768 has to be clamped and cannot pass through.
  EXPECT_EQ(OutputResolutionTable[0].Lowest, -8190);
  EXPECT_EQ(OutputResolutionTable[0].Highest, 8190);
  EXPECT_EQ(bits(OutputResolutionTable[0].NominalSensitivity), bits(0.6f));
  EXPECT_EQ(OutputResolutionTable[1].Lowest, -32760);
  EXPECT_EQ(OutputResolutionTable[1].Highest, 32760);
  EXPECT_EQ(bits(OutputResolutionTable[1].NominalSensitivity), bits(0.15f));
}

TEST(ConversionPerAxis, UsesEachAxisOwnFactor) {
  sim::Platform platform;
  DEVICE_CONTEXT context{};
  // Three different factors with the same raw count of 10 on each axis, so a result differs from
  // its neighbours only through its factor, and a mixed-up index is caught.
  const float f14[3] = {0.300000011920928955078125f, 0.897656261920928955078125f, 0.69375002384185791015625f};
  // The 16-bit factors stay zero, so a conversion that chose them would return 0 and fail.
  std::memcpy(context.ScaleFactor14, f14, sizeof(f14));
  FLOAT field[3];
  auto raw = block(10, 10, 10, R14);
  platform.scheduler().run("t", [&] {
    const sim::SavedFloatState float_state;
    Vyl3310RegToMicroTesla(&context, raw.data(), field);
  });
  for (int axis = 0; axis < 3; ++axis) {
    // A 24-bit float significand times 10 fits a double exactly, so the cast back to float is the
    // one rounding in the expected value.
    EXPECT_EQ(bits(field[axis]), bits(static_cast<float>(static_cast<double>(f14[axis]) * 10.0))) << axis;
  }
}

TEST(TranslateAxesTest, EveryRowUsesTheValuesOnEntry) {
  sim::Platform platform;
  // Stored row by row: row 0 picks y, row 1 picks x and row 2 negates z. Because the first two
  // swap, a version that wrote vector[0] before computing row 1 would read back -2.25 and leave it
  // in vector[1], where 1.5 is expected.
  const FLOAT matrix[9] = {0, 1, 0, 1, 0, 0, 0, 0, -1};
  FLOAT vector[3] = {1.5f, -2.25f, 3.0f};
  platform.scheduler().run("t", [&] {
    const sim::SavedFloatState float_state;
    TranslateAxes(matrix, vector);
  });
  EXPECT_EQ(vector[0], -2.25f);
  EXPECT_EQ(vector[1], 1.5f);
  EXPECT_EQ(vector[2], -3.0f);
  EXPECT_EQ(platform.debug_text(), "");
}

TEST(TranslateAxesTest, SumsInDoubleInTheOrderYThenXThenZAndRoundsOnce) {
  sim::Platform platform;
  // With a single-precision sum, 1 + 2^-24 would be lost twice; in double it survives until the one rounding.
  const float tiny = std::bit_cast<float>(0x33800000u);  // 2^-24
  // The first row adds the three elements; the zero rows keep the other results out of the
  // picture.
  const FLOAT matrix[9] = {1, 1, 1, 0, 0, 0, 0, 0, 0};
  FLOAT vector[3] = {tiny, 1.0f, tiny};
  platform.scheduler().run("t", [&] {
    const sim::SavedFloatState float_state;
    TranslateAxes(matrix, vector);
  });
  EXPECT_EQ(bits(vector[0]), bits(1.0f + 2 * tiny)) << "1 + 2^-23 is representable; two float additions give 1";
}

TEST(TranslateAxesTest, MissingArgumentLeavesTheVectorAndSaysSo) {
  sim::Platform platform;
  const FLOAT matrix[9] = {0, 1, 0, 1, 0, 0, 0, 0, -1};
  FLOAT vector[3] = {1.5f, -2.25f, 3.0f};
  platform.scheduler().run("t", [&] {
    const sim::SavedFloatState float_state;

    // One argument is missing per call, and the other is valid. Each refusal logs its own line,
    // and the vector handed to the first call must keep its values.
    TranslateAxes(nullptr, vector);
    TranslateAxes(matrix, nullptr);
  });
  EXPECT_EQ(vector[0], 1.5f);
  EXPECT_EQ(vector[1], -2.25f);
  EXPECT_EQ(vector[2], 3.0f);
  EXPECT_EQ(platform.debug_text(),
            "TranslateAxes ERROR! Invalid parameter!\nTranslateAxes ERROR! Invalid parameter!\n");
}

// The data-ready wait against a chip whose DRDY rises on a chosen read.
struct DataReadyCase {
  const char* name;
  int ready_on_read;  // 0: never
  NTSTATUS status;
  std::size_t reads;
  // One fewer than the reads, since a pause lies between two reads and none follows the last: 3
  // reads have 2 pauses.
  sim::Ticks pauses;
  const char* message;
};

class DataReadyWait : public testsupport::ChipTest, public ::testing::WithParamInterface<DataReadyCase> {};

TEST_P(DataReadyWait, ReadsAllEightBytesUntilDrdyWithFiveMillisecondPauses) {
  const DataReadyCase& c = GetParam();
  int reads = 0;
  // This hook supplies the status byte for a read of STATUS1 and counts the polls. Once the chosen
  // read is reached DRDY stays set; with ready_on_read at 0 it stays clear.
  registers_->on_read(vy3310::kStatus1, [&](std::uint8_t) -> std::uint8_t {
    ++reads;
    return (c.ready_on_read != 0 && reads >= c.ready_on_read) ? vy3310::kDrdy : 0;
  });
  // The stored status byte is 0, so a DRDY bit in the output must come from the hook above.
  auto data = block(11, -22, 33, R16, 0);
  std::memcpy(&reg(vy3310::kStatus1), data.data(), data.size());
  UCHAR out[8] = {};
  NTSTATUS status = 0;
  sim::Ticks elapsed = 0;
  run([&] {
    // The clock is read inside the run, directly around the call, so setup does not count towards
    // the elapsed time.
    sim::Ticks start = now();
    status = Vyl3310ReadRegDataWait(&context_, out);
    elapsed = now() - start;
  });
  EXPECT_EQ(status, c.status);
  auto entries = bus_log_->entries();
  ASSERT_EQ(entries.size(), c.reads);
  // A poll writes the one register address and reads eight bytes, so the status byte and the axes
  // it vouches for arrive in the same transfer.
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.written, (std::vector<std::uint8_t>{vy3310::kStatus1}));
    EXPECT_EQ(entry.read.size(), 8u);
  }
  constexpr sim::Ticks kReadTime = 2550;
  // A pause is 50000 ticks, the five milliseconds of the test's name. Ready on the third read
  // gives 3 x 2550 + 2 x 50000 = 107650 ticks.
  EXPECT_EQ(elapsed, static_cast<sim::Ticks>(c.reads) * kReadTime + c.pauses * 50000);
  EXPECT_EQ(debug_text(), c.message);
  if (NT_SUCCESS(status)) {
    EXPECT_EQ(out[0] & vy3310::kDrdy, vy3310::kDrdy);
    EXPECT_EQ(out[1], 11);
    EXPECT_EQ(out[7], R16);
  }
}

// The last two cases sit on either side of the limit: DRDY on read 102 still succeeds, and without
// it the wait gives up after the same 102 reads and 101 pauses.
INSTANTIATE_TEST_SUITE_P(Drdy, DataReadyWait,
                         ::testing::Values(DataReadyCase{"ReadyOnFirstRead", 1, STATUS_SUCCESS, 1, 0, ""},
                                           DataReadyCase{"ReadyOnThirdRead", 3, STATUS_SUCCESS, 3, 2, ""},
                                           DataReadyCase{"ReadyOnLastRead", 102, STATUS_SUCCESS, 102, 101, ""},
                                           DataReadyCase{
                                               "NeverReady", 0, STATUS_DEVICE_NOT_READY, 102, 101,
                                               "Vyl3310ReadRegDataWait Error! Failed waiting for DRDY to be set\n"}),
                         [](const auto& info) { return info.param.name; });

// A plain TEST_F on the parameterised fixture: it runs once, outside the table, and must not call
// GetParam().
TEST_F(DataReadyWait, FailedReadEndsTheWaitWithItsStatus) {
  // The 1 lets one read through before the failure. That read finds DRDY clear because of the hook
  // below, so the wait goes on to a second read, which fails. Both appear in the bus log.
  fail(vy3310::kStatus1, sim::i2c::SequenceKind::write_then_read, 1);
  registers_->on_read(vy3310::kStatus1, [](std::uint8_t) -> std::uint8_t { return 0; });
  UCHAR out[8];
  NTSTATUS status = 0;
  run([&] { status = Vyl3310ReadRegDataWait(&context_, out); });
  EXPECT_EQ(status, testsupport::kNak);
  EXPECT_EQ(bus_log_->entries().size(), 2u);
  // The transfer layer reports first and the wait adds its own line, so one failure leaves two
  // messages.
  EXPECT_EQ(debug_text(),
            "Error: I2C IOCTL_SPB_EXECUTE_SEQUENCE Failed. 0xc0000186\n"
            "Vyl3310ReadRegDataWait Error! I2CReadRegister(registers) failed: 0XC0000186\n");
}

}  // namespace
