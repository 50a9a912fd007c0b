// Boards that replay a capture: a run's own --bus-vcd waveform, decoded by sigrok-cli and replayed, gives the same
// samples bit for bit (and so do the same waveform as a sigrok session, the same blocks as CSV and the shipped
// example capture); a bad capture is
// refused with an error that names the file and the place.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/host/process.h"
#include "sim/simulation.h"
#include "tests/support/driver_image.h"
#include "tests/support/tool_process.h"
#include "tools/board/board_build.h"
#include "tools/files/bus_vcd_output.h"
#include "tools/files/capture_file.h"
#include "tools/files/sigrok_i2c.h"

namespace {

namespace fs = std::filesystem;

using testsupport::kSource;
const fs::path kShippedCapture = kSource / "scenarios/captures/reference_run.vcd";
// How the shipped capture was made: vy3310sim run --virtual --seconds 0.5 --bus-vcd FILE (the built-in board).
constexpr sim::Ticks kShippedAcquisition = sim::milliseconds(500);

fs::path temp(const std::string& name) {
  return fs::path(testing::TempDir()) / fmt::format("capture_test_{}_{}", ::getpid(), name);
}

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

using testsupport::read_file;

struct BoardRun {
  std::vector<MAG_SAMPLE> samples;
  std::string error;
};

// The default call sequence on a board, virtual time; with `vcd`, the bus drawn into it.
BoardRun run_board(const tools::BoardDescription& board, const fs::path& vcd = {}) {
  BoardRun run;
  tools::BuiltBoard built = tools::build_board(board);
  if (!built.error.empty()) return {{}, built.error};
  sim::SimulationBuild made = sim::Simulation::create(built.options);
  if (!made.simulation) return {{}, made.error};
  sim::Simulation& system = *made.simulation;
  if (!system.load_shared(testsupport::driver_image()).ok()) return {{}, "the driver image did not load"};
  std::unique_ptr<tools::BusVcdOutput> output;
  if (!vcd.empty()) {
    output = tools::BusVcdOutput::attach(system, vcd, run.error);
    if (!output) return run;
  }
  sim::DefaultScriptOptions script;
  script.acquisition = kShippedAcquisition;
  const sim::RunReport report = system.run_script(sim::default_script(script));
  if (output) run.error = output->finish();
  if (!report.clean()) run.error += "the run was not clean: " + report.run.report;
  for (const auto& sample : report.samples) run.samples.push_back(sample.record);
  return run;
}

// Bit for bit: the timestamp and each float's bits.
void expect_same_samples(const std::vector<MAG_SAMPLE>& want, const std::vector<MAG_SAMPLE>& got) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Timestamp, want[i].Timestamp) << "sample " << i;
    EXPECT_EQ(std::memcmp(got[i].Field, want[i].Field, sizeof want[i].Field), 0) << "sample " << i;
  }
}

tools::BoardDescription replaying(const fs::path& capture) {
  tools::BoardDescription board;
  board.capture = capture;
  // Nothing of the field model may reach the samples: a different place, motion and noise.
  board.place = "Sydney";
  board.turn_rate_dps = -40.0;
  board.noise_seed = 7;
  return board;
}

TEST(CaptureReplay, ARunsOwnWaveformReplayedGivesTheSameSamplesBitForBit) {
  const fs::path vcd = temp("own.vcd");
  const BoardRun original = run_board(tools::BoardDescription{}, vcd);
  ASSERT_EQ(original.error, "");
  ASSERT_GE(original.samples.size(), 5u);

  const BoardRun replayed = run_board(replaying(vcd));
  ASSERT_EQ(replayed.error, "");
  expect_same_samples(original.samples, replayed.samples);

  // The same blocks as raw register readings in CSV.
  const tools::CaptureLoad blocks = tools::load_capture(vcd, 0x0C);
  ASSERT_EQ(blocks.error, "");
  std::string csv = "# from the run's own waveform\ntime_s,st1,hxl,hxh,hyl,hyh,hzl,hzh,st2\n";
  for (const auto& block : blocks.blocks) {
    csv += fmt::format("{}", static_cast<double>(block.time) / sim::kTicksPerSecond);
    for (std::uint8_t byte : block.block) csv += fmt::format(",0x{:02x}", byte);
    csv += "\n";
  }
  write(temp("own.csv"), csv);
  const BoardRun from_csv = run_board(replaying(temp("own.csv")));
  ASSERT_EQ(from_csv.error, "");
  expect_same_samples(original.samples, from_csv.samples);

  // The same waveform as a sigrok session, as PulseView saves one.
  const fs::path session = temp("own.sr");
  sim::host::ProcessOptions options;
  options.work_dir = fs::path(testing::TempDir());
  const sim::host::ProcessOutput converted =
      sim::host::run_process({"sigrok-cli", "-i", vcd.string(), "-I", "vcd:skip=0", "-o", session.string()}, options);
  ASSERT_TRUE(converted.ran() && converted.exit_code == 0) << converted.failure << converted.err;
  const BoardRun from_session = run_board(replaying(session));
  ASSERT_EQ(from_session.error, "");
  expect_same_samples(original.samples, from_session.samples);
  fs::remove(session);

  // The shipped example is such a capture of the built-in board.
  const BoardRun shipped = run_board(replaying(kShippedCapture));
  ASSERT_EQ(shipped.error, "");
  expect_same_samples(original.samples, shipped.samples);
  fs::remove(vcd);
  fs::remove(temp("own.csv"));
}

