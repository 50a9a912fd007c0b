// Board files: the reference file is the built-in board, key for key; the example boards load; good files give the
// values they say, bounds included; every bad file is refused with the one exact line "FILE:LINE: KEY: what is
// wrong" and no board.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include "tools/files/board_description.h"

namespace {

namespace fs = std::filesystem;

// Three steps up from this source file: its name goes first, then `tools`, then `tests`, which
// leaves the root of the tree. Moving this file to another depth breaks the path.
const fs::path kBoards = fs::path(__FILE__).parent_path().parent_path().parent_path() / "scenarios" / "boards";

// Every field, so a difference names the field.
void expect_same_board(const tools::BoardDescription& got, const tools::BoardDescription& want) {
  // These are EXPECT checks, so one run reports each differing field. A field added to
  // BoardDescription needs a line here too, or a difference in it goes unnoticed.
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.place, want.place);
  // Doubles are compared exactly here and below, with no tolerance. That works because the same
  // decimal text gives the same double, so reference.toml has to spell its figures to the value of
  // the built-in ones.
  EXPECT_EQ(got.latitude_deg, want.latitude_deg);
  EXPECT_EQ(got.longitude_deg, want.longitude_deg);
  EXPECT_EQ(got.height_km, want.height_km);
  EXPECT_EQ(got.year, want.year);
  EXPECT_EQ(got.month, want.month);
  EXPECT_EQ(got.day, want.day);
  EXPECT_EQ(got.heading_deg, want.heading_deg);
  EXPECT_EQ(got.turn_rate_dps, want.turn_rate_dps);
  EXPECT_EQ(got.noise_ut, want.noise_ut);
  EXPECT_EQ(got.noise_seed, want.noise_seed);
  EXPECT_EQ(got.adjustment, want.adjustment);
  EXPECT_EQ(got.identity, want.identity);
  EXPECT_EQ(got.measurement_period_ms, want.measurement_period_ms);
  EXPECT_EQ(got.drdy_delay_ms, want.drdy_delay_ms);
  EXPECT_EQ(got.drdy_never, want.drdy_never);
  EXPECT_EQ(got.soft_reset_us, want.soft_reset_us);
  EXPECT_EQ(got.self_field_ut, want.self_field_ut);
  EXPECT_EQ(got.start_mode, want.start_mode);
  EXPECT_EQ(got.clock_hz, want.clock_hz);
  EXPECT_EQ(got.address, want.address);
  EXPECT_EQ(got.connection_id, want.connection_id);
  EXPECT_EQ(got.interrupt, want.interrupt);
  EXPECT_EQ(got.rotm, want.rotm);
  EXPECT_EQ(got.firmware_asl, want.firmware_asl);
  // Compared as well as the rows, because `rotm = false` is reported through this flag and not
  // through the list of rows.
  EXPECT_EQ(got.has_rotm, want.has_rotm);
  EXPECT_EQ(got.capture, want.capture);
  EXPECT_EQ(got.capture_scl, want.capture_scl);
  EXPECT_EQ(got.capture_sda, want.capture_sda);
  EXPECT_EQ(got.mounting, want.mounting);
}

TEST(BoardFileReference, LoadsAsExactlyTheBuiltInBoard) {
  const tools::BoardFileResult result = tools::load_board_file(kBoards / "reference.toml");
  // Must stop the test on failure, because the board is dereferenced below; the loader's error
  // text then explains why there is none.
  ASSERT_TRUE(result.board) << result.error;
  // A loaded board comes with an empty error, so a caller may go by either one.
  EXPECT_EQ(result.error, "");
  // A default-constructed BoardDescription is the built-in board. Changing a default in the struct
  // therefore means changing reference.toml with it.
  expect_same_board(*result.board, tools::BoardDescription{});
}

// A file holding nothing but a comment is valid TOML without keys, so each field has to keep its
// default. Together with the test above this shows that leaving a key out and writing its
// reference value come to the same.
TEST(BoardFileReference, AnEmptyFileIsTheBuiltInBoardToo) {
  // The process id keeps test programs that run at the same time from writing and removing each
  // other's file.
  const fs::path path = fs::path(testing::TempDir()) / fmt::format("board_file_empty_{}.toml", ::getpid());
  { std::ofstream(path) << "# nothing\n"; }
  const tools::BoardFileResult result = tools::load_board_file(path);
  // Removed before the assertions, so a failed one does not leave the file behind.
  fs::remove(path);
  ASSERT_TRUE(result.board) << result.error;
  expect_same_board(*result.board, tools::BoardDescription{});
}

