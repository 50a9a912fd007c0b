// The board engineer's commands as a user runs them: --bus-vcd, a board replaying a capture, and `mounting`; what
// each says and its exit code, for good input and bad (a malformed VCD, a capture of another address, an empty or
// unturning run, an unwritable output).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/host/process.h"
#include "tests/support/tool_process.h"

namespace {

namespace fs = std::filesystem;

using testsupport::kSource;

// The static is filled on the first call and returned by copy afterwards, so the cases run in one
// process share one folder and must use file names that do not clash. The process id in the name
// keeps test programs running side by side apart.
fs::path dir() {
  static const fs::path made = [] {
    fs::path path = fs::path(testing::TempDir()) / fmt::format("board_engineer_cli_{}", ::getpid());
    fs::create_directories(path);
    return path;
  }();
  return made;
}

// Binary mode writes the text byte for byte, and the temporary stream closes at the end of the
// statement, so the file is complete before the tool starts to read it.
void write(const std::string& name, const std::string& text) {
  std::ofstream(dir() / name, std::ios::binary) << text;
}

// The tool run in this test's folder.
sim::host::ProcessOutput vy3310sim_here(std::vector<std::string> arguments) {
  // The parameter is a copy, so moving it on leaves the case's own argument list as it was.
  return testsupport::run_vy3310sim(std::move(arguments), dir());
}

// The cases fill this aggregate by position, so a new field goes at the end with a default, as
// `makes` does, or each case has to change.
struct CliCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits and
  // underscores only.
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // written into the folder the command runs in
  std::vector<std::vector<std::string>> before;            // commands run first, each must exit 0
  std::vector<std::string> arguments;
  int exit_code;
  // A part of the output is enough; the rest is not compared.
  std::string says;        // in its standard output or error
  std::string makes = {};  // a VCD it must leave, whole (empty: none)
};

// googletest finds this by argument-dependent lookup and shows the case's name instead of dumping
// the struct's bytes.
void PrintTo(const CliCase& c, std::ostream* out) {
  *out << c.name;
}

class BoardEngineerCli : public ::testing::TestWithParam<CliCase> {};

// The order matters: the files come first because the preparing commands may read them
// (still.toml), and those commands come before the tested one because it may read what they leave
// (still.jsonl).
TEST_P(BoardEngineerCli, ExitsAndSays) {
  const CliCase& c = GetParam();
  for (const auto& [name, text] : c.files) write(name, text);
  for (const auto& command : c.before) {
    const auto result = vy3310sim_here(command);
    // Stops the case here, since the tested command would otherwise be judged on a run file that
    // is absent or half made.
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }
  const auto result = vy3310sim_here(c.arguments);
  // Checked before the exit code, so that a tool that did not run shows its failure text and not a
  // misleading code.
  ASSERT_TRUE(result.ran()) << result.failure;
  EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
  // Both streams are joined, output before error, so a case need not say which one carries the
  // message.
  EXPECT_NE((result.out + result.err).find(c.says), std::string::npos) << result.out << result.err;
  if (!c.makes.empty()) {
    std::ifstream made(dir() / c.makes, std::ios::binary);
    std::ostringstream text;
    text << made.rdbuf();
    // Searching backwards from position 0 can match only at position 0, so this tests that the
    // file starts with the header.
    EXPECT_EQ(text.str().rfind("$version vy3310sim $end\n", 0), 0u) << c.makes;
    // Both lines are high at tick 0, then the signal `"` falls at tick 1 while `!` stays high. On
    // I2C a data line falling under a high clock is a START.
    EXPECT_NE(text.str().find("$enddefinitions $end\n#0\n1!\n1\"\n#1\n0\"\n"), std::string::npos)
        << "idle, then the first START one unit after tick 0";
  }
}

// ReplayedCapture uses this one string both in the board file and in the message it expects, so
// the two agree wherever the source tree lies.
const std::string kCapture = (kSource / "scenarios/captures/reference_run.vcd").string();

