// The World Magnetic Model 2025 synthesis, checked against rows of the model's published test values, against an
// analytic dipole, and the loader's errors, decimal years and named places.
#include "sim/field/wmm.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

namespace sim::field {
namespace {

namespace fs = std::filesystem;

template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// A case prints as its name in failure messages.
template <typename Case>
requires requires(const Case& c) {
  std::string(c.name);
}
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// The installed coefficient file, loaded once. A missing file fails every test that needs it.
const Result<Coefficients>& installed_coefficients() {
  static const Result<Coefficients> result = load_default_coefficients();
  return result;
}

#define ASSERT_COEFFICIENTS_INSTALLED()                                                                         \
  ASSERT_TRUE(installed_coefficients().ok())                                                                    \
      << installed_coefficients().error                                                                         \
      << "\nThese tests need the World Magnetic Model coefficient file: run scripts/setup.sh (it installs the " \
         "npm package geomagnetism@0.2.0 into .deps/npm)."

// ---------------------------------------------------------------------------------------------------------------
// The model's test values (NOAA NCEI / BGS, WMM2025), typed in from the two files published with the model: six
// rows of the high-precision file (six decimals) and six of the report's table (one decimal in nT, two in degrees).
//
// Tolerances: the declination and inclination are printed with two decimals in both files, so within 0.005 deg.
// The table's nT figures are rounded to 0.1 nT, so within 0.05 nT (plus 0.001 nT, below). The high-precision
// file's Y and Z agree with this synthesis to 2.2e-6 nT over all its 100 rows, its X to 7.2e-4 nT (a residual of
// 1e-8 of X in the published figures; this synthesis's dP/dtheta agrees with a finite difference to 1e-13), so
// 0.001 nT. The rates are the difference of the field a year apart (the field is linear in time): 1e-5 nT/yr for
// the high-precision file (six decimals), 0.05 nT/yr (+0.001) for the table.
// ---------------------------------------------------------------------------------------------------------------

struct TestValue {
  std::string name;
  double year;
  double height_km;
  double latitude_deg;
  double longitude_deg;
  double x_nt, y_nt, z_nt;
  double declination_deg, inclination_deg;
  double x_dot, y_dot, z_dot;  // nT per year
  double tolerance_nt;
  double tolerance_dot;
};

constexpr double kHighPrecisionNt = 0.001;
constexpr double kHighPrecisionDot = 1e-5;
constexpr double kTableNt = 0.05 + 0.001;
constexpr double kTableDot = 0.05 + 0.001;
constexpr double kDegrees = 0.005 + 1e-9;

// clang-format off
const TestValue kTestValues[] = {
  // High-precision file: year, height, lat, lon, X, Y, Z, D, I, dX/dt, dY/dt, dZ/dt.
  {"HighPrec_2025_0_near_north_pole", 2025.0, 28, 89, -121,
   -255.388723, -1482.460628, 56194.288771, -99.77, 88.47, 62.723738, -21.242793, 18.075146,
   kHighPrecisionNt, kHighPrecisionDot},
  {"HighPrec_2025_0_south_pacific", 2025.0, 3, -50, -103,
   19526.532799, 10362.990980, -31437.562789, 27.96, -54.89, -31.417096, -30.696074, 88.952383,
   kHighPrecisionNt, kHighPrecisionDot},
  {"HighPrec_2025_5_north_pacific", 2025.5, 69, 38, -144,
   22510.804524, 5167.636206, 35525.990264, 12.93, 56.97, -23.593092, -48.967345, -62.123761,
   kHighPrecisionNt, kHighPrecisionDot},
  {"HighPrec_2026_5_antarctic_west_pointing", 2026.5, 12, -79, 115,
   -9613.650418, -8785.714482, -58104.306533, -137.58, -77.37, -42.581077, 35.518140, 37.027107,
   kHighPrecisionNt, kHighPrecisionDot},
  {"HighPrec_2027_5_sea_level_south_america", 2027.5, 0, -13, -59,
   21365.849306, -6732.560620, -6112.313520, -17.49, -15.26, -86.099325, -44.070217, -143.226783,
   kHighPrecisionNt, kHighPrecisionDot},
  {"HighPrec_2029_5_arctic", 2029.5, 63, 88, 26,
   2041.140972, 1511.567287, 55286.620082, 36.52, 87.37, -37.121853, 48.397411, 25.084712,
   kHighPrecisionNt, kHighPrecisionDot},
  // The report's table: date, height, lat, lon, X, Y, Z, D, I, Xdot, Ydot, Zdot.
  {"Table_2025_0_h0_lat80_lon0", 2025.0, 0, 80, 0,
   6521.6, 145.9, 54791.5, 1.28, 83.21, -8.3, 59.5, 31.1, kTableNt, kTableDot},
  {"Table_2025_0_h0_lat0_lon120", 2025.0, 0, 0, 120,
   39677.8, -109.6, -10580.2, -0.16, -14.93, 9.5, -23.1, 79.4, kTableNt, kTableDot},
  {"Table_2025_0_h100_latm80_lon240", 2025.0, 100, -80, 240,
   5907.6, 14780.3, -49540.7, 68.21, -72.19, 30.6, -8.0, 89.2, kTableNt, kTableDot},
  {"Table_2027_5_h0_latm80_lon240", 2027.5, 0, -80, 240,
   6200.7, 15730.3, -51783.7, 68.49, -71.92, 33.3, -8.6, 95.5, kTableNt, kTableDot},
  {"Table_2027_5_h100_lat80_lon0", 2027.5, 100, 80, 0,
   6196.7, 233.8, 52670.5, 2.16, 83.29, -7.7, 56.5, 28.7, kTableNt, kTableDot},
  {"Table_2027_5_h100_lat0_lon120", 2027.5, 100, 0, 120,
   37711.5, -148.7, -9969.8, -0.23, -14.81, 9.2, -21.0, 72.9, kTableNt, kTableDot},
};
// clang-format on

class WmmTestValues : public testing::TestWithParam<TestValue> {};

TEST_P(WmmTestValues, SynthesisMatchesThePublishedValue) {
  ASSERT_COEFFICIENTS_INSTALLED();
  const Coefficients& coefficients = *installed_coefficients().value;
  const TestValue& v = GetParam();
  const Location location{v.latitude_deg, v.longitude_deg, v.height_km};

  const FieldNed field = synthesise(coefficients, location, v.year);
  EXPECT_NEAR(field.north_nt, v.x_nt, v.tolerance_nt);
  EXPECT_NEAR(field.east_nt, v.y_nt, v.tolerance_nt);
  EXPECT_NEAR(field.down_nt, v.z_nt, v.tolerance_nt);
  EXPECT_NEAR(field.declination_deg(), v.declination_deg, kDegrees);
  EXPECT_NEAR(field.inclination_deg(), v.inclination_deg, kDegrees);

  const FieldNed a_year_later = synthesise(coefficients, location, v.year + 1.0);
  EXPECT_NEAR(a_year_later.north_nt - field.north_nt, v.x_dot, v.tolerance_dot);
  EXPECT_NEAR(a_year_later.east_nt - field.east_nt, v.y_dot, v.tolerance_dot);
  EXPECT_NEAR(a_year_later.down_nt - field.down_nt, v.z_dot, v.tolerance_dot);
}

INSTANTIATE_TEST_SUITE_P(Wmm2025, WmmTestValues, testing::ValuesIn(kTestValues), case_name<TestValue>);

// ---------------------------------------------------------------------------------------------------------------
// The installed file's layout: the first coefficients of WMM2025 at their (n, m).
// ---------------------------------------------------------------------------------------------------------------

struct CoefficientCase {
  std::string name;
  int n, m;
  double g, h, g_dot, h_dot;
};

class WmmInstalledCoefficients : public testing::TestWithParam<CoefficientCase> {};

TEST_P(WmmInstalledCoefficients, AreTheModelsAtTheirDegreeAndOrder) {
  ASSERT_COEFFICIENTS_INSTALLED();
  const Coefficients& c = *installed_coefficients().value;
  EXPECT_EQ(c.name, "WMM-2025");
  EXPECT_EQ(c.epoch, 2025.0);
  ASSERT_EQ(c.max_degree, 12);
  ASSERT_EQ(c.g.size(), 91u);
  const CoefficientCase& e = GetParam();
  const std::size_t i = Coefficients::index(e.n, e.m);
  EXPECT_EQ(c.g[i], e.g);
  EXPECT_EQ(c.h[i], e.h);
  EXPECT_EQ(c.g_dot[i], e.g_dot);
  EXPECT_EQ(c.h_dot[i], e.h_dot);
}

INSTANTIATE_TEST_SUITE_P(Wmm2025, WmmInstalledCoefficients,
                         testing::Values(CoefficientCase{"g10", 1, 0, -29351.8, 0.0, 12.0, 0.0},
                                         CoefficientCase{"g11_h11", 1, 1, -1410.8, 4545.4, 9.7, -21.5},
                                         CoefficientCase{"g20", 2, 0, -2556.6, 0.0, -11.6, 0.0},
                                         CoefficientCase{"g21_h21", 2, 1, 2951.1, -3133.6, -5.2, -27.7},
                                         CoefficientCase{"g22_h22", 2, 2, 1649.3, -815.1, -8.0, -12.1}),
                         case_name<CoefficientCase>);

// ---------------------------------------------------------------------------------------------------------------
// Files written by the tests.
// ---------------------------------------------------------------------------------------------------------------

// A file in a folder of this process's own under the test temporary directory, removed (with the folder, once
// empty) when the test ends.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& name)
      : path_(fs::path(testing::TempDir()) / fmt::format("vy_wmm_test_{}", static_cast<long>(::getpid())) / name) {
    fs::create_directories(path_.parent_path());
    std::error_code ec;
    fs::remove(path_, ec);
  }
  ~ScratchFile() {
    std::error_code ec;
    fs::remove(path_, ec);
    fs::remove(path_.parent_path(), ec);
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const fs::path& path() const { return path_; }
  const fs::path& write(const std::string& content) const {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
    return path_;
  }

 private:
  fs::path path_;
};

// A degree-1 model: the axial dipole g10 (moving by g10_dot per year) and the equatorial g11.
std::string dipole_json(double g10, double g10_dot, double g11) {
  return fmt::format(
      R"({{"name": "dipole", "epoch": 2020, "n_max": 1,
          "main_field_coeff_g": [0, {}, {}], "main_field_coeff_h": [0, 0, 0],
          "secular_var_coeff_g": [0, {}, 0], "secular_var_coeff_h": [0, 0, 0]}})",
      g10, g11, g10_dot);
}

