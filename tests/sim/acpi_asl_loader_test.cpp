// Firmware from ASL source through iasl and acpiexec: what is read from acpiexec's output, how the device's ROTM is
// found, and the clear error for every file that cannot give a firmware.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "sim/acpi/acpiexec_output.h"
#include "sim/acpi/asl_loader.h"

namespace {

using sim::acpi::AcpiValue;
using sim::acpi::AslOptions;
using sim::acpi::load_asl_firmware;

// ASL files written for one test, in a directory of their own.
class AslFiles {
 public:
  // mkdtemp replaces the six X characters in place, so the pattern has to be a modifiable string.
  // The directory is unique, which lets several tests write a "board.asl" at the same time.
  AslFiles() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vy-asl-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) directory_ = pattern;
  }
  ~AslFiles() {
    // The overload with an error code reports a failure without throwing, since an exception
    // leaving a destructor would end the test program.
    std::error_code error;
    std::filesystem::remove_all(directory_, error);
  }
  // A copy would remove the same directory a second time, and possibly while the other object
  // still uses it.
  AslFiles(const AslFiles&) = delete;
  AslFiles& operator=(const AslFiles&) = delete;

  std::filesystem::path write(const std::string& name, const std::string& text) const {
    const auto path = directory_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the caller hands the path to the compiler.
    std::ofstream(path) << text;
    return path;
  }

  const std::filesystem::path& directory() const { return directory_; }

 private:
  std::filesystem::path directory_;
};

// A table whose \_SB holds the given devices and objects.
std::string table(const std::string& body) {
  // Doubled braces come out as single ones in the ASL. The body is passed as an argument, so its
  // own braces need no doubling. The revision 2 in the header gives the table 64-bit integers,
  // which the case with 0x123456789ABCDEF0 relies on.
  return fmt::format(
      "DefinitionBlock (\"\", \"SSDT\", 2, \"VYTEST\", \"ROTM\", 1)\n{{\n  Scope (\\_SB)\n  {{\n{}\n  }}\n}}\n", body);
}

// The body goes inside the device after its _HID, so it must be complete ASL statements. A device
// named MAG0 placed in the table above gets the path \_SB.MAG0.
std::string device(const std::string& name, const std::string& body) {
  return fmt::format("    Device ({})\n    {{\n      Name (_HID, \"VYL3310\")\n      {}\n    }}", name, body);
}

// Wraps the object in a method, so it has to be evaluated and is not just a named value that could
// be looked up.
std::string rotm_returning(const std::string& object) {
  return device("MAG0", fmt::format("Method (ROTM) {{ Return ({}) }}", object));
}

// ---------------------------------------------------------------------------------------------------------------
// What acpiexec prints, read back exactly

struct ObjectCase {
  const char* name;
  // Written as the operand of a Return statement, so C++ escapes are resolved first and ASL
  // escapes second: four backslashes in this source are two in the ASL and one in the string.
  std::string object;  // ASL
  AcpiValue value;
};

// Keeps failure output to the case's name instead of a byte dump of the strings and the nested
// value.
void PrintTo(const ObjectCase& c, std::ostream* os) {
  *os << c.name;
}

class AslObjectTest : public testing::TestWithParam<ObjectCase> {};

// Takes the long way for each object: the ASL is compiled, evaluated and printed as text, and the
// value read back from that text must equal the expected one. No device is named, so finding
// \_SB.MAG0 is part of what is tested.
TEST_P(AslObjectTest, ReadsTheObjectROTMReturns) {
  const ObjectCase& c = GetParam();
  AslFiles files;
  const auto loaded = load_asl_firmware(files.write("board.asl", table(rotm_returning(c.object))));
  ASSERT_TRUE(loaded.ok()) << loaded.error;
  EXPECT_EQ(loaded.device, "\\_SB.MAG0");
  // Asserted first because at() throws when the method is absent, which would hide the reason for
  // the failure.
  ASSERT_EQ(loaded.firmware.methods.count("ROTM"), 1u);
  EXPECT_EQ(loaded.firmware.methods.at("ROTM"), c.value);
}