// Board files written by the tests, in a fresh temporary folder that holds an ASL file "present.asl" and is removed
// when the tests end.
class BoardFileTemp {
 public:
  // Goes through instance(), so the first use by a test makes the folder, whichever test that is.
  // The reference stays good until the statics are destroyed at exit.
  static const fs::path& dir() { return instance().dir_; }
  // Adds `.toml` to the case's name. A second call with the same name overwrites the first file,
  // so case names keep the files apart.
  static fs::path write(const std::string& name, const std::string& text) {
    const fs::path path = dir() / (name + ".toml");
    // Binary mode keeps the line ends as given, and the stream closes with the statement, so the
    // loader sees the whole file.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

 private:
  // Private, so the single object in instance() is the only one and the folder is made once per
  // process.
  BoardFileTemp() {
    // mkdtemp needs the six X at the end and overwrites them in place with a unique suffix, so the
    // pattern has to be a string that can be written to.
    std::string pattern = (fs::path(testing::TempDir()) / "board_file_test_XXXXXX").string();
    // On failure mkdtemp returns null and `dir_` stays empty. The destructor then removes nothing,
    // and BoardFileFolder.IsMade reports the failure.
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    // AslBesideTheBoardFile and AslAndRotm name this file. An `asl` path that does not exist is
    // refused with `no such file`, so AslBesideTheBoardFile could not load without it.
    std::ofstream(dir_ / "present.asl") << "DefinitionBlock (\"\", \"SSDT\", 2, \"VYBRD\", \"MAG0\", 1) {}\n";
  }
  // Runs when the static in instance() is destroyed at program exit, after the tests have finished
  // with their files.
  ~BoardFileTemp() {
    std::error_code ignored;
    // The overload with an error code does not report a failed removal by throwing; an exception
    // leaving a destructor would end the program.
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }
  // A function-local static is made on first use, so no folder appears on disk unless a test asks
  // for one.
  static BoardFileTemp& instance() {
    static BoardFileTemp temp;
    return temp;
  }
  // Empty means that the folder could not be made.
  fs::path dir_;
};

TEST(BoardFileFolder, IsMade) {
  // An empty path is not a directory, so a failed mkdtemp shows up here as one plain failure
  // beside the many it causes in the file cases.
  ASSERT_TRUE(fs::is_directory(BoardFileTemp::dir())) << BoardFileTemp::dir();
}

// ---------------------------------------------------------------------------------------------------------------
// Example boards

struct ExampleCase {
  // Used as the end of the test's name, so it takes letters, digits and underscores only and must
  // be unique in its list.
  const char* name;
  // Relative to kBoards, since these files belong to the source tree and are not written by the
  // test.
  const char* file;
  // Checks just what the example is there to show; fields left out here may change without failing
  // the case.
  std::function<void(const tools::BoardDescription&)> check;
};

// Without this googletest would print the raw bytes of the struct, `std::function` included, in
// its messages.
void PrintTo(const ExampleCase& c, std::ostream* out) {
  *out << c.name;
}

class BoardFileExample : public testing::TestWithParam<ExampleCase> {};

// The path of a case: load the file, stop with the loader's message if there is no board, then
// hand the board to the case's own check.
TEST_P(BoardFileExample, Loads) {
  const tools::BoardFileResult result = tools::load_board_file(kBoards / GetParam().file);
  // Guards the dereference in the next statement.
  ASSERT_TRUE(result.board) << result.error;
  GetParam().check(*result.board);
}

// The last argument builds each test's name from the case, for example
// BoardFile/BoardFileExample.Loads/StuckReset, so a filter can pick a case by name and not by its
// index.
INSTANTIATE_TEST_SUITE_P(
    BoardFile, BoardFileExample,
    testing::Values(ExampleCase{"LondonIdentity", "london_identity.toml",
                                [](const tools::BoardDescription& board) {
                                  EXPECT_EQ(board.name, "London, identity mounting");
                                  EXPECT_EQ(board.place, "London");
                                  // A board at a named place leaves the coordinates unset; giving
                                  // both is an error, as PlaceNameAndLatitude shows.
                                  EXPECT_FALSE(board.latitude_deg);
                                  // The one date in the file arrives as three separate fields.
                                  EXPECT_EQ(board.year, 2027);
                                  EXPECT_EQ(board.month, 1);
                                  EXPECT_EQ(board.day, 15);
                                  EXPECT_EQ(board.heading_deg, 0.0);
                                  EXPECT_EQ(board.turn_rate_dps, 12.0);
                                  // The rows are kept as the text of the file and not turned into
                                  // numbers, so spacing and digits count in this comparison.
                                  EXPECT_EQ(board.rotm, (std::vector<std::string>{"1 0 0", "0 1 0", "0 0 1"}));
                                  EXPECT_TRUE(board.has_rotm);
                                  EXPECT_FALSE(board.firmware_asl);
                                }},
                    ExampleCase{"StuckReset", "stuck_reset.toml",
                                [](const tools::BoardDescription& board) {
                                  EXPECT_EQ(board.name, "chip stuck in reset");
                                  // An unset time is what `"never"` loads as (see
                                  // ResetNeverAndDrdyNever). A time of 0 would be a set value and
                                  // a reset that ends.
                                  EXPECT_FALSE(board.soft_reset_us);
                                  EXPECT_EQ(board.identity, 0x48);
                                }},
                    ExampleCase{"LeftMeasuring", "left_measuring.toml",
                                [](const tools::BoardDescription& board) {
                                  EXPECT_EQ(board.name, "chip left measuring");
                                  // Within the accepted range of 0 to 15; 16 is refused by
                                  // StartModeAbove15.
                                  EXPECT_EQ(board.start_mode, 6);
                                }},
                    ExampleCase{"FromAsl", "from_asl.toml",
                                [](const tools::BoardDescription& board) {
                                  // Exact comparison holds because the literal here and the figure
                                  // in the file are the same decimal number.
                                  EXPECT_EQ(board.latitude_deg, -42.8821);
                                  EXPECT_EQ(board.longitude_deg, 147.3272);
                                  EXPECT_EQ(board.height_km, 0.05);
                                  EXPECT_EQ(board.clock_hz, 100000u);
                                  EXPECT_FALSE(board.interrupt);
                                  // Ends only this lambda when it fails, which is enough to
                                  // protect the dereference below. ASSERT needs a function
                                  // returning void, so the checks must not return a value.
                                  ASSERT_TRUE(board.firmware_asl);
                                  // The loader resolves a relative path against the board file's
                                  // folder and folds the `..`, so
                                  // `scenarios/boards/../firmware/rotated.asl` is expected as
                                  // `scenarios/firmware/rotated.asl`. The expected side is
                                  // normalised in the same way, or the two spellings of one file
                                  // would differ.
                                  EXPECT_EQ(*board.firmware_asl,
                                            (kBoards / "../firmware/rotated.asl").lexically_normal());
                                  // Shows that the path leads to a real file in the tree, which
                                  // comparing the two spellings alone would not.
                                  EXPECT_TRUE(fs::is_regular_file(*board.firmware_asl));
                                  // A firmware given as an ASL file counts as having ROTM; here
                                  // only `rotm = false` is expected to clear the flag.
                                  EXPECT_TRUE(board.has_rotm);
                                }},
                    ExampleCase{"ReplayReference", "replay_reference.toml",
                                [](const tools::BoardDescription& board) {
                                  // Needed before the dereference below, like the ASL path in the
                                  // case above.
                                  ASSERT_TRUE(board.capture);
                                  // Resolved like the ASL path, from the board file's folder, and
                                  // expected as `scenarios/captures/reference_run.vcd`.
                                  EXPECT_EQ(*board.capture,
                                            (kBoards / "../captures/reference_run.vcd").lexically_normal());
                                  EXPECT_EQ(board.capture_scl, "SCL");
                                }}),
    [](const testing::TestParamInfo<ExampleCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------------------
// Good files: what they say is what the board gets, bounds included.

struct GoodCase {
  // Serves twice, as the end of the test's name and as the name of the file written, so it has to
  // be fit for both.
  const char* name;
  // The whole TOML file. Line breaks are written out as \n, so the text on disk has exactly the
  // lines counted here.
  const char* text;
  // Receives the loaded board. The keys a case writes are checked, the other fields are left to
  // the reference tests.
  std::function<void(const tools::BoardDescription&)> check;
};

void PrintTo(const GoodCase& c, std::ostream* out) {
  *out << c.name;
}

class BoardFileGood : public testing::TestWithParam<GoodCase> {};

TEST_P(BoardFileGood, Loads) {
  // The file is left in place after the test; the destructor of BoardFileTemp clears the whole
  // folder at the end.
  const fs::path path = BoardFileTemp::write(GetParam().name, GetParam().text);
  const tools::BoardFileResult result = tools::load_board_file(path);
  ASSERT_TRUE(result.board) << result.error;
  // Accepting a file must leave no message behind, not even when the values sit right on a bound.
  EXPECT_EQ(result.error, "");
  GetParam().check(*result.board);
}

// The cases at a bound pair with refused ones in the list of bad files, one step or a little more
// beyond. An inclusive limit that turns exclusive fails here, and one that is too wide fails
// there. Changing a limit in the loader means changing both lists.
INSTANTIATE_TEST_SUITE_P(
    BoardFile, BoardFileGood,
    testing::Values(
        GoodCase{"PlaceNameIgnoresCase", "[place]\nname = \"cape town\"\n",
                 [](const tools::BoardDescription& b) { EXPECT_EQ(b.place, "Cape Town"); }},
        GoodCase{"LocationAtTheLowBounds", "[place]\nlatitude = -90\nlongitude = -180\nheight_km = -1\n",
                 [](const tools::BoardDescription& b) {
                   // The file writes -90 without a decimal point, so this also shows that a TOML
                   // integer is accepted where a floating-point number is expected.
                   EXPECT_EQ(b.latitude_deg, -90.0);
                   EXPECT_EQ(b.longitude_deg, -180.0);
                   // The height may go below zero, down to -1; it is allowed here because the
                   // latitude and longitude are given with it.
                   EXPECT_EQ(b.height_km, -1.0);
                 }},
        GoodCase{"LocationAtTheHighBounds", "[place]\nlatitude = 90.0\nlongitude = 180.0\nheight_km = 100\n",
                 [](const tools::BoardDescription& b) {
                   // Both ends of the range are allowed: 90.0 loads, while 90.5 is refused by
                   // LatitudeAbove90.
                   EXPECT_EQ(b.latitude_deg, 90.0);
                   EXPECT_EQ(b.longitude_deg, 180.0);
                   EXPECT_EQ(b.height_km, 100.0);
                 }},
        GoodCase{"FirstDayOfTheModel", "[place]\ndate = 2024-11-13\n",
                 [](const tools::BoardDescription& b) {
                   // The first day accepted; the day before, 2024-11-12, is refused by
                   // DateBeforeTheModel.
                   EXPECT_EQ(b.year, 2024);
                   EXPECT_EQ(b.month, 11);
                   EXPECT_EQ(b.day, 13);
                 }},
        GoodCase{"LastDayOfTheModel", "[place]\ndate = 2029-11-13\n",
                 [](const tools::BoardDescription& b) {
                   // The last day accepted, five years after the first; 2029-11-14 is refused by
                   // DateAfterTheModel.
                   EXPECT_EQ(b.year, 2029);
                   EXPECT_EQ(b.month, 11);
                   EXPECT_EQ(b.day, 13);
                 }},
        GoodCase{"LeapDay", "[place]\ndate = 2028-02-29\n",
                 [](const tools::BoardDescription& b) {
                   // 2028 divides by 4 and not by 100, so 29 February exists. InvalidDate holds
                   // the other side, where the TOML parser itself refuses 30 February.
                   EXPECT_EQ(b.month, 2);
                   EXPECT_EQ(b.day, 29);
                 }},
        GoodCase{"DeviceIntegersAsNumbers",
                 "[device]\nheading_deg = -45\nturn_rate_dps = 0\nnoise_ut = 0\nnoise_seed = 9223372036854775807\n",
                 [](const tools::BoardDescription& b) {
                   // Negative headings are taken as they are: -45 stays -45 and is not turned into
                   // 315.
                   EXPECT_EQ(b.heading_deg, -45.0);
                   EXPECT_EQ(b.turn_rate_dps, 0.0);
                   EXPECT_EQ(b.noise_ut, 0.0);
                   // This is 2^63 - 1, the largest value a signed 64-bit TOML integer can hold,
                   // and it must arrive without loss. The unsigned suffix keeps the comparison
                   // between values of the same sign.
                   EXPECT_EQ(b.noise_seed, 9223372036854775807ull);
                 }},
        GoodCase{"ChipAtTheBounds",
                 "[chip]\nadjustment = [0, 255, 0x80]\nidentity = 0xFF\nmeasurement_period_ms = 0.0001\n"
                 "drdy_delay_ms = 3600000\nsoft_reset_us = 0\nself_field_ut = [1, -2.5, 3e2]\n",
                 [](const tools::BoardDescription& b) {
                   // Decimal and hexadecimal entries may be mixed in one array. 0 and 255 are the
                   // ends of a byte; 256 and -1 are refused among the bad files.
                   EXPECT_EQ(b.adjustment, (std::array<std::uint8_t, 3>{0, 255, 0x80}));
                   EXPECT_EQ(b.identity, 0xFF);
                   // 0.0001 ms is 100 ns, one step of the simulation, and so the shortest period
                   // that can be given. 10.00005 ms would be 100000.5 steps and is refused by
                   // MeasurementPeriodFinerThanATick.
                   EXPECT_EQ(b.measurement_period_ms, 0.0001);
                   // 3600000 ms is one hour, the longest delay accepted.
                   EXPECT_EQ(b.drdy_delay_ms, 3600000.0);
                   // Zero is a time like any other and must stay distinct from `"never"`, which
                   // leaves the field without a value.
                   EXPECT_EQ(b.soft_reset_us, 0.0);
                   // An integer, a fraction and an exponent in one array all become doubles; 3e2
                   // is 300.
                   EXPECT_EQ(b.self_field_ut, (std::array<double, 3>{1.0, -2.5, 300.0}));
                 }},
        GoodCase{"ResetNeverAndDrdyNever", "[chip]\nsoft_reset_us = \"never\"\ndrdy_never = true\n",
                 [](const tools::BoardDescription& b) {
                   // The word `"never"` loads as no value, so code using the field must test for
                   // that before reading a time. Any other word is refused, as SoftResetOtherWord
                   // shows.
                   EXPECT_FALSE(b.soft_reset_us);
                   EXPECT_TRUE(b.drdy_never);
                 }},
        GoodCase{"BusAtTheLowBounds", "[bus]\nclock_hz = 1000\naddress = 0\nconnection_id = 0\ninterrupt = false\n",
                 [](const tools::BoardDescription& b) {
                   // The slowest clock accepted; 999 is refused by ClockBelow1000.
                   EXPECT_EQ(b.clock_hz, 1000u);
                   // Address 0 is accepted, so a zero here cannot be taken to mean that no address
                   // was given.
                   EXPECT_EQ(b.address, 0u);
                   EXPECT_EQ(b.connection_id, 0u);
                   EXPECT_FALSE(b.interrupt);
                 }},
        GoodCase{"BusAtTheHighBounds",
                 "[bus]\nclock_hz = 400_000\naddress = 0x3FF\nconnection_id = 0x7FFFFFFFFFFFFFFF\n",
                 [](const tools::BoardDescription& b) {
                   // TOML allows underscores between digits, so 400_000 is 400000, the top of the
                   // range. One more, 400_001, gets the message that names the chip's fast mode.
                   EXPECT_EQ(b.clock_hz, 400000u);
                   // 0x3FF is 1023, the largest number 10 bits can hold; 0x400 is refused by
                   // AddressAbove1023.
                   EXPECT_EQ(b.address, 1023u);
                   // Again 2^63 - 1, the largest TOML integer, this time written in hexadecimal.
                   EXPECT_EQ(b.connection_id, 0x7FFFFFFFFFFFFFFFull);
                 }},
        GoodCase{"RotmRowsOfTwentyCharacters", "[firmware]\nrotm = [\"1.000000 0.000 0.000\", \"0 1 0\", \"0 0 1\"]\n",
                 [](const tools::BoardDescription& b) {
                   // The first row is exactly 20 characters long: 8 + 1 + 5 + 1 + 5. With one more
                   // zero it is the 21-character row that RotmRowOf21Characters has refused. The
                   // text comes back unchanged, trailing zeros included.
                   EXPECT_EQ(b.rotm, (std::vector<std::string>{"1.000000 0.000 0.000", "0 1 0", "0 0 1"}));
                   EXPECT_TRUE(b.has_rotm);
                 }},
        GoodCase{"MountingASmallTilt",
                 "[chip]\nmounting = [[1, 0, 0], [0, 0.99863, -0.05234], [0, 0.05234, 0.99863]]\n"
                 "capture_scl = \"D0\"\ncapture_sda = \"D1\"\n",
                 [](const tools::BoardDescription& b) {
                   // The three rows are laid end to end, so row r, column c is at index 3r + c and
                   // -0.05234 lands at 5. The figures are the rounded cosine and sine of 3
                   // degrees. The squares of a tilted row add up to about 1.0000014, well inside
                   // the 0.001 allowed, so rounding to five places is accepted.
                   EXPECT_EQ(b.mounting, (std::array<double, 9>{1, 0, 0, 0, 0.99863, -0.05234, 0, 0.05234, 0.99863}));
                   EXPECT_EQ(b.capture_scl, "D0");
                   EXPECT_EQ(b.capture_sda, "D1");
                 }},
        GoodCase{"NoRotm", "[firmware]\nrotm = false\n",
                 [](const tools::BoardDescription& b) {
                   // The flag alone tells that the firmware has no ROTM; code that reads the rows
                   // has to look at it first.
                   EXPECT_FALSE(b.has_rotm);
                   EXPECT_FALSE(b.firmware_asl);
                 }},
        GoodCase{"AslBesideTheBoardFile", "[firmware]\nasl = \"present.asl\"\n",
                 [](const tools::BoardDescription& b) {
                   ASSERT_TRUE(b.firmware_asl);
                   // The file says just `present.asl`, which is looked up beside the board file
                   // and not in the folder the test program runs from.
                   EXPECT_EQ(*b.firmware_asl, BoardFileTemp::dir() / "present.asl");
                   // Naming an ASL file leaves the flag set, as in the FromAsl example.
                   EXPECT_TRUE(b.has_rotm);
                 }},
        GoodCase{"InlineTables", "place = { name = \"Tokyo\" }\nbus = { address = 0x0D }\n",
                 [](const tools::BoardDescription& b) {
                   // An inline table must load like a table under its own header, so both
                   // spellings go through the same checks.
                   EXPECT_EQ(b.place, "Tokyo");
                   EXPECT_EQ(b.address, 0x0D);
                 }}),
    [](const testing::TestParamInfo<GoodCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------------------
// Bad files: the exact error, with {file} standing for the file's path and {dir} for its folder.

struct BadCase {
  // Also names the file written, and so appears in the expected error through the {file} mark.
  const char* name;
  const char* text;  // null: no file is written
  // The complete message. The number after {file} is the line of `text` where the fault stands, so
  // adding a line to a case's text shifts it.
  const char* error;
};

// Puts the real paths in place of the marks, since the temporary folder's name differs from run to
// run. For MissingAslFile both marks are used: {file} at the front for the board file and {dir}
// for the folder in which the ASL file was sought.
std::string expand(std::string text, const fs::path& file) {
  for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{file}", file.string()},
                                    std::pair<std::string, std::string>{"{dir}", file.parent_path().string()}}) {
    // The search goes on behind the inserted value, not at its start, so a path that happened to
    // contain the mark could not make the loop run for ever.
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

void PrintTo(const BadCase& c, std::ostream* out) {
  *out << c.name;
}

class BoardFileBad : public testing::TestWithParam<BadCase> {};

// Covers refusals by the loader's own rules and by the TOML parser alike; both must come out in
// the same form, with the file first.
TEST_P(BoardFileBad, IsRefusedWithTheExactError) {
  const BadCase& bad = GetParam();
  // A null text writes nothing, so the loader meets a path without a file. The path is built by
  // the same rule as in write(), and {file} expands alike in both branches.
  const fs::path path = bad.text != nullptr ? BoardFileTemp::write(bad.name, bad.text)
                                            : BoardFileTemp::dir() / (std::string(bad.name) + ".toml");
  const tools::BoardFileResult result = tools::load_board_file(path);
  // One bad value refuses the whole file; a board filled in as far as the fault is not handed out.
  EXPECT_FALSE(result.board);
  // The whole string is compared, so the wording, the line number and the way a number is shown
  // are all fixed by these cases.
  EXPECT_EQ(result.error, expand(bad.error, path));
  // Kept apart from the comparison above so that the expected texts cannot break the rule
  // themselves. A line break quoted in a message must be shown escaped, as UnclosedTableHeader
  // expects.
  EXPECT_EQ(result.error.find('\n'), std::string::npos) << "one line";
}

INSTANTIATE_TEST_SUITE_P(
    BoardFile, BoardFileBad,
    testing::Values(
        // Unknown names.
        BadCase{"MountingNotARotation", "[chip]\nmounting = [[1, 0, 0], [0, 1, 0], [0, 0, 2]]\n",
                "{file}:2: chip.mounting: must be a rotation: its rows are off orthonormal by 3 (at most 0.001 "
                "allowed)"},
        BadCase{"MountingAReflection", "[chip]\nmounting = [[1, 0, 0], [0, 1, 0], [0, 0, -1]]\n",
                "{file}:2: chip.mounting: is a reflection (determinant -1): no chip can be mounted so; a chip upside "
                "down is a rotation by 180 degrees about X or Y"},
        BadCase{"MountingRowOfTwo", "[chip]\nmounting = [[1, 0], [0, 1, 0], [0, 0, 1]]\n",
                "{file}:2: chip.mounting[0]: must have exactly 3 numbers, not 2"},
        BadCase{"CaptureMissing", "[chip]\ncapture = \"missing.vcd\"\n",
                "{file}:2: chip.capture: no such file: {dir}/missing.vcd"},
        BadCase{"CaptureChannelEmpty", "[chip]\ncapture_sda = \"\"\n",
                "{file}:2: chip.capture_sda: must name a channel of the capture, not be empty"},
        BadCase{"UnknownKey", "[chip]\nidentity = 0x48\nidentiti = 0x48\n",
                "{file}:3: chip.identiti: unknown key; [chip] has adjustment, identity, measurement_period_ms, "
                "drdy_delay_ms, drdy_never, soft_reset_us, self_field_ut, capture, capture_scl, capture_sda, mounting, "
                "start_mode"},
        BadCase{"UnknownTable", "name = \"x\"\n\n[sensor]\nrate = 1\n",
                "{file}:3: sensor: unknown table; the tables are place, device, chip, bus, firmware"},
        BadCase{"UnknownTopLevelKey", "nmae = \"x\"\n",
                "{file}:1: nmae: unknown key; the top level has name and the tables place, device, chip, bus, "
                "firmware"},
        BadCase{"UnknownSubtable", "[chip]\n[chip.fuse]\nx = 1\n",
                "{file}:2: chip.fuse: unknown key; [chip] has adjustment, identity, measurement_period_ms, "
                "drdy_delay_ms, drdy_never, soft_reset_us, self_field_ut, capture, capture_scl, capture_sda, mounting, "
                "start_mode"},
        BadCase{"UnknownPlaceKey", "[place]\nlat = 1\n",
                "{file}:2: place.lat: unknown key; [place] has name, latitude, longitude, height_km, date"},
        BadCase{"UnknownFirmwareKey", "[firmware]\nmatrix = 1\n",
                "{file}:2: firmware.matrix: unknown key; [firmware] has rotm, asl"},
        BadCase{"UnknownDeviceKey", "[device]\nspeed = 1\n",
                "{file}:2: device.speed: unknown key; [device] has heading_deg, turn_rate_dps, noise_ut, noise_seed"},
        BadCase{"UnknownBusKey", "[bus]\nspeed = 1\n",
                "{file}:2: bus.speed: unknown key; [bus] has clock_hz, address, connection_id, interrupt"},
        // Of two problems on one line, an unknown key of a table comes before the problems of its values.
        BadCase{"UnknownKeyFirstOnItsLine", "chip = { identity = 999, bogus = 1 }\n",
                "{file}:1: chip.bogus: unknown key; [chip] has adjustment, identity, measurement_period_ms, "
                "drdy_delay_ms, drdy_never, soft_reset_us, self_field_ut, capture, capture_scl, capture_sda, mounting, "
                "start_mode"},
        // Wrong types.
        BadCase{"NameNotAString", "name = 3\n", "{file}:1: name: must be a string, not an integer"},
        BadCase{"TableAsAString", "place = \"London\"\n", "{file}:1: place: must be a table, not a string"},
        BadCase{"TableAsAnArrayOfTables", "[[chip]]\nidentity = 1\n", "{file}:1: chip: must be a table, not an array"},
        BadCase{"IdentityAsAFloat", "[chip]\nidentity = 72.0\n",
                "{file}:2: chip.identity: must be an integer, not a floating-point number"},
        BadCase{"HeadingAsAString", "[device]\nheading_deg = \"north\"\n",
                "{file}:2: device.heading_deg: must be a number, not a string"},
        BadCase{"DrdyNeverAsAnInteger", "[chip]\ndrdy_never = 1\n",
                "{file}:2: chip.drdy_never: must be true or false, not an integer"},
        BadCase{"InterruptAsAString", "[bus]\ninterrupt = \"yes\"\n",
                "{file}:2: bus.interrupt: must be true or false, not a string"},
        BadCase{"ClockAsAFloat", "[bus]\nclock_hz = 400000.0\n",
                "{file}:2: bus.clock_hz: must be an integer, not a floating-point number"},
        BadCase{"DateAsAString", "[place]\ndate = \"2026-06-01\"\n",
                "{file}:2: place.date: must be a local date such as 2026-06-01, not a string"},
        BadCase{"DateWithATime", "[place]\ndate = 2026-06-01T12:00:00\n",
                "{file}:2: place.date: must be a local date such as 2026-06-01, not a date-time"},
        BadCase{"AdjustmentNotAnArray", "[chip]\nadjustment = 154\n",
                "{file}:2: chip.adjustment: must be an array of 3 integers, not an integer"},
        BadCase{"AdjustmentEntryAString", "[chip]\nadjustment = [0x9A, \"0x6E\", 0xB3]\n",
                "{file}:2: chip.adjustment[1]: must be an integer, not a string"},
        BadCase{"SelfFieldEntryABoolean", "[chip]\nself_field_ut = [0, 0, true]\n",
                "{file}:2: chip.self_field_ut[2]: must be a number, not a boolean"},
        BadCase{"SoftResetAsABoolean", "[chip]\nsoft_reset_us = false\n",
                "{file}:2: chip.soft_reset_us: must be a number of microseconds or \"never\", not a boolean"},
        BadCase{"SoftResetOtherWord", "[chip]\nsoft_reset_us = \"forever\"\n",
                "{file}:2: chip.soft_reset_us: must be a number of microseconds or \"never\", not \"forever\""},
        BadCase{"RotmAsAString", "[firmware]\nrotm = \"0 -1 0\"\n",
                "{file}:2: firmware.rotm: must be an array of 3 strings, or false, not a string"},
        BadCase{"RotmTrue", "[firmware]\nrotm = true\n",
                "{file}:2: firmware.rotm: must be 3 row strings, or false for a firmware without ROTM, not true"},
        BadCase{"RotmRowANumber", "[firmware]\nrotm = [\"0 -1 0\", 1, \"0 0 1\"]\n",
                "{file}:2: firmware.rotm[1]: must be a string, not an integer"},
        BadCase{"AslNotAString", "[firmware]\nasl = false\n",
                "{file}:2: firmware.asl: must be a string, not a boolean"},
        // Out of range, each ranged key.
        BadCase{"LatitudeAbove90", "[place]\nlatitude = 90.5\nlongitude = 0\n",
                "{file}:2: place.latitude: must be between -90 and 90, not 90.5"},
        BadCase{"LatitudeBelowMinus90", "[place]\nlatitude = -91\nlongitude = 0\n",
                "{file}:2: place.latitude: must be between -90 and 90, not -91"},
        BadCase{"LongitudeAbove180", "[place]\nlatitude = 0\nlongitude = 180.25\n",
                "{file}:3: place.longitude: must be between -180 and 180, not 180.25"},
        BadCase{"LongitudeBelowMinus180", "[place]\nlatitude = 0\nlongitude = -181\n",
                "{file}:3: place.longitude: must be between -180 and 180, not -181"},
        BadCase{"HeightAbove100", "[place]\nlatitude = 0\nlongitude = 0\nheight_km = 100.5\n",
                "{file}:4: place.height_km: must be between -1 and 100, not 100.5"},
        BadCase{"HeightBelowMinus1", "[place]\nlatitude = 0\nlongitude = 0\nheight_km = -1.5\n",
                "{file}:4: place.height_km: must be between -1 and 100, not -1.5"},
        BadCase{"DateBeforeTheModel", "[place]\ndate = 2024-11-12\n",
                "{file}:2: place.date: must be between 2024-11-13 and 2029-11-13 (the World Magnetic Model "
                "2025's span), not 2024-11-12"},
        BadCase{"DateAfterTheModel", "[place]\ndate = 2029-11-14\n",
                "{file}:2: place.date: must be between 2024-11-13 and 2029-11-13 (the World Magnetic Model "
                "2025's span), not 2029-11-14"},
        BadCase{"NoiseNegative", "[device]\nnoise_ut = -0.01\n",
                "{file}:2: device.noise_ut: must be between 0 and 10000, not -0.01"},
        BadCase{"NoiseSeedNegative", "[device]\nnoise_seed = -1\n",
                "{file}:2: device.noise_seed: must be 0 or more, not -1"},
        BadCase{"HeadingNotFinite", "[device]\nheading_deg = nan\n",
                "{file}:2: device.heading_deg: must be a finite number, not nan"},
        BadCase{"TurnRateInfinite", "[device]\nturn_rate_dps = -inf\n",
                "{file}:2: device.turn_rate_dps: must be a finite number, not -inf"},
        BadCase{"AdjustmentEntryAbove255", "[chip]\nadjustment = [0x9A, 0x6E, 256]\n",
                "{file}:2: chip.adjustment[2]: must be between 0 and 255, not 256"},
        BadCase{"AdjustmentEntryNegative", "[chip]\nadjustment = [\n  -1,\n  0x6E,\n  0xB3,\n]\n",
                "{file}:3: chip.adjustment[0]: must be between 0 and 255, not -1"},
        BadCase{"IdentityAbove255", "[chip]\nidentity = 0x100\n",
                "{file}:2: chip.identity: must be between 0 and 255, not 0x100"},
        BadCase{"IdentityNegative", "[chip]\nidentity = -1\n",
                "{file}:2: chip.identity: must be between 0 and 255, not -1"},
        BadCase{"StartModeAbove15", "[chip]\nstart_mode = 16\n",
                "{file}:2: chip.start_mode: must be between 0 and 15, not 16"},
        BadCase{"MeasurementPeriodZero", "[chip]\nmeasurement_period_ms = 0\n",
                "{file}:2: chip.measurement_period_ms: must be greater than 0 and at most 3600000, not 0"},
        BadCase{"MeasurementPeriodOverAnHour", "[chip]\nmeasurement_period_ms = 3600000.5\n",
                "{file}:2: chip.measurement_period_ms: must be greater than 0 and at most 3600000, not 3600000.5"},
        BadCase{"MeasurementPeriodFinerThanATick", "[chip]\nmeasurement_period_ms = 10.00005\n",
                "{file}:2: chip.measurement_period_ms: 10.00005 ms is finer than the simulation's 100 ns step: give "
                "a multiple of 0.0001 ms"},
        BadCase{"DrdyDelayNegative", "[chip]\ndrdy_delay_ms = -0.5\n",
                "{file}:2: chip.drdy_delay_ms: must be between 0 and 3600000, not -0.5"},
        BadCase{"SoftResetNegative", "[chip]\nsoft_reset_us = -1\n",
                "{file}:2: chip.soft_reset_us: must be between 0 and 3600000000, not -1"},
        BadCase{"SoftResetFinerThanATick", "[chip]\nsoft_reset_us = 50.05\n",
                "{file}:2: chip.soft_reset_us: 50.05 us is finer than the simulation's 100 ns step: give a multiple "
                "of 0.1 us"},
        BadCase{"SelfFieldNotFinite", "[chip]\nself_field_ut = [0, inf, -300]\n",
                "{file}:2: chip.self_field_ut[1]: must be a finite number, not inf"},
        BadCase{"ClockBelow1000", "[bus]\nclock_hz = 999\n",
                "{file}:2: bus.clock_hz: must be between 1000 and 400000, not 999"},
        // Past fast mode the chip's own timing no longer holds: the clock is refused, naming the chip's limit.
        BadCase{"ClockPastTheChipsFastMode", "[bus]\nclock_hz = 400_001\n",
                "{file}:2: bus.clock_hz: the VY3310's I2C interface is specified up to 400000 Hz (fast mode), not "
                "400001"},
        BadCase{"ClockOfOnePointFiveMHz", "[bus]\nclock_hz = 1_500_000\n",
                "{file}:2: bus.clock_hz: the VY3310's I2C interface is specified up to 400000 Hz (fast mode), not "
                "1500000"},
        BadCase{"AddressAbove1023", "[bus]\naddress = 0x400\n",
                "{file}:2: bus.address: must be between 0 and 1023, not 0x400"},
        BadCase{"AddressNegative", "[bus]\naddress = -12\n",
                "{file}:2: bus.address: must be between 0 and 1023, not -12"},
        BadCase{"ConnectionIdNegative", "[bus]\nconnection_id = -1\n",
                "{file}:2: bus.connection_id: must be 0 or more, not -1"},
        // Counts and lengths.
        BadCase{"AdjustmentOfTwoEntries", "[chip]\nadjustment = [0x9A, 0x6E]\n",
                "{file}:2: chip.adjustment: must have exactly 3 entries (ASAX, ASAY, ASAZ), not 2"},
        BadCase{"AdjustmentOfFourEntries", "[chip]\nadjustment = [1, 2, 3, 4]\n",
                "{file}:2: chip.adjustment: must have exactly 3 entries (ASAX, ASAY, ASAZ), not 4"},
        BadCase{"SelfFieldOfTwoNumbers", "[chip]\nself_field_ut = [0, -300]\n",
                "{file}:2: chip.self_field_ut: must have exactly 3 numbers (X, Y, Z), not 2"},
        BadCase{"RotmOfTwoRows", "[firmware]\nrotm = [\"0 -1 0\", \"1 0 0\"]\n",
                "{file}:2: firmware.rotm: must have exactly 3 rows, not 2"},
        BadCase{"RotmRowOf21Characters",
                "[firmware]\nrotm = [\n  \"0 -1 0\",\n  \"1.000000 0.000 0.0000\",\n  \"0 0 1\",\n]\n",
                "{file}:4: firmware.rotm[1]: is 21 characters long; the driver reads at most 20"},
        // Combinations.
        BadCase{"PlaceNameAndLatitude", "[place]\nname = \"London\"\nlatitude = 51.5\nlongitude = 0\n",
                "{file}:3: place.latitude: cannot go with place.name (line 2): a board is at a named place or at a "
                "latitude and longitude, not both"},
        BadCase{"LongitudeBeforePlaceName", "[place]\nlongitude = 0\nname = \"London\"\n",
                "{file}:3: place.name: cannot go with place.longitude (line 2): a board is at a named place or at a "
                "latitude and longitude, not both"},
        BadCase{"LatitudeWithoutLongitude", "[place]\nlatitude = 51.5\n",
                "{file}:2: place.latitude: needs place.longitude too"},
        BadCase{"LongitudeWithoutLatitude", "[place]\n\nlongitude = 0\n",
                "{file}:3: place.longitude: needs place.latitude too"},
        BadCase{"HeightWithoutLocation", "[place]\nname = \"Sydney\"\nheight_km = 0.5\n",
                "{file}:3: place.height_km: goes with place.latitude and place.longitude; a named place has its own "
                "height"},
        BadCase{"UnknownPlace", "[place]\nname = \"Paris\"\n",
                "{file}:2: place.name: unknown place \"Paris\"; the known places are Boulder, London, Sydney, Tokyo, "
                "Cape Town, Reykjavik"},
        BadCase{"AslAndRotm", "[firmware]\nrotm = false\nasl = \"present.asl\"\n",
                "{file}:3: firmware.asl: cannot go with firmware.rotm (line 2): the firmware comes from an ASL file "
                "or from rotm, not both"},
        BadCase{"MissingAslFile", "[firmware]\nasl = \"firmware/missing.asl\"\n",
                "{file}:2: firmware.asl: no such file: {dir}/firmware/missing.asl"},
        BadCase{"MissingAslFileShownWithoutDotDot", "[firmware]\nasl = \"sub/../missing.asl\"\n",
                "{file}:2: firmware.asl: no such file: {dir}/missing.asl"},
        BadCase{"AslIsAFolder", "[firmware]\nasl = \".\"\n", "{file}:2: firmware.asl: not a file: {dir}/"},
        BadCase{"AslEmpty", "[firmware]\nasl = \"\"\n", "{file}:2: firmware.asl: must name an ASL file, not be empty"},
        // The earliest problem in the file is the one reported, whatever order the tables are read in.
        BadCase{"EarliestProblemWins", "[bus]\nclock_hz = 1\n[chip]\nidentity = 300\n",
                "{file}:2: bus.clock_hz: must be between 1000 and 400000, not 1"},
        // TOML's own errors: toml++'s message with the file and line.
        BadCase{"InvalidDate", "[place]\ndate = 2026-02-30\n",
                "{file}:2: Error while parsing date: expected day between 1 and 28 (inclusive), saw 30"},
        BadCase{"SyntaxError", "[chip]\nidentity = 0x48\nadjustment = [1, 2, 3\n",
                "{file}:3: Error while parsing array: encountered end-of-file"},
        BadCase{"UnclosedTableHeader", "name = \"x\"\n[chip\nidentity = 1\n",
                "{file}:2: Error while parsing table header: expected ']', saw '\\n'"},
        BadCase{"DuplicateKey", "[chip]\nidentity = 1\nidentity = 2\n",
                "{file}:3: Error while parsing key-value pair: cannot redefine existing integer 'identity'"},
        BadCase{"MissingFile", nullptr, "{file}: cannot read: No such file or directory"},
        // Figures whose results would not be finite over a run (1e308 deg/s turns the heading to inf).
        BadCase{"TurnRateTooFast", "[device]\nturn_rate_dps = 1e308\n",
                "{file}:2: device.turn_rate_dps: must be between -36000 and 36000, not 1e+308"},
        BadCase{"HeadingHuge", "[device]\nheading_deg = -1e300\n",
                "{file}:2: device.heading_deg: must be between -1000000 and 1000000, not -1e+300"},
        BadCase{"NoiseHuge", "[device]\nnoise_ut = 1e200\n",
                "{file}:2: device.noise_ut: must be between 0 and 10000, not 1e+200"},
        BadCase{"SelfFieldHuge", "[chip]\nself_field_ut = [0, 1e308, 0]\n",
                "{file}:2: chip.self_field_ut[1]: must be between -10000 and 10000, not 1e+308"},
        BadCase{"TurnRateNan", "[device]\nturn_rate_dps = nan\n",
                "{file}:2: device.turn_rate_dps: must be a finite number, not nan"}),
    [](const testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// Only a regular file of at most a megabyte is read: a device (/dev/zero reads forever), a folder or a huge file
// is refused at once, with its name.
TEST(BoardFileInput, OnlyASmallRegularFileIsRead) {
  // Lies in the shared temporary folder, so it is cleared at the end even if the test stops early.
  const fs::path big = BoardFileTemp::dir() / "big.toml";
  {
    // The enclosing block closes the stream before the loop, so the file has its full size on disk
    // when the loader looks at it.
    std::ofstream file(big);
    // 2 * 1024 * 1024 is 2097152 characters, twice the limit of 1048576 bytes. The text is valid
    // TOML with a known key, so its size is the only ground for refusing it.
    file << "name = \"" << std::string(2 * 1024 * 1024, 'x') << "\"\n";
  }
  // The expected error is a string built at run time, since two of the paths are known only then.
  struct Case {
    fs::path path;
    std::string error;
  };
  // These errors carry the path but no line number, because the input is refused before any line
  // of it is parsed. If the check on the kind of file were lost, /dev/zero would show it by never
  // coming to an end.
  for (const Case& c : {Case{"/dev/zero", "/dev/zero: cannot read: not a regular file"},
                        Case{BoardFileTemp::dir(), BoardFileTemp::dir().string() + ": cannot read: not a regular file"},
                        Case{big, big.string() + ": cannot read: larger than 1048576 bytes"}}) {
    const tools::BoardFileResult result = tools::load_board_file(c.path);
    // EXPECT and not ASSERT, so that one failing path does not keep the others from being tried or
    // the big file from being removed.
    EXPECT_FALSE(result.board);
    EXPECT_EQ(result.error, c.error);
  }
  // Frees the two megabytes at once and does not leave them until the folder is cleared at exit.
  fs::remove(big);
}

}  // namespace