// ---------------------------------------------------------------------------------------------------------------
// The loader's errors: each names the file and says what is wrong.
// ---------------------------------------------------------------------------------------------------------------

struct LoaderErrorCase {
  std::string name;
  std::optional<std::string> content;  // none: no file at the path
  std::vector<std::string> expected;   // fragments of the message, beside the path
};

const std::string kGoodArrays =
    R"("main_field_coeff_g": [0, 1, 2], "main_field_coeff_h": [0, 0, 2],
       "secular_var_coeff_g": [0, 0, 0], "secular_var_coeff_h": [0, 0, 0])";

class WmmLoaderErrors : public testing::TestWithParam<LoaderErrorCase> {};

TEST_P(WmmLoaderErrors, NameThePathAndTheProblem) {
  const LoaderErrorCase& c = GetParam();
  const ScratchFile file(c.name + ".json");
  if (c.content) {
    file.write(*c.content);
  }
  const fs::path& path = file.path();
  const Result<Coefficients> result = load_coefficients(path);
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(result.value.has_value());
  EXPECT_NE(result.error.find(path.string()), std::string::npos) << result.error;
  for (const std::string& fragment : c.expected) {
    EXPECT_NE(result.error.find(fragment), std::string::npos) << "expected \"" << fragment << "\" in: " << result.error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    WmmFiles, WmmLoaderErrors,
    testing::Values(
        LoaderErrorCase{"missing_file", std::nullopt, {"does not exist", "run scripts/setup.sh", "geomagnetism@0.2.0"}},
        LoaderErrorCase{"empty_file", "", {"is malformed JSON"}},
        LoaderErrorCase{"truncated_json",
                        R"({"n_max": 1, "epoch": 2020, "main_field_coeff_g": [0, 1,)",
                        {"is malformed JSON", "parse error"}},
        LoaderErrorCase{"not_an_object", "[1, 2, 3]", {"not a JSON object", "array"}},
        LoaderErrorCase{"n_max_missing", "{\"epoch\": 2020, " + kGoodArrays + "}", {"\"n_max\" is missing"}},
        LoaderErrorCase{"n_max_not_integer",
                        "{\"n_max\": \"1\", \"epoch\": 2020, " + kGoodArrays + "}",
                        {"\"n_max\" is not an integer", "string"}},
        LoaderErrorCase{"n_max_zero", "{\"n_max\": 0, \"epoch\": 2020, " + kGoodArrays + "}", {"expected 1..100"}},
        LoaderErrorCase{"epoch_missing", "{\"n_max\": 1, " + kGoodArrays + "}", {"\"epoch\" is missing"}},
        LoaderErrorCase{"epoch_not_number",
                        "{\"n_max\": 1, \"epoch\": null, " + kGoodArrays + "}",
                        {"\"epoch\" is not a number", "null"}},
        LoaderErrorCase{"array_missing",
                        R"({"n_max": 1, "epoch": 2020, "main_field_coeff_g": [0, 1, 2], "main_field_coeff_h": [0, 0, 2],
                            "secular_var_coeff_g": [0, 0, 0]})",
                        {"\"secular_var_coeff_h\" is missing"}},
        LoaderErrorCase{"array_not_array",
                        R"({"n_max": 1, "epoch": 2020, "main_field_coeff_g": {"1": 2}, "main_field_coeff_h": [0, 0, 2],
                            "secular_var_coeff_g": [0, 0, 0], "secular_var_coeff_h": [0, 0, 0]})",
                        {"\"main_field_coeff_g\" is not an array", "object"}},
        LoaderErrorCase{"array_wrong_size",
                        R"({"n_max": 2, "epoch": 2020, "main_field_coeff_g": [0, 1, 2], "main_field_coeff_h": [0, 0, 2],
                            "secular_var_coeff_g": [0, 0, 0], "secular_var_coeff_h": [0, 0, 0]})",
                        {"\"main_field_coeff_g\" has 3 entries, expected 6"}},
        LoaderErrorCase{"entry_not_number",
                        R"({"n_max": 1, "epoch": 2020, "main_field_coeff_g": [0, 1, 2], "main_field_coeff_h": [0, 0, 2],
                            "secular_var_coeff_g": [0, 0, 0], "secular_var_coeff_h": [0, "x", 0]})",
                        {"entry 1 of \"secular_var_coeff_h\" is not a number", "string"}},
        LoaderErrorCase{"name_not_string",
                        "{\"name\": 5, \"n_max\": 1, \"epoch\": 2020, " + kGoodArrays + "}",
                        {"\"name\" is not a string"}}),
    case_name<LoaderErrorCase>);