// A buffer is filled with zeros up to its declared size, so Buffer (20) with four initialisers is
// expected as 4 bytes followed by 16 zeros. The dump shows 16 bytes to a line, so 20 bytes also
// need a second line. The last two cases return an object without a package around it, and it must
// not be wrapped in one.
INSTANTIATE_TEST_SUITE_P(
    Objects, AslObjectTest,
    testing::Values(
        ObjectCase{"Rows", "Package () { \"0 -1 0\", \"1 0 0\", \"0 0 1\" }",
                   AcpiValue::strings({"0 -1 0", "1 0 0", "0 0 1"})},
        ObjectCase{"Integers", "Package () { Zero, One, 0x123456789ABCDEF0 }",
                   AcpiValue::package({AcpiValue::integer(0), AcpiValue::integer(1),
                                       AcpiValue::integer(0x123456789ABCDEF0ull)})},
        ObjectCase{"EscapedCharacters", "Package () { \"a\\\"b\\\\c\\td\\x01\\x7f'\" }",
                   AcpiValue::package({AcpiValue::string("a\"b\\c\td\x01\x7f'")})},
        ObjectCase{"EmptyString", "Package () { \"\" }", AcpiValue::package({AcpiValue::string("")})},
        ObjectCase{"ShortBuffer", "Package () { Buffer () { 1, 2, 0xFF } }",
                   AcpiValue::package({AcpiValue::buffer({1, 2, 0xFF})})},
        ObjectCase{"BufferOverSeveralLines", "Package () { Buffer (20) { 0x30, 0x2F, 0x2F, 7 } }",
                   AcpiValue::package({AcpiValue::buffer({0x30, 0x2F, 0x2F, 7, 0, 0, 0, 0, 0, 0,
                                                          0,    0,    0,    0, 0, 0, 0, 0, 0, 0})})},
        ObjectCase{"EmptyBuffer", "Package () { Buffer (0) {} }", AcpiValue::package({AcpiValue::buffer({})})},
        ObjectCase{"NestedPackages", "Package () { Package () { \"x\", Package () { 5 } }, Package () {} }",
                   AcpiValue::package({AcpiValue::package({AcpiValue::string("x"),
                                                           AcpiValue::package({AcpiValue::integer(5)})}),
                                       AcpiValue::package({})})},
        ObjectCase{"PackageOfMoreThanTenElements", "Package () { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 }",
                   AcpiValue::package({AcpiValue::integer(1), AcpiValue::integer(2), AcpiValue::integer(3),
                                       AcpiValue::integer(4), AcpiValue::integer(5), AcpiValue::integer(6),
                                       AcpiValue::integer(7), AcpiValue::integer(8), AcpiValue::integer(9),
                                       AcpiValue::integer(10), AcpiValue::integer(11), AcpiValue::integer(12)})},
        ObjectCase{"StringNotInAPackage", "\"1 0 0\"", AcpiValue::string("1 0 0")},
        ObjectCase{"IntegerNotInAPackage", "0x20", AcpiValue::integer(0x20)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------------------
// Which ROTM

TEST(AslDeviceTest, WithoutADeviceTheFirstROTMIsTaken) {
  AslFiles files;
  // The two devices hold different rows, so the value that comes back tells which device was
  // chosen.
  const auto file = files.write("board.asl", table(device("MAG1", "Name (ROTM, Package () { \"1 0 0\" })") + "\n" +
                                                   device("MAG2", "Name (ROTM, Package () { \"0 1 0\" })")));
  const auto loaded = load_asl_firmware(file);
  ASSERT_TRUE(loaded.ok()) << loaded.error;
  // Both paths are reported, in the order of the table, even though only the first is evaluated.
  EXPECT_EQ(loaded.rotm_paths, (std::vector<std::string>{"\\_SB.MAG1.ROTM", "\\_SB.MAG2.ROTM"}));
  EXPECT_EQ(loaded.device, "\\_SB.MAG1");
  EXPECT_EQ(loaded.firmware.methods.at("ROTM"), AcpiValue::strings({"1 0 0"}));
}

// ACPI names have four characters padded with underscores, so _SB and _SB_ are the same name. For
// "_SB.mag2" the missing root is added and the letters are raised, which gives \_SB.MAG2. The
// result is reported in that one spelling, whatever was asked for.
TEST(AslDeviceTest, TheNamedDeviceIsTakenInAnySpelling) {
  AslFiles files;
  const auto file = files.write("board.asl", table(device("MAG1", "Name (ROTM, Package () { \"1 0 0\" })") + "\n" +
                                                   device("MAG2", "Name (ROTM, Package () { \"0 1 0\" })")));
  for (const char* spelling : {"\\_SB.MAG2", "\\_SB_.MAG2", "_SB.mag2"}) {
    // Made anew for each spelling, so nothing carries over from the pass before.
    AslOptions options;
    options.device = spelling;
    const auto loaded = load_asl_firmware(file, options);
    ASSERT_TRUE(loaded.ok()) << spelling << ": " << loaded.error;
    EXPECT_EQ(loaded.device, "\\_SB.MAG2");
    EXPECT_EQ(loaded.firmware.methods.at("ROTM"), AcpiValue::strings({"0 1 0"})) << spelling;
  }
}

TEST(AslDeviceTest, ROTMAtTheRootBelongsToTheRoot) {
  AslFiles files;
  // Written out in full because the table helper would put the object under \_SB. The owner is
  // then the root itself, reported as a single backslash and not as an empty path.
  const auto file = files.write("board.asl",
                                "DefinitionBlock (\"\", \"SSDT\", 2, \"VYTEST\", \"ROTM\", 1)\n"
                                "{ Name (ROTM, Package () { \"0 0 1\" }) }\n");
  const auto loaded = load_asl_firmware(file);
  ASSERT_TRUE(loaded.ok()) << loaded.error;
  EXPECT_EQ(loaded.device, "\\");
  EXPECT_EQ(loaded.firmware.methods.at("ROTM"), AcpiValue::strings({"0 0 1"}));
}

TEST(AslDeviceTest, ADeviceWithoutROTMLoadsEmptyWhenROTMIsNotRequired) {
  AslFiles files;
  const auto file = files.write("board.asl", table(device("MAG0", "Name (_UID, 0)")));
  AslOptions options;
  options.device = "\\_SB.MAG0";
  // With the default options a named device without ROTM is an error, as the error cases below
  // show. Here the load succeeds with no methods, yet the device is still looked up and reported.
  options.rotm_required = false;
  const auto loaded = load_asl_firmware(file, options);
  ASSERT_TRUE(loaded.ok()) << loaded.error;
  EXPECT_TRUE(loaded.firmware.methods.empty());
  EXPECT_EQ(loaded.device, "\\_SB.MAG0");
}

TEST(AslDeviceTest, FileNamesAreNeverOptionsOrCommands) {
  // One directory serves all four names, so that the listing at the end covers each of the loads.
  AslFiles files;
  const std::string text = table(rotm_returning("Package () { \"1 0 0\", \"0 1 0\", \"0 0 1\" }"));
  // Through a shell, each of these would name another file or run another command, and the load would fail.
  for (const char* name : {"-board.asl", "board; false.asl", "$(exit 1).asl", "board with spaces.asl"}) {
    const auto loaded = load_asl_firmware(files.write(name, text));
    ASSERT_TRUE(loaded.ok()) << name << ": " << loaded.error;
    EXPECT_EQ(loaded.firmware.methods.at("ROTM"), AcpiValue::strings({"1 0 0", "0 1 0", "0 0 1"}));
  }
  // The listing does not descend into folders, but a folder left behind would count as an entry
  // too. An AML file written beside its source would raise the count above four.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(files.directory())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left.size(), 4u) << "nothing but the four sources; the AML went to a directory that is gone";
}

// ---------------------------------------------------------------------------------------------------------------
// Errors: each names the file and says what is wrong

struct ErrorCase {
  const char* name;
  // An empty text means that the path is passed on without a file being created, which is how the
  // missing-file case is made.
  std::string text;                // the file's content; empty: no file at all
  std::string device;              // AslOptions::device
  // Searched for one by one, without regard to order, so the wording between them may change, for
  // example the compiler's own lines.
  std::vector<std::string> parts;  // each must appear in the error
  // Only the case for a missing compiler sets this; the others leave it out and get the real one.
  std::string iasl = "iasl";
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

class AslErrorTest : public testing::TestWithParam<ErrorCase> {};

// A failed load must leave nothing that could pass for an answer: no methods, and an error that
// begins with the path as it was given.
TEST_P(AslErrorTest, IsAClearErrorAndNoFirmware) {
  const ErrorCase& c = GetParam();
  AslFiles files;
  const auto file = c.text.empty() ? files.directory() / "board.asl" : files.write("board.asl", c.text);
  AslOptions options;
  options.device = c.device;
  options.iasl = c.iasl;
  const auto loaded = load_asl_firmware(file, options);
  EXPECT_FALSE(loaded.ok());
  EXPECT_TRUE(loaded.firmware.methods.empty()) << "never a made-up answer";
  EXPECT_TRUE(loaded.error.starts_with(file.string() + ": ")) << loaded.error;
  for (const auto& part : c.parts) EXPECT_NE(loaded.error.find(part), std::string::npos) << loaded.error;
}

// Three well-formed rows, so a case that uses them fails only because of what it changes
// elsewhere.
const std::string kRows = "Package () { \"1 0 0\", \"0 1 0\", \"0 0 1\" }";

// A name that exists but is no source file says what it is, not that it is missing.
TEST(AslErrors, ADeviceOrAFolderIsNamedAsSuch) {
  // This device exists and never runs out of bytes, so it has to be refused by its kind; a loader
  // that read to the end would not return.
  EXPECT_EQ(load_asl_firmware("/dev/zero").error,
            "/dev/zero: cannot read the ASL file: not a regular file (a device or a pipe)");
  EXPECT_EQ(load_asl_firmware("/").error, "/: cannot read the ASL file: it is a folder");
}

// The cases follow the load through its stages: reading the file, compiling, finding the device
// and evaluating ROTM. The device path with a line break is refused as a path, so its second line
// "quit" cannot become a command of its own. ROTM is evaluated without arguments, which is why a
// method that returns Arg0 fails. For a device without ROTM the error names the path where one was
// found.
INSTANTIATE_TEST_SUITE_P(
    Errors, AslErrorTest,
    testing::Values(
        ErrorCase{"NoSuchFile", "", "", {"cannot read the ASL file: no such file"}},
        ErrorCase{"SyntaxError",
                  table(rotm_returning("Package () { \"1 0 0\" \"0 1 0\" }")),
                  "",
                  {"iasl could not compile it:", "syntax error", "board.asl"}},
        ErrorCase{"UndefinedName",
                  table(rotm_returning("Package () { NOPE }")),
                  "",
                  {"iasl could not compile it:", "Object does not exist", "NOPE"}},
        // iasl reads a file with non-ASCII bytes as a binary table and compiles nothing, yet exits with 0.
        ErrorCase{"NotText", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 not ASL", "", {"iasl could not compile it:"}},
        ErrorCase{"NoIasl",
                  table(rotm_returning(kRows)),
                  "",
                  {"cannot run vy-no-such-iasl", "acpica-tools"},
                  "vy-no-such-iasl"},
        ErrorCase{"NoROTM", table(device("MAG0", "Name (_UID, 0)")), "", {"the firmware has no ROTM method"}},
        ErrorCase{"NamedDeviceWithoutROTM",
                  table(device("MAG0", "Name (_UID, 0)") + "\n" + device("MAG1", "Name (ROTM, " + kRows + ")")),
                  "\\_SB.MAG0",
                  {"\\_SB.MAG0 has no ROTM method (the firmware has \\_SB.MAG1.ROTM)"}},
        ErrorCase{"NoSuchDevice", table(rotm_returning(kRows)), "\\_SB.MAG7", {"the firmware has no \\_SB.MAG7"}},
        ErrorCase{"DevicePathThatIsACommand",
                  table(rotm_returning(kRows)),
                  "\\_SB.MAG0\nquit",
                  {"is not an ACPI device path"}},
        ErrorCase{
            "DevicePathWithLongName", table(rotm_returning(kRows)), "\\_SB.MAGNETO", {"is not an ACPI device path"}},
        ErrorCase{"ROTMNeedsArguments",
                  table(device("MAG0", "Method (ROTM, 1) { Return (Arg0) }")),
                  "",
                  {"evaluating \\_SB.MAG0.ROTM failed with status AE_AML_UNINITIALIZED_ARG"}},
        ErrorCase{"ROTMFails",
                  table(device("MAG0", "Method (ROTM) { Local0 = 0\n Return (1 / Local0) }")),
                  "",
                  {"failed with status AE_AML_DIVIDE_BY_ZERO"}},
        ErrorCase{"ROTMReturnsNothing",
                  table(device("MAG0", "Method (ROTM) { Local0 = 1 }")),
                  "",
                  {"\\_SB.MAG0.ROTM returned no object"}},
        ErrorCase{"ROTMReturnsAReference",
                  table(rotm_returning("Package () { \\_SB.MAG0 }")),
                  "",
                  {"an object the simulation cannot answer with: [Object Reference]"}},
        ErrorCase{"StringTooLongForAcpiexecToPrint",
                  table(rotm_returning("Package () { \"" + std::string(300, 'x') + "\" }")),
                  "",
                  {"\\_SB.MAG0.ROTM returned a string of 300 characters, longer than acpiexec prints"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------------------
// acpiexec's output, read on its own

TEST(AcpiexecOutputTest, StringCutShortByAcpiexecIsRefused) {
  // Lengths in this output are hexadecimal: 118 is 256 + 16 + 8 = 280 characters, which is the
  // number the error gives. The dots after the closing quote mark a string that was cut, and it is
  // refused instead of being returned with the 10 characters shown.
  const auto parsed = sim::acpi::parse_evaluation(
      "Evaluation of \\_SB.MAG0.ROTM returned object 0x1, external buffer length 10\n"
      "  [String] Length 118 = \"0123456789\"...\n",
      "\\_SB.MAG0.ROTM");
  EXPECT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error, "\\_SB.MAG0.ROTM returned a string of 280 characters, longer than acpiexec prints");
}

struct OutputCase {
  const char* name;
  std::string output;
  // The whole message is compared here, not parts of it, because the input is fixed text and no
  // tool's wording can vary.
  std::string error;
};

void PrintTo(const OutputCase& c, std::ostream* os) {
  *os << c.name;
}

class AcpiexecOutputErrorTest : public testing::TestWithParam<OutputCase> {};

// Each output is read as the answer for \ROTM, so a case with another path in its first line must
// count as having no result.
TEST_P(AcpiexecOutputErrorTest, IsRefusedWithItsReason) {
  const OutputCase& c = GetParam();
  const auto parsed = sim::acpi::parse_evaluation(c.output, "\\ROTM");
  EXPECT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error, c.error);
}

// A valid first line for the path asked about, so the cases built on it get past the search for a
// result and fail on the object below it.
constexpr const char* kReturned = "Evaluation of \\ROTM returned object 0x1, external buffer length 10\n";

// The quoted output loses its indentation and its last newline. The lengths are hexadecimal here
// as well, so "Length 12" is 18 bytes, of which the dump shows 3. In "12G4" the digits before the
// G would read as 0x12, so the integer has to be rejected as a whole and not read up to the first
// bad character.
INSTANTIATE_TEST_SUITE_P(
    Outputs, AcpiexecOutputErrorTest,
    testing::Values(
        OutputCase{"NoResult", "Evaluating \\ROTM\nsomething else\n",
                   "acpiexec gave no result for \\ROTM:\n"
                   "Evaluating \\ROTM\nsomething else"},
        OutputCase{"ResultForAnotherPath",
                   "Evaluation of \\_SB.ROTM returned object 0x1, external buffer length 10\n  [Integer] = 1\n",
                   "acpiexec gave no result for \\ROTM:\nEvaluation of \\_SB.ROTM returned object 0x1, external "
                   "buffer length 10\n[Integer] = 1"},
        OutputCase{"StringLengthDisagrees", std::string(kReturned) + "  [String] Length 04 = \"abc\"\n",
                   "\\ROTM returned a string of 4 characters that reads as 3: [String] Length 04 = \"abc\""},
        OutputCase{"StringWithoutClosingQuote", std::string(kReturned) + "  [String] Length 03 = \"abc\n",
                   "\\ROTM returned a string without its closing quote: [String] Length 03 = \"abc"},
        OutputCase{"UnknownEscape", std::string(kReturned) + "  [String] Length 01 = \"\\q\"\n",
                   "\\ROTM returned a string with an unknown escape: [String] Length 01 = \"\\q\""},
        OutputCase{"BufferDumpShort",
                   std::string(kReturned) + "  [Buffer] Length 12 = \n    0000: 01 02 03  // ...\n\n",
                   "\\ROTM returned a buffer of 18 bytes whose dump shows 3"},
        OutputCase{"PackageEndsEarly", std::string(kReturned) + "  [Package] Contains 2 Elements:\n    [Integer] = 1\n",
                   "acpiexec's output for \\ROTM ends inside the object"},
        OutputCase{"UnreadableInteger", std::string(kReturned) + "  [Integer] = 12G4\n",
                   "\\ROTM returned an integer that cannot be read: [Integer] = 12G4"}),
    [](const auto& info) { return std::string(info.param.name); });

// A path counts when its last name is exactly the one searched for. \_SB.ROTMX.FOO merely contains
// the letters, and the echoed "- find ROTM" line is no path. The same output searched for MAG0
// gives the device alone and not \_SB.MAG0.ROTM, where the name stands in the middle.
TEST(AcpiexecOutputTest, FoundPathsAreTheROTMsOnly) {
  const std::string output =
      "- find ROTM\n"
      "                  \\_SB.MAG0.ROTM Method       0x5649 002 Args 0 Len 001A Aml 0x5649\n"
      "                           \\ROTM Package      0x5577 002 Elements 12\n"
      "                  \\_SB.ROTMX.FOO Method      0x5649\n"
      "- find MAG0\n"
      "                  \\_SB.MAG0 Device       0x5649 002\n";
  EXPECT_EQ(sim::acpi::parse_found_paths(output, "ROTM"), (std::vector<std::string>{"\\_SB.MAG0.ROTM", "\\ROTM"}));
  EXPECT_EQ(sim::acpi::parse_found_paths(output, "MAG0"), (std::vector<std::string>{"\\_SB.MAG0"}));
}

struct PathCase {
  const char* name;
  const char* given;
  // An empty string stands for a path that is refused; the root is a single backslash, so the two
  // cannot be confused.
  const char* normalised;
};

void PrintTo(const PathCase& c, std::ostream* os) {
  *os << c.name;
}

class DevicePathTest : public testing::TestWithParam<PathCase> {};

TEST_P(DevicePathTest, IsSpelledAsAcpiexecSpellsIt) {
  EXPECT_EQ(sim::acpi::normalise_device_path(GetParam().given), GetParam().normalised);
}

// Padding is removed from each name on its own: \_SB_.I2C1.MAG_ becomes \_SB.I2C1.MAG, where I2C1
// already fills its four characters. A name may not be empty, begin with a digit, exceed four
// characters or hold other characters such as a space or a semicolon. One bad name refuses the
// whole path instead of being shortened, so MAGNET does not become MAGN.
INSTANTIATE_TEST_SUITE_P(Paths, DevicePathTest,
                         testing::Values(PathCase{"Plain", "\\_SB.MAG0", "\\_SB.MAG0"},
                                         PathCase{"Padded", "\\_SB_.I2C1.MAG_", "\\_SB.I2C1.MAG"},
                                         PathCase{"WithoutRoot", "_SB.MAG0", "\\_SB.MAG0"},
                                         PathCase{"LowerCase", "\\_sb.mag0", "\\_SB.MAG0"},
                                         PathCase{"Root", "\\", "\\"}, PathCase{"NameTooLong", "\\_SB.MAGNET", ""},
                                         PathCase{"EmptySegment", "\\_SB..MAG0", ""},
                                         PathCase{"LeadingDigit", "\\_SB.0MAG", ""},
                                         PathCase{"Separator", "\\_SB.MAG0;quit", ""},
                                         PathCase{"Space", "\\_SB.MAG 0", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