// The waveform keeps the bus's real spacing, as a board's logic analyser records it: every START comes at least the
// bus-free time after the STOP before it (1.3 us at 400 kHz, 130 samples at the VCD's 100 MHz), also where the
// driver sends one sequence right after another (bring-up, the first reading after power-up). Such a capture
// replays on time: the driver's reads come when the captured ones did, so no block is missed for being early and
// the samples are the original run's, timestamps included.
TEST(CaptureReplay, ACaptureAtTheBusesRealSpacingReplaysOnTime) {
  const fs::path vcd = temp("spaced.vcd");
  const BoardRun original = run_board(tools::BoardDescription{}, vcd);
  ASSERT_EQ(original.error, "");
  ASSERT_GE(original.samples.size(), 5u);

  const tools::DecodedBus bus = tools::decode_i2c_capture(vcd, "SCL", "SDA");
  ASSERT_EQ(bus.error, "");
  ASSERT_EQ(bus.samplerate, 100'000'000u);
  constexpr std::int64_t kBusFreeSamples = 130;
  std::size_t back_to_back = 0;
  for (std::size_t index = 1; index < bus.sequences.size(); ++index) {
    const tools::DecodedSequence& before = bus.sequences[index - 1];
    ASSERT_TRUE(before.stop_sample.has_value()) << "sequence " << index - 1;
    const std::int64_t free = bus.sequences[index].start_sample - *before.stop_sample;
    EXPECT_GE(free, kBusFreeSamples) << "sequence " << index << " at sample " << bus.sequences[index].start_sample;
    if (free < 2 * kBusFreeSamples) ++back_to_back;
  }
  EXPECT_GE(back_to_back, 10u) << "bring-up sends its sequences one right after another";

  const BoardRun replayed = run_board(replaying(vcd));
  ASSERT_EQ(replayed.error, "");
  expect_same_samples(original.samples, replayed.samples);
  fs::remove(vcd);
}