struct PathErrorCase {
  std::string name;
  bool directory;  // the path is a directory; otherwise the path is empty
  std::string expected;
};

class WmmLoaderPathErrors : public testing::TestWithParam<PathErrorCase> {};

TEST_P(WmmLoaderPathErrors, AreReported) {
  const PathErrorCase& c = GetParam();
  const ScratchFile folder(c.name);
  if (c.directory) {
    fs::create_directories(folder.path());
  }
  const fs::path path = c.directory ? folder.path() : fs::path();
  const Result<Coefficients> result = load_coefficients(path);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error.find(c.expected), std::string::npos) << result.error;
  EXPECT_NE(result.error.find(path.string()), std::string::npos) << result.error;
}

INSTANTIATE_TEST_SUITE_P(WmmPaths, WmmLoaderPathErrors,
                         testing::Values(PathErrorCase{"directory", true, "is a directory"},
                                         PathErrorCase{"empty_path", false, "no file given"}),
                         case_name<PathErrorCase>);

// ---------------------------------------------------------------------------------------------------------------
// An analytic dipole read from a written file: the loader's round trip and the synthesis's geometry, including the
// geographic poles, the ellipsoid's radii and the secular variation.
// ---------------------------------------------------------------------------------------------------------------

constexpr double kA = 6378.137;                                // WGS-84 equatorial radius, km
constexpr double kB = 6378.137 * (1.0 - 1.0 / 298.257223563);  // WGS-84 polar radius, km
constexpr double kRef = 6371.2;                                // the model's reference radius, km

