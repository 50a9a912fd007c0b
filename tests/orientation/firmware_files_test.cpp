// The example firmware in scenarios/firmware, end to end: each file compiled with iasl, its ROTM evaluated with
// acpiexec, and the answer given to the driver's InitTransformationMatrix through the simulated ACPI driver.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "orientation/acpi_matrix.h"
#include "sim/acpi/asl_loader.h"
#include "sim/kernel/float_state.h"
#include "tests/orientation/orientation_fixture.h"

namespace {

using testsupport::bits_of;

// Three steps up from this source file: tests/orientation, tests, then the root. The path is fixed
// at compile time, so the source tree must still be there when the tests run.
const std::filesystem::path kFirmwareDirectory =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "scenarios" / "firmware";

using testsupport::kBefore;
using testsupport::rows;

constexpr std::uint32_t k0707 = 0x3F34FDF4;   // 0.707 as read digit by digit
// Differs from k0707 in the sign bit alone.
constexpr std::uint32_t kM0707 = 0xBF34FDF4;  // -0.707
constexpr std::uint32_t kOne = 0x3F800000;

// A case takes one of two forms. With load_error set, only the loader's error is checked and the
// fields after it are ignored; with it empty, they are all compared.
struct FileCase {
  const char* file;
  sim::acpi::AslOptions options;
  std::string load_error;  // a part of the loader's error; empty: the file loads
  std::string device;      // the device whose ROTM was evaluated
  NTSTATUS status;
  std::vector<std::uint32_t> matrix;
  std::string messages;
};

void PrintTo(const FileCase& c, std::ostream* os) {
  *os << c.file;
}

// With no ROTM to point to a device, the device is named by the caller, and the missing method
// must not count as a load error.
sim::acpi::AslOptions device_without_rotm(const char* device) {
  sim::acpi::AslOptions options;
  options.device = device;
  options.rotm_required = false;
  return options;
}

// The status is passed as printed, with its capital prefix: "0XC0000034" gives the line expected
// when there is no ROTM.
std::string init_failed(const char* status) {
  return std::string("InitTransformationMatrix Error! Failed to read rotation matrix from ACPI. ") + status + "\n";
}

class FirmwareFileTest : public testsupport::OrientationTest, public testing::WithParamInterface<FileCase> {};

TEST_P(FirmwareFileTest, GivesTheDriverWhatTheFileSays) {
  const FileCase& c = GetParam();
  const auto loaded = sim::acpi::load_asl_firmware(kFirmwareDirectory / c.file, c.options);
  // A file that must not load ends here, before anything is installed or run. The error has to
  // begin with the file's full path, and load_error needs to be only a part of what follows.
  if (!c.load_error.empty()) {
    ASSERT_FALSE(loaded.ok());
    EXPECT_TRUE(loaded.error.starts_with((kFirmwareDirectory / c.file).string() + ": ")) << loaded.error;
    EXPECT_NE(loaded.error.find(c.load_error), std::string::npos) << loaded.error;
    return;
  }
  // Stops on a failed load, since the firmware installed below comes from this result.
  ASSERT_TRUE(loaded.ok()) << loaded.error;
  EXPECT_EQ(loaded.device, c.device);
  install(loaded.firmware);
  float matrix[9];
  std::copy(std::begin(kBefore), std::end(kBefore), matrix);
  NTSTATUS status = 0;
  run([&] {
    const sim::SavedFloatState float_state;
    status = InitTransformationMatrix(device_, matrix);
  });
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(bits_of(matrix, 9), c.matrix);
  EXPECT_EQ(debug_text(), c.messages);
}

// The matrices are those left by InitTransformationMatrix, so a first row that is passed over
// reads 0, 0, 0, as in length4.asl and length21.asl, while later ones keep 21 to 33, as in
// integers.asl. no_rotm.asl is listed twice, once with a named device and once with the default
// options.
const std::vector<FileCase> kFiles = {
    {"identity.asl", {}, "", "\\_SB.MAG0", STATUS_SUCCESS, rows({1, 0, 0, 0, 1, 0, 0, 0, 1}), ""},
    {"rotated.asl", {}, "", "\\_SB.I2C1.MAG0", STATUS_SUCCESS, rows({0, -1, 0, 1, 0, 0, 0, 0, 1}), ""},
    {"two_elements.asl",
     {},
     "",
     "\\_SB.MAG0",
     STATUS_ACPI_INVALID_DATA,
     rows({0, 0, 0, 21, 22, 23, 31, 32, 33}),
     "GetRotationMatrixFromAcpi ERROR! IOCTL_ACPI_EVAL_METHOD_EX data not valid!\n" + init_failed("0XC014000F")},
    {"integers.asl", {}, "", "\\_SB.MAG0", STATUS_SUCCESS, rows({0, 0, 0, 21, 22, 23, 31, 32, 33}), ""},
    {"length4.asl", {}, "", "\\_SB.MAG0", STATUS_SUCCESS, rows({0, 0, 0, 0, 1, 0, 0, 0, 1}), ""},
    {"length5.asl", {}, "", "\\_SB.MAG0", STATUS_SUCCESS, rows({-1, 0, 0, 0, -1, 0, 0, 0, 1}), ""},
    {"length20.asl", {}, "", "\\_SB.MAG0", STATUS_SUCCESS, {k0707, kM0707, 0, k0707, k0707, 0, 0, 0, kOne}, ""},
    {"length21.asl", {}, "", "\\_SB.MAG0", STATUS_SUCCESS, {0, 0, 0, k0707, k0707, 0, 0, 0, kOne}, ""},
    {"oversized.asl",
     {},
     "",
     "\\_SB.MAG0",
     STATUS_BUFFER_OVERFLOW,
     rows({0, 0, 0, 21, 22, 23, 31, 32, 33}),
     "GetRotationMatrixFromAcpi ERROR! IOCTL_ACPI_EVAL_METHOD_EX call failed 0x80000005!\n" +
         init_failed("0X80000005")},
    // Without a ROTM the driver is told there is no such method; loaded as firmware that must have one, it is an
    // error of the file.
    {"no_rotm.asl", device_without_rotm("\\_SB.MAG0"), "", "\\_SB.MAG0", STATUS_OBJECT_NAME_NOT_FOUND,
     rows({0, 0, 0, 21, 22, 23, 31, 32, 33}), init_failed("0XC0000034")},
    {"no_rotm.asl", {}, "the firmware has no ROTM method", "", 0, {}, ""},
    {"broken.asl", {}, "iasl could not compile it:\n", "", 0, {}, ""},
};

// GoogleTest needs unique names, and the file's stem alone would give "no_rotm" twice. The case
// that names a device becomes "no_rotm_for_the_device".
INSTANTIATE_TEST_SUITE_P(Files, FirmwareFileTest, testing::ValuesIn(kFiles), [](const auto& info) {
  std::string name = std::filesystem::path(info.param.file).stem().string();
  if (!info.param.options.device.empty()) name += "_for_the_device";
  return name;
});

// Comparing the sets finds gaps both ways: an .asl file that no case runs, and a case whose file
// is gone.
TEST(FirmwareFilesTest, EveryExampleFileIsRunAbove) {
  std::set<std::string> covered;
  // The set folds the two no_rotm.asl cases into one entry.
  for (const auto& c : kFiles) covered.insert(c.file);
  std::set<std::string> present;
  for (const auto& entry : std::filesystem::directory_iterator(kFirmwareDirectory)) {
    if (entry.path().extension() == ".asl") present.insert(entry.path().filename().string());
  }
  EXPECT_EQ(present, covered);
}

// Checks that the loader passes on the compiler's own text, including the place of the error.
TEST(FirmwareFilesTest, BrokenFileCarriesIaslsMessageForItsLine) {
  const auto loaded = sim::acpi::load_asl_firmware(kFirmwareDirectory / "broken.asl");
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error.find("broken.asl     13:"), std::string::npos) << loaded.error;
  EXPECT_NE(loaded.error.find("syntax error"), std::string::npos) << loaded.error;
}

}  // namespace