// A CSV capture's times are seconds: rows spaced further apart than the run's 100 ms interval come out as samples
// no sooner than their times (the driver's polls find DRDY clear until a row's time comes, pausing 5 ms each
// time), each with its row's data, one sample a row.
TEST(CaptureReplay, ACsvCapturesRowsComeAtTheirTimesInSeconds) {
  const fs::path vcd = temp("rows.vcd");
  const BoardRun original = run_board(tools::BoardDescription{}, vcd);
  ASSERT_EQ(original.error, "");
  const tools::CaptureLoad blocks = tools::load_capture(vcd, 0x0C);
  ASSERT_EQ(blocks.error, "");
  fs::remove(vcd);
  std::vector<sim::chip::CapturedBlock> ready;  // the blocks with DRDY set: the self-test's, then the readings'
  for (const auto& block : blocks.blocks) {
    if ((block.block[0] & 0x01) != 0) ready.push_back(block);
  }
  ASSERT_GE(ready.size(), 4u);
  ASSERT_GE(original.samples.size(), 3u);

  const double row_times[] = {0.1, 0.25, 0.4};  // 150 ms apart, all within the 0.5 s run
  std::string csv = "time_s,st1,hxl,hxh,hyl,hyh,hzl,hzh,st2\n";
  auto row = [&](double time, const sim::chip::CapturedBlock& block) {
    csv += fmt::format("{}", time);
    for (std::uint8_t byte : block.block) csv += fmt::format(",{}", byte);
    csv += "\n";
  };
  row(0.0, ready[0]);  // for the bring-up's self-test
  for (std::size_t j = 0; j < 3; ++j) row(row_times[j], ready[1 + j]);
  write(temp("rows.csv"), csv);
  const BoardRun replayed = run_board(replaying(temp("rows.csv")));
  fs::remove(temp("rows.csv"));
  ASSERT_EQ(replayed.error, "");

  ASSERT_EQ(replayed.samples.size(), 3u);
  for (std::size_t j = 0; j < 3; ++j) {
    SCOPED_TRACE(j);
    const auto due = static_cast<std::uint64_t>(row_times[j] * sim::kTicksPerSecond);
    // Read by the first poll at or after the row's time: within a 5 ms pause and a reading's bus time.
    EXPECT_GE(replayed.samples[j].Timestamp, due);
    EXPECT_LE(replayed.samples[j].Timestamp, due + sim::milliseconds(5) + 2 * 2'550);
    EXPECT_EQ(std::memcmp(replayed.samples[j].Field, original.samples[j].Field, sizeof original.samples[j].Field), 0);
  }
}

// Decoder annotations as sigrok-cli prints them, for captures a logic analyser could have made.
std::string annotations(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

struct BadCapture {
  const char* name;
  std::vector<std::string> annotations;
  std::uint16_t address;
  std::string error;
};

void PrintTo(const BadCapture& c, std::ostream* out) {
  *out << c.name;
}

class BadDecodedCapture : public ::testing::TestWithParam<BadCapture> {};

TEST_P(BadDecodedCapture, IsRefusedNamingThePlace) {
  const BadCapture& bad = GetParam();
  tools::DecodedBus bus = tools::parse_i2c_annotations(annotations(bad.annotations), "cap.vcd");
  ASSERT_EQ(bus.error, "");
  bus.samplerate = 1'000'000;
  EXPECT_EQ(tools::blocks_of(bus, bad.address, "cap.vcd").error, bad.error);
}

// A whole data-block read of 0x0C at sample 100, then what each case adds.
std::vector<std::string> block_read(std::size_t bytes, bool stop = true) {
  std::vector<std::string> lines = {"100-100 i2c-1: Start",
                                    "101-118 i2c-1: Address write: 0C",
                                    "119-120 i2c-1: ACK",
                                    "121-138 i2c-1: Data write: 02",
                                    "139-140 i2c-1: ACK",
                                    "141-141 i2c-1: Start repeat",
                                    "142-159 i2c-1: Address read: 0C",
                                    "160-161 i2c-1: ACK"};
  for (std::size_t i = 0; i < bytes; ++i) {
    lines.push_back(fmt::format("{}-{} i2c-1: Data read: {:02X}", 162 + 20 * i, 180 + 20 * i, i));
    lines.push_back(fmt::format("{}-{} i2c-1: {}", 180 + 20 * i, 181 + 20 * i, i + 1 == bytes ? "NACK" : "ACK"));
  }
  if (stop) lines.push_back("400-400 i2c-1: Stop");
  return lines;
}

std::vector<BadCapture> bad_captures() {
  std::vector<std::string> cut_byte = block_read(3, false);
  cut_byte.pop_back();  // the third byte's acknowledge
  cut_byte.push_back("300-300 i2c-1: Stop");
  return {
      {"wrong_block_length", block_read(6), 0x0C,
       "cap.vcd: at 0.0001000 s (sample 100): a data-block read of 6 byte(s) from ST1 (0x02) at 0x0C: a block is 8 "
       "(ST1, six data bytes, ST2)"},
      {"ends_inside_a_transfer", block_read(8, false), 0x0C,
       "cap.vcd: at 0.0001000 s (sample 100): truncated transfer to 0x0C: the capture ends before its STOP"},
      {"byte_without_acknowledge", cut_byte, 0x0C,
       "cap.vcd: at 0.0001410 s (sample 141): truncated transfer to 0x0C: a byte without its acknowledge bit"},
      {"start_without_address",
       {"100-100 i2c-1: Start", "150-150 i2c-1: Stop"},
       0x0C,
       "cap.vcd: at 0.0001000 s (sample 100): truncated transfer: a START without a whole address byte after it"},
      {"another_devices_address", block_read(8), 0x0D,
       "cap.vcd: no transfers to the board's chip at 0x0D: the capture's transfers go to 0x0C"},
      {"no_data_reads",
       {"100-100 i2c-1: Start", "101-118 i2c-1: Address write: 0C", "119-120 i2c-1: ACK",
        "121-138 i2c-1: Data write: 0A", "139-140 i2c-1: ACK", "141-158 i2c-1: Data write: 16", "159-160 i2c-1: ACK",
        "170-170 i2c-1: Stop"},
       0x0C,
       "cap.vcd: no data reads: no transfer to 0x0C writes ST1's address (0x02) and reads the 8-byte block"},
      {"nothing",
       {},
       0x0C,
       "cap.vcd: no data reads: no transfer to 0x0C writes ST1's address (0x02) and reads the 8-byte block (the "
       "capture has no I2C traffic at all)"},
  };
}

INSTANTIATE_TEST_SUITE_P(Captures, BadDecodedCapture, ::testing::ValuesIn(bad_captures()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CaptureReplay, AGoodDecodedBlockReadGivesItsBlockAtItsStart) {
  tools::DecodedBus bus = tools::parse_i2c_annotations(annotations(block_read(8)), "cap.vcd");
  bus.samplerate = 1'000'000;
  const tools::CaptureLoad load = tools::blocks_of(bus, 0x0C, "cap.vcd");
  ASSERT_EQ(load.error, "");
  ASSERT_EQ(load.blocks.size(), 1u);
  EXPECT_EQ(load.blocks[0].time, sim::microseconds(100));
  EXPECT_EQ(load.blocks[0].block, (std::array<std::uint8_t, 8>{0, 1, 2, 3, 4, 5, 6, 7}));
}

struct BadFile {
  const char* name;
  const char* extension;
  std::string text;
  std::string error;  // after the file's name
};

void PrintTo(const BadFile& c, std::ostream* out) {
  *out << c.name;
}

class BadCaptureFile : public ::testing::TestWithParam<BadFile> {};

TEST_P(BadCaptureFile, IsRefusedNamingTheFileAndLine) {
  const BadFile& bad = GetParam();
  const fs::path path = temp(std::string(bad.name) + bad.extension);
  write(path, bad.text);
  const tools::CaptureLoad load = tools::load_capture(path, 0x0C);
  EXPECT_TRUE(load.blocks.empty());
  EXPECT_EQ(load.error, path.string() + bad.error);
  fs::remove(path);
}

const std::string kHeader =
    "$timescale 10 ns $end\n$var wire 1 ! SCL $end\n$var wire 1 \" SDA $end\n$enddefinitions $end\n";
const std::string kCsvHeader = "time_s,st1,hxl,hxh,hyl,hyh,hzl,hzh,st2\n";

std::vector<BadFile> bad_files() {
  return {
      {"vcd_garbage", ".vcd", kHeader + "#0\n1!\n1\"\nhello\n",
       ":8: malformed VCD: \"hello\" is neither a time stamp nor a value change"},
      {"vcd_time_backwards", ".vcd", kHeader + "#10\n1!\n#5\n0!\n", ":7: malformed VCD: time #5 comes after #10"},
      {"vcd_no_header", ".vcd", "#0\n1!\n", ": malformed VCD: no header ending in $enddefinitions"},
      {"vcd_no_timescale", ".vcd", "$var wire 1 ! SCL $end\n$enddefinitions $end\n",
       ":2: malformed VCD: the header has no $timescale"},
      {"vcd_other_channels", ".vcd",
       "$timescale 10 ns $end\n$var wire 1 ! CLK $end\n$var wire 1 \" SDA $end\n$enddefinitions "
       "$end\n#0\n1!\n1\"\n#10\n",
       ": the capture has no logic channel named \"SCL\" (the clock)"},
      // Found from the file before sigrok-cli runs, with the real cause.
      {"vcd_comment_among_changes", ".vcd", kHeader + "#0\n1!\n1\"\n$comment a note $end\n#10\n0\"\n",
       ":8: $comment among the value changes: sigrok-cli's VCD reader loses the changes around it; remove it, or move "
       "it into the header before $enddefinitions"},
      {"vcd_vector_clock", ".vcd",
       "$timescale 10 ns $end\n$var wire 8 ! SCL $end\n$var wire 1 \" SDA $end\n$enddefinitions $end\n#0\nb1 !\n",
       ": the signal \"SCL\" is a vector of 8 bits: the i2c decoder needs the clock and data as one-bit signals ($var "
       "wire 1)"},
      {"vcd_picoseconds_over_two_seconds", ".vcd",
       "$timescale 1 ps $end\n$var wire 1 ! SCL $end\n$var wire 1 \" SDA $end\n$enddefinitions $end\n#0\n1!\n1\"\n"
       "#2000000000000\n",
       ": its timescale of 1 ps over 2.000 s makes 2e+12 samples for sigrok-cli to decode (at most 2e+09, about a "
       "minute): write the capture with a coarser timescale (10 ns resolves a 400 kHz bus), or cut it to the part "
       "that matters"},
      {"csv_wrong_header", ".csv", "time,a,b\n",
       ":1: the first line must be the header " + kCsvHeader.substr(0, 38) + ", not \"time,a,b\""},
      {"csv_short_block", ".csv", kCsvHeader + "0.1,1,2,3,4,5,6,7\n",
       ":2: a row is a time and a data block of 8 bytes (ST1, six data bytes, ST2); this one has 7 byte(s)"},
      {"csv_bad_byte", ".csv", kCsvHeader + "0.1,1,2,3,4,5,6,7,0x100\n",
       ":2: byte 8 must be 0..255 (decimal or 0x hexadecimal), not \"0x100\""},
      {"csv_time_backwards", ".csv", kCsvHeader + "0.2,1,2,3,4,5,6,7,8\n0.1,1,2,3,4,5,6,7,8\n",
       ":3: time 0.1 s is before the row above's"},
      {"csv_empty", ".csv", "", ": empty: no header time_s,st1,hxl,hxh,hyl,hyh,hzl,hzh,st2 and no data reads"},
      {"csv_no_rows", ".csv", kCsvHeader, ": no data reads: the header has no rows under it"},
      {"unknown_kind", ".txt", "", ": a capture is a .vcd, a .sr (sigrok session) or a .csv file (by its extension)"},
  };
}

INSTANTIATE_TEST_SUITE_P(Files, BadCaptureFile, ::testing::ValuesIn(bad_files()),
                         [](const auto& info) { return std::string(info.param.name); });

// A sigrok session saved without its sample rate (here the first 2 ms of the shipped capture) cannot be timed: the
// refusal says so, not that sigrok-cli cannot read it.
TEST(CaptureReplay, ASessionWithoutASampleRateIsRefusedSayingSo) {
  const std::string path = VY3310_SOURCE_DIR "/scenarios/captures/no_samplerate.sr";
  const tools::CaptureLoad load = tools::load_capture(path, 0x0C);
  EXPECT_TRUE(load.blocks.empty());
  EXPECT_EQ(load.error, path +
                            ": the capture has no sample rate: without it no time of the capture can be known (save "
                            "the session with its sample rate)");
}

// After a replay the summary says how much of the capture was read, and when a run outlasts it, when it ran out.
TEST(CaptureSummary, SaysWhenTheCaptureRanOutAndWhatTheFiguresMean) {
  const std::vector<sim::chip::CapturedBlock> blocks = {
      {sim::microseconds(1000), {}}, {sim::microseconds(2000), {}}, {sim::microseconds(3000), {}}};
  const std::string out = tools::capture_summary(blocks, 3, sim::microseconds(10000));
  EXPECT_EQ(out,
            "capture            3 of its 3 data blocks read; it ran out at 0.0030 s, 0.0070 s before the run's end: "
            "after it the chip has no new data (DRDY stays low), so each poll fails its data-ready wait\n"
            "                   |B| and heading above are held against the field model, which only a capture of "
            "this simulation follows\n");
  // A run that ended before the capture did: nothing ran out.
  const std::string shorter = tools::capture_summary(blocks, 2, sim::microseconds(2500));
  EXPECT_TRUE(shorter.starts_with("capture            2 of its 3 data blocks read\n")) << shorter;
}

TEST(CaptureReplay, AWaveformCutShortIsATruncatedTransfer) {
  const std::string whole = read_file(kShippedCapture);
  // Cut inside the first data-block read's data: its START is drawn at 92821 (tick 9282 in the bus log, a unit
  // after it), its data bytes begin 7241 units later, at 100061: cut eight bits into them.
  const std::size_t at = whole.find("\n#102061\n");
  ASSERT_NE(at, std::string::npos);
  const fs::path cut = temp("cut.vcd");
  write(cut, whole.substr(0, at + 1));
  const tools::CaptureLoad load = tools::load_capture(cut, 0x0C);
  EXPECT_EQ(load.error, cut.string() +
                            ": at 0.0009282 s (sample 92821): truncated transfer to 0x0C: the capture ends "
                            "before its STOP");
  fs::remove(cut);
}

}  // namespace