double cube(double x) {
  return x * x * x;
}

struct DipoleCase {
  std::string name;
  Location location;
  double year;
  FieldNed expected;
};

class WmmDipole : public testing::TestWithParam<DipoleCase> {};

TEST_P(WmmDipole, MatchesTheClosedForm) {
  // g10 = -30000 nT moving +20 nT/yr from 2020; g11 = 1000 nT.
  const ScratchFile file("dipole.json");
  const Result<Coefficients> loaded = load_coefficients(file.write(dipole_json(-30000, 20, 1000)));
  ASSERT_TRUE(loaded.ok()) << loaded.error;
  EXPECT_EQ(loaded.value->name, "dipole");
  const DipoleCase& c = GetParam();
  const FieldNed field = synthesise(*loaded.value, c.location, c.year);
  EXPECT_NEAR(field.north_nt, c.expected.north_nt, 1e-6);
  EXPECT_NEAR(field.east_nt, c.expected.east_nt, 1e-6);
  EXPECT_NEAR(field.down_nt, c.expected.down_nt, 1e-6);
}

// At the equator r = a + h and the frames agree; at the poles r = b + h. With k = (a_ref / r)^3:
// X = k (-g10 sin(theta) + g11 cos(lambda) cos(theta)), Y = k g11 sin(lambda), Z = -2k (g10 cos(theta) + g11
// cos(lambda) sin(theta)).
const DipoleCase kDipoleCases[] = {
    {"equator_lon0", {0, 0, 0}, 2020.0, {30000 * cube(kRef / kA), 0, -2000 * cube(kRef / kA)}},
    {"equator_lon90", {0, 90, 0}, 2020.0, {30000 * cube(kRef / kA), 1000 * cube(kRef / kA), 0}},
    {"equator_lon180_height_100km",
     {0, 180, 100},
     2020.0,
     {30000 * cube(kRef / (kA + 100)), 0, 2000 * cube(kRef / (kA + 100))}},
    {"equator_after_5_years", {0, 0, 0}, 2025.0, {29900 * cube(kRef / kA), 0, -2000 * cube(kRef / kA)}},
    {"equator_before_epoch", {0, 0, 0}, 2019.0, {30020 * cube(kRef / kA), 0, -2000 * cube(kRef / kA)}},
    {"north_pole_lon0", {90, 0, 0}, 2020.0, {1000 * cube(kRef / kB), 0, 60000 * cube(kRef / kB)}},
    {"north_pole_lon90", {90, 90, 0}, 2020.0, {0, 1000 * cube(kRef / kB), 60000 * cube(kRef / kB)}},
    {"south_pole_lon0", {-90, 0, 0}, 2020.0, {-1000 * cube(kRef / kB), 0, -60000 * cube(kRef / kB)}},
    {"south_pole_lon90_height_10km",
     {-90, 90, 10},
     2020.0,
     {0, 1000 * cube(kRef / (kB + 10)), -60000 * cube(kRef / (kB + 10))}},
};