// Expected exit codes are 0 for success, 2 for input or output the tool refuses, and 1 when
// `mounting` fits a matrix other than the firmware's. MountingWrongJson gets its 1 by seating the
// chip at the identity while the firmware keeps its default rows. In MalformedVcd the text has
// `bogus` as its fifth line, hence `bad.vcd:5`. Address 0x200 is 512, beyond the 127 that 7 bits
// hold. A device with turn rate 0 gives the fit no change of direction to work from.
INSTANTIATE_TEST_SUITE_P(
    Commands, BoardEngineerCli,
    ::testing::Values(
        CliCase{"BusVcdWritten",
                {},
                {},
                {"run", "--virtual", "--seconds", "0.2", "--bus-vcd", "bus.vcd", "--out", "run.csv"},
                0,
                "verifier findings  0",
                "bus.vcd"},
        CliCase{"BusVcdUnwritable",
                {},
                {},
                {"run", "--virtual", "--seconds", "0.2", "--bus-vcd", "/nonexistent/bus.vcd"},
                2,
                "vy3310sim: cannot write /nonexistent/bus.vcd: No such file or directory"},
        CliCase{"ScenarioBusVcdUnwritable",
                {},
                {},
                {"scenario", (kSource / "scenarios/bus_stall.toml").string(), "--bus-vcd", "/nonexistent/bus.vcd"},
                2,
                "vy3310sim: cannot write /nonexistent/bus.vcd: No such file or directory"},
        CliCase{"BusVcdOfATenBitAddress",
                {{"ten_bit.toml", "[bus]\naddress = 0x200\n"}},
                {},
                {"run", "--virtual", "--seconds", "0.2", "--board", "ten_bit.toml", "--bus-vcd", "ten_bit.vcd"},
                2,
                "--bus-vcd: the chip's address 0x200 is a 10-bit address; the waveform draws 7-bit ones"},
        CliCase{"ScenarioBusVcd",
                {},
                {},
                {"scenario", (kSource / "scenarios/bus_stall.toml").string(), "--bus-vcd", "stall.vcd"},
                0,
                "PASS",
                "stall.vcd"},
        CliCase{"ReplayedCapture",
                {{"replay.toml", "[chip]\ncapture = \"" + kCapture + "\"\n"}},
                {},
                {"run", "--virtual", "--seconds", "0.5", "--board", "replay.toml", "--out", "replayed.csv"},
                0,
                "readings replayed from " + kCapture + " (10 data blocks)"},
        CliCase{"MalformedVcd",
                {{"bad.vcd", "$timescale 1 us $end\n$enddefinitions $end\n#0\n1!\nbogus\n"},
                 {"bad.toml", "[chip]\ncapture = \"bad.vcd\"\n"}},
                {},
                {"run", "--virtual", "--board", "bad.toml"},
                2,
                "bad.vcd:5: malformed VCD: \"bogus\" is neither a time stamp nor a value change"},
        CliCase{"CaptureOfAnotherAddress",
                {{"other.toml", "[chip]\ncapture = \"" + kCapture + "\"\n[bus]\naddress = 0x0D\n"}},
                {},
                {"run", "--virtual", "--board", "other.toml"},
                2,
                "no transfers to the board's chip at 0x0D: the capture's transfers go to 0x0C"},
        CliCase{"MountingOfAnEmptyRun",
                {{"empty.csv", "timestamp_100ns,time_s,x_ut,y_ut,z_ut,magnitude_ut,heading_deg\n"}},
                {},
                {"mounting", "empty.csv"},
                2,
                "empty.csv: no samples: the run delivered nothing to fit"},
        CliCase{"MountingOfAStillDevice",
                {{"still.toml", "[device]\nturn_rate_dps = 0\n"}},
                {{"run", "--virtual", "--seconds", "3", "--board", "still.toml", "--format", "jsonl", "--out",
                  "still.jsonl"}},
                {"mounting", "still.jsonl", "--board", "still.toml"},
                2,
                "the run cannot determine the rotation"},
        CliCase{"MountingRight",
                {},
                {{"run", "--virtual", "--seconds", "20", "--format", "csv", "--out", "right.csv"}},
                {"mounting", "right.csv"},
                0,
                "firmware matrix: right"},
        CliCase{"MountingWrongJson",
                {{"turned.toml", "[chip]\nmounting = [[1, 0, 0], [0, 1, 0], [0, 0, 1]]\n"}},
                {{"run", "--virtual", "--seconds", "20", "--board", "turned.toml", "--format", "csv", "--out",
                  "turned.csv"}},
                {"mounting", "turned.csv", "--board", "turned.toml", "--json"},
                1,
                "\"rows\": [\n    \"1 0 0\",\n    \"0 1 0\",\n    \"0 0 1\"\n  ]"},
        // The invariants judge samples by the firmware's matrix, which the driver turns them by, not by where the
        // chip really sits.
        CliCase{"ExploreOnATiltedChip",
                {{"tilted.toml", "name = \"tilted\"\nboard = \"" +
                                     (kSource / "scenarios/boards/tilted_chip.toml").string() +
                                     "\"\n[[step]]\ncall = \"add_device\"\n"}},
                {},
                {"explore", "--scenario", "tilted.toml", "--seeds", "1..10"},
                0,
                "0 violations"},
        CliCase{"MountingHelp", {}, {}, {"mounting", "--help"}, 0, "Fit the chip's mounting"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