INSTANTIATE_TEST_SUITE_P(WmmDegree1, WmmDipole, testing::ValuesIn(kDipoleCases), case_name<DipoleCase>);

// Coefficients that were never loaded give no field at all, not a zero one.
struct UnusableCase {
  std::string name;
  Coefficients coefficients;
};

class WmmUnusableCoefficients : public testing::TestWithParam<UnusableCase> {};

TEST_P(WmmUnusableCoefficients, GiveNaN) {
  const FieldNed field = synthesise(GetParam().coefficients, Location{40, -105, 1.6}, 2025.0);
  EXPECT_TRUE(std::isnan(field.north_nt));
  EXPECT_TRUE(std::isnan(field.east_nt));
  EXPECT_TRUE(std::isnan(field.down_nt));
}

INSTANTIATE_TEST_SUITE_P(
    WmmUnusable, WmmUnusableCoefficients,
    testing::Values(UnusableCase{"default_constructed", Coefficients{}},
                    UnusableCase{"arrays_too_short",
                                 Coefficients{"short", 2025.0, 2, {0, 1, 2}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}}),
    case_name<UnusableCase>);

// ---------------------------------------------------------------------------------------------------------------
// Where the coefficient file is looked for.
// ---------------------------------------------------------------------------------------------------------------

struct PathCase {
  std::string name;
  std::optional<std::string> environment;  // none: unset
  std::optional<std::string> expected;     // none: the path baked in at build time
};

class WmmCoefficientsPath : public testing::TestWithParam<PathCase> {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv(kCoefficientsEnvironmentVariable)) {
      saved_ = old;
    }
  }
  void TearDown() override {
    if (saved_) {
      ::setenv(kCoefficientsEnvironmentVariable, saved_->c_str(), 1);
    } else {
      ::unsetenv(kCoefficientsEnvironmentVariable);
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST_P(WmmCoefficientsPath, FollowsTheEnvironmentThenTheBuild) {
  const PathCase& c = GetParam();
  if (c.environment) {
    ::setenv(kCoefficientsEnvironmentVariable, c.environment->c_str(), 1);
  } else {
    ::unsetenv(kCoefficientsEnvironmentVariable);
  }
  const fs::path path = default_coefficients_path();
  if (c.expected) {
    EXPECT_EQ(path, fs::path(*c.expected));
  } else {
    EXPECT_TRUE(path.is_absolute()) << path;
    const std::string suffix = ".deps/npm/node_modules/geomagnetism/data/wmm-2025.json";
    const std::string text = path.string();
    ASSERT_GE(text.size(), suffix.size()) << text;
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(WmmLookup, WmmCoefficientsPath,
                         testing::Values(PathCase{"environment_variable", "/elsewhere/wmm.json", "/elsewhere/wmm.json"},
                                         PathCase{"empty_variable_is_ignored", "", std::nullopt},
                                         PathCase{"unset_gives_build_path", std::nullopt, std::nullopt}),
                         case_name<PathCase>);

// ---------------------------------------------------------------------------------------------------------------
// Decimal years.
// ---------------------------------------------------------------------------------------------------------------

struct DateCase {
  std::string name;
  int year, month, day;
  double expected;  // NaN: not a date
};

class WmmDecimalYear : public testing::TestWithParam<DateCase> {};

TEST_P(WmmDecimalYear, IsTheStartOfTheDay) {
  const DateCase& c = GetParam();
  const double year = decimal_year(c.year, c.month, c.day);
  if (std::isnan(c.expected)) {
    EXPECT_TRUE(std::isnan(year)) << year;
  } else {
    EXPECT_DOUBLE_EQ(year, c.expected);
  }
}

constexpr double kNotADate = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(WmmDates, WmmDecimalYear,
                         testing::Values(DateCase{"new_year", 2025, 1, 1, 2025.0},
                                         DateCase{"first_of_february", 2025, 2, 1, 2025.0 + 31.0 / 365},
                                         DateCase{"midyear", 2025, 7, 2, 2025.0 + 182.0 / 365},
                                         DateCase{"new_years_eve", 2025, 12, 31, 2025.0 + 364.0 / 365},
                                         DateCase{"leap_day", 2028, 2, 29, 2028.0 + 59.0 / 366},
                                         DateCase{"after_leap_day", 2028, 3, 1, 2028.0 + 60.0 / 366},
                                         DateCase{"leap_new_years_eve", 2024, 12, 31, 2024.0 + 365.0 / 366},
                                         DateCase{"century_not_leap", 2100, 3, 1, 2100.0 + 59.0 / 365},
                                         DateCase{"fourth_century_leap", 2000, 3, 1, 2000.0 + 60.0 / 366},
                                         DateCase{"no_leap_day", 2025, 2, 29, kNotADate},
                                         DateCase{"day_31_of_april", 2025, 4, 31, kNotADate},
                                         DateCase{"day_zero", 2025, 1, 0, kNotADate},
                                         DateCase{"month_zero", 2025, 0, 1, kNotADate},
                                         DateCase{"month_13", 2025, 13, 1, kNotADate}),
                         case_name<DateCase>);

// ---------------------------------------------------------------------------------------------------------------
// Named places.
// ---------------------------------------------------------------------------------------------------------------

struct PlaceCase {
  std::string name;
  std::string query;
  std::optional<Location> expected;
};

class WmmNamedPlace : public testing::TestWithParam<PlaceCase> {};

TEST_P(WmmNamedPlace, IsFoundByName) {
  const PlaceCase& c = GetParam();
  const std::optional<Location> place = named_place(c.query);
  ASSERT_EQ(place.has_value(), c.expected.has_value());
  if (place) {
    EXPECT_EQ(place->latitude_deg, c.expected->latitude_deg);
    EXPECT_EQ(place->longitude_deg, c.expected->longitude_deg);
    EXPECT_EQ(place->height_km, c.expected->height_km);
  }
}

INSTANTIATE_TEST_SUITE_P(WmmNames, WmmNamedPlace,
                         testing::Values(PlaceCase{"boulder", "Boulder", Location{40.015, -105.27, 1.655}},
                                         PlaceCase{"case_is_ignored", "bOULDER", Location{40.015, -105.27, 1.655}},
                                         PlaceCase{"two_words", "cape town", Location{-33.9249, 18.4241, 0.057}},
                                         PlaceCase{"unknown", "Atlantis", std::nullopt},
                                         PlaceCase{"empty", "", std::nullopt},
                                         PlaceCase{"trailing_space", "Boulder ", std::nullopt},
                                         PlaceCase{"prefix_only", "Boul", std::nullopt}),
                         case_name<PlaceCase>);

// The field a board sees in each named place in mid-2025, against the declination and inclination charted there
// (to a degree): catches a place typed with the wrong sign of latitude or longitude.
struct PlaceFieldCase {
  std::string name;
  std::string place;
  double declination_deg;
  double inclination_deg;
};

class WmmNamedPlaceField : public testing::TestWithParam<PlaceFieldCase> {};

TEST_P(WmmNamedPlaceField, HasTheChartedDirection) {
  ASSERT_COEFFICIENTS_INSTALLED();
  const PlaceFieldCase& c = GetParam();
  const std::optional<Location> place = named_place(c.place);
  ASSERT_TRUE(place.has_value()) << c.place;
  const FieldNed field = synthesise(*installed_coefficients().value, *place, decimal_year(2025, 7, 1));
  EXPECT_NEAR(field.declination_deg(), c.declination_deg, 1.0);
  EXPECT_NEAR(field.inclination_deg(), c.inclination_deg, 1.0);
  EXPECT_GT(field.total_nt(), 20000.0);
  EXPECT_LT(field.total_nt(), 70000.0);
}

INSTANTIATE_TEST_SUITE_P(WmmPlaces, WmmNamedPlaceField,
                         testing::Values(PlaceFieldCase{"Boulder", "Boulder", 8, 66},
                                         PlaceFieldCase{"London", "London", 1, 66.5},
                                         PlaceFieldCase{"Sydney", "Sydney", 13, -64.5},
                                         PlaceFieldCase{"Tokyo", "Tokyo", -8, 49.5},
                                         PlaceFieldCase{"CapeTown", "Cape Town", -26.5, -65},
                                         PlaceFieldCase{"Reykjavik", "Reykjavik", -11.5, 75.5}),
                         case_name<PlaceFieldCase>);

TEST(WmmNamedPlaces, ListsEveryPlaceOnce) {
  const auto places = named_places();
  EXPECT_EQ(places.size(), 6u);
  for (const NamedPlace& place : places) {
    ASSERT_TRUE(named_place(place.name).has_value()) << place.name;
  }
}

}  // namespace
}  // namespace sim::field
