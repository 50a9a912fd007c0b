/*
 * Loads a table of Gauss coefficients from JSON and evaluates the magnetic field they describe at
 * a place and time. Loading picks a path, checks the file, parses it and then checks its layout,
 * and a failed step comes back as a message in the Result. The synthesis converts the place to
 * geocentric coordinates, builds Legendre tables for its colatitude, sums the harmonics and
 * rotates the sum back to geodetic axes. The triangular tables, whether read or computed, share
 * the layout of Coefficients::index, so one index addresses them all. Nothing is cached between
 * calls.
 */
#include "sim/field/wmm.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <numbers>
#include <sstream>
#include <system_error>

#ifndef VY3310_WMM_DEFAULT_COEFFICIENTS
#error "VY3310_WMM_DEFAULT_COEFFICIENTS (the coefficient file's path) is defined by sim/CMakeLists.txt"
#endif

namespace sim::field {
namespace {

using nlohmann::json;

// It also bounds memory: degree 100 means 101 * 102 / 2 = 5151 entries in each array.
constexpr int kLargestDegree = 100;  // a sanity bound on n_max read from a file

// WGS-84 ellipsoid and the model's geomagnetic reference radius, in km.
constexpr double kSemiMajorAxisKm = 6378.137;
constexpr double kFlattening = 1.0 / 298.257223563;
// e^2 = f (2 - f), about 0.00669438.
constexpr double kEccentricitySquared = kFlattening * (2.0 - kFlattening);
constexpr double kReferenceRadiusKm = 6371.2;

// Multiply by it to get radians, divide by it to get degrees.
constexpr double kRadiansPerDegree = std::numbers::pi / 180.0;

std::string quoted(const std::filesystem::path& path) {
  return fmt::format("\"{}\"", path.string());
}

// Reads the array member `key` of exactly `expected` numbers into `out`; an error message otherwise.
std::optional<std::string> read_array(const json& root, const char* key, std::size_t expected,
                                      std::vector<double>& out) {
  const auto it = root.find(key);
  if (it == root.end()) {
    return fmt::format("member \"{}\" is missing", key);
  }
  if (!it->is_array()) {
    return fmt::format("member \"{}\" is not an array (it is {})", key, it->type_name());
  }
  // synthesise indexes these arrays without bounds checks, so the size has to match the degree
  // exactly: n_max = 12 needs 13 * 14 / 2 = 91 entries.
  if (it->size() != expected) {
    return fmt::format("member \"{}\" has {} entries, expected {} for n_max", key, it->size(), expected);
  }
  out.clear();
  out.reserve(expected);
  for (std::size_t i = 0; i < it->size(); ++i) {
    const json& entry = (*it)[i];
    // Integers pass as well and are converted to double. The test comes before get because a type
    // error thrown here would be outside the try block in load_coefficients.
    if (!entry.is_number()) {
      return fmt::format("entry {} of \"{}\" is not a number (it is {})", i, key, entry.type_name());
    }
    out.push_back(entry.get<double>());
  }
  return std::nullopt;
}

std::optional<std::string> read_degree(const json& root, const char* key, int& out) {
  const auto it = root.find(key);
  if (it == root.end()) {
    return fmt::format("member \"{}\" is missing", key);
  }
  // A degree written as 12.0 is refused, since the parser stores it as a floating-point number.
  if (!it->is_number_integer()) {
    return fmt::format("member \"{}\" is not an integer (it is {})", key, it->type_name());
  }
  // The range is checked in the wide type, before the cast to int, so a huge number cannot wrap
  // into 1..100.
  const auto value = it->get<long long>();
  if (value < 1 || value > kLargestDegree) {
    return fmt::format("member \"{}\" is {}, expected 1..{}", key, value, kLargestDegree);
  }
  out = static_cast<int>(value);
  return std::nullopt;
}

// Fills c member by member and stops at the first problem, so after an error c may be partly
// filled and must be discarded.
std::optional<std::string> read_layout(const json& root, Coefficients& c) {
  if (!root.is_object()) {
    return fmt::format("the top level is not a JSON object (it is {})", root.type_name());
  }
  // The degree comes first because the expected length of the four arrays is computed from it.
  if (auto error = read_degree(root, "n_max", c.max_degree)) {
    return error;
  }
  const auto epoch = root.find("epoch");
  if (epoch == root.end()) {
    return std::string("member \"epoch\" is missing");
  }
  if (!epoch->is_number()) {
    return fmt::format("member \"epoch\" is not a number (it is {})", epoch->type_name());
  }
  c.epoch = epoch->get<double>();
  if (const auto name = root.find("name"); name != root.end()) {
    if (!name->is_string()) {
      return fmt::format("member \"name\" is not a string (it is {})", name->type_name());
    }
    c.name = name->get<std::string>();
  }
  const std::size_t count = Coefficients::count(c.max_degree);
  // The pairs carry pointers, so read_array writes straight into the members of c. The first array
  // that fails ends the loop.
  for (auto [key, out] : {std::pair{"main_field_coeff_g", &c.g}, std::pair{"main_field_coeff_h", &c.h},
                          std::pair{"secular_var_coeff_g", &c.g_dot}, std::pair{"secular_var_coeff_h", &c.h_dot}}) {
    if (auto error = read_array(root, key, count, *out)) {
      return error;
    }
  }
  return std::nullopt;
}

}  // namespace

double FieldNed::horizontal_nt() const {
  return std::hypot(north_nt, east_nt);
}

double FieldNed::total_nt() const {
  return std::sqrt(north_nt * north_nt + east_nt * east_nt + down_nt * down_nt);
}

// In -180..180. A purely vertical field has no horizontal direction, and atan2(0, 0) then yields 0
// rather than an error.
double FieldNed::declination_deg() const {
  return std::atan2(east_nt, north_nt) / kRadiansPerDegree;
}

// The horizontal part is never negative, so the result stays in -90..90.
double FieldNed::inclination_deg() const {
  return std::atan2(down_nt, horizontal_nt()) / kRadiansPerDegree;
}

std::filesystem::path default_coefficients_path() {
  const char* from_environment = std::getenv(kCoefficientsEnvironmentVariable);
  if (from_environment != nullptr && *from_environment != '\0') {
    return std::filesystem::path(from_environment);
  }
  return std::filesystem::path(VY3310_WMM_DEFAULT_COEFFICIENTS);
}

Result<Coefficients> load_coefficients(const std::filesystem::path& path) {
  using R = Result<Coefficients>;
  if (path.empty()) {
    return R::failure("World Magnetic Model coefficients: no file given (empty path)");
  }
  std::error_code ec;
  // The overload with an error_code does not throw. A status other than missing or directory falls
  // through to the open below, which gives its own message.
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) {
    return R::failure(
        fmt::format("World Magnetic Model coefficients: {} does not exist; run scripts/setup.sh to install them "
                    "(npm package geomagnetism@0.2.0), or set {} to the file",
                    quoted(path), kCoefficientsEnvironmentVariable));
  }
  // Checked separately because on some platforms a directory can be opened as a stream and fails
  // only when it is read.
  if (status.type() == std::filesystem::file_type::directory) {
    return R::failure(
        fmt::format("World Magnetic Model coefficients: {} is a directory, not a coefficient file", quoted(path)));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Copied at once, since the formatting calls below may change errno.
    const int error = errno;
    return R::failure(fmt::format("World Magnetic Model coefficients: {} cannot be opened ({})", quoted(path),
                                  error != 0 ? std::strerror(error) : "unknown reason"));
  }
  std::ostringstream text;
  // An empty file leaves the text empty, and the parser then rejects it as malformed JSON.
  text << in.rdbuf();
  if (in.bad()) {
    return R::failure(fmt::format("World Magnetic Model coefficients: {} cannot be read", quoted(path)));
  }

  json root;
  try {
    root = json::parse(text.str());
  } catch (const json::exception& e) {
    return R::failure(
        fmt::format("World Magnetic Model coefficients: {} is malformed JSON: {}", quoted(path), e.what()));
  }

  // Filled locally, so a layout error never hands partly read coefficients to the caller.
  Coefficients c;
  if (auto error = read_layout(root, c)) {
    return R::failure(
        fmt::format("World Magnetic Model coefficients: {} does not have the geomagnetism package's layout: {}",
                    quoted(path), *error));
  }
  return R::success(std::move(c));
}

Result<Coefficients> load_default_coefficients() {
  return load_coefficients(default_coefficients_path());
}

namespace {

// A place in geocentric spherical coordinates, with what the synthesis needs of its geodetic ones.
struct Geocentric {
  double latitude = 0.0;   // geodetic, radians
  double longitude = 0.0;  // radians
  double r = 0.0;          // km from the Earth's centre
  double geocentric_latitude = 0.0;
  double mu = 0.0;  // sin(geocentric latitude) = cos(colatitude theta)
  double s = 0.0;   // sin(theta)
};

// Geodetic to geocentric spherical coordinates on the WGS-84 ellipsoid.
Geocentric geocentric(const Location& location) {
  Geocentric place;
  place.latitude = location.latitude_deg * kRadiansPerDegree;
  place.longitude = location.longitude_deg * kRadiansPerDegree;
  const double sin_latitude = std::sin(place.latitude);
  const double cos_latitude = std::cos(place.latitude);
  // The ellipsoid's radius of curvature in the east-west direction: 6378.137 km at the equator,
  // growing to about 6399.594 km at the poles.
  const double prime_vertical_radius =
      kSemiMajorAxisKm / std::sqrt(1.0 - kEccentricitySquared * sin_latitude * sin_latitude);
  const double p = (prime_vertical_radius + location.height_km) * cos_latitude;
  // The factor 1 - e^2 flattens the polar axis: at a pole and height 0, 6399.594 * 0.99330562
  // gives the polar radius, about 6356.752 km.
  const double z = (prime_vertical_radius * (1.0 - kEccentricitySquared) + location.height_km) * sin_latitude;
  place.r = std::hypot(p, z);
  place.geocentric_latitude = std::atan2(z, p);
  // Taken as ratios of the sides of the triangle p, z, r, which gives the sine and cosine without
  // going through the angle.
  place.mu = z / place.r;
  place.s = p / place.r;
  return place;
}

// Schmidt semi-normalised associated Legendre functions P(n, m), their derivatives dP/dtheta, and, for m >= 1,
// Q(n, m) = P(n, m) / s, which stays finite at the poles. Recursions in n for each m, seeded on the diagonal:
//   P(n, n) = sqrt((2n - 1) / 2n) s P(n-1, n-1)                           (n >= 2; P(1, 1) = s)
//   P(n, m) = ((2n - 1) mu P(n-1, m) - sqrt((n-1)^2 - m^2) P(n-2, m)) / sqrt(n^2 - m^2)
// and the same differentiated with dmu/dtheta = -s, ds/dtheta = mu.
struct Legendre {
  std::vector<double> P;
  std::vector<double> dP;
  std::vector<double> Q;
};

// Works through one order m at a time: first the diagonal entry (m, m), then upwards in n. The
// orders must ascend, because each diagonal entry from m = 2 on is built from the one before it.
Legendre legendre(int n_max, double mu, double s) {
  const std::size_t count = Coefficients::count(n_max);
  Legendre l{std::vector<double>(count, 0.0), std::vector<double>(count, 0.0), std::vector<double>(count, 0.0)};
  std::vector<double>& P = l.P;
  std::vector<double>& dP = l.dP;
  std::vector<double>& Q = l.Q;
  // dP(0, 0) stays 0, the derivative of a constant. Q stays 0 throughout m = 0, where synthesise
  // does not read it.
  P[0] = 1.0;
  for (int m = 0; m <= n_max; ++m) {
    const std::size_t mm = Coefficients::index(m, m);
    // The general factor would give sqrt(1/2) at m = 1, but the Schmidt normalisation makes P(1,
    // 1) = s, so this seed is set by hand. Q(1, 1) is s / s = 1, written without the division.
    if (m == 1) {
      P[mm] = s;
      dP[mm] = mu;
      Q[mm] = 1.0;
    } else if (m >= 2) {
      const std::size_t prev = Coefficients::index(m - 1, m - 1);
      // For m = 2, k = sqrt(3/4) = 0.866, so P(2, 2) = 0.866 s^2 and Q(2, 2) = 0.866 s.
      const double k = std::sqrt((2.0 * m - 1.0) / (2.0 * m));
      P[mm] = k * s * P[prev];
      dP[mm] = k * (mu * P[prev] + s * dP[prev]);
      Q[mm] = k * s * Q[prev];
    }
    for (int n = m + 1; n <= n_max; ++n) {
      const std::size_t i = Coefficients::index(n, m);
      const std::size_t i1 = Coefficients::index(n - 1, m);
      // Never zero, because n starts at m + 1.
      const double root = std::sqrt(static_cast<double>(n * n - m * m));
      // For n = 2, m = 0: root = 2, a = 1.5 and b = 0.5, which gives P(2, 0) = 1.5 mu^2 - 0.5.
      const double a = (2.0 * n - 1.0) / root;
      P[i] = a * mu * P[i1];
      dP[i] = a * (mu * dP[i1] - s * P[i1]);
      Q[i] = a * mu * Q[i1];
      // At n = m + 1 the term P(m-1, m) does not exist and its weight b would be zero. Its index
      // would land on the slot of (m, 0), so it is not read.
      if (n - 2 >= m) {
        const std::size_t i2 = Coefficients::index(n - 2, m);
        const double b = std::sqrt(static_cast<double>((n - 1) * (n - 1) - m * m)) / root;
        P[i] -= b * P[i2];
        dP[i] -= b * dP[i2];
        Q[i] -= b * Q[i2];
      }
    }
  }
  return l;
}

}  // namespace

FieldNed synthesise(const Coefficients& c, const Location& location, double decimal_year) {
  const int n_max = c.max_degree;
  const std::size_t count = Coefficients::count(n_max);
  // A default-constructed Coefficients has degree 0 and ends here. Longer arrays are accepted, and
  // the surplus is ignored.
  if (n_max < 1 || c.g.size() < count || c.h.size() < count || c.g_dot.size() < count || c.h_dot.size() < count) {
    // Never a plausible-looking zero field from unusable coefficients.
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    return FieldNed{nan, nan, nan};
  }
  const Geocentric place = geocentric(location);
  const Legendre l = legendre(n_max, place.mu, place.s);

  // The field in geocentric north, east, down, from the potential
  //   V = a sum_n (a/r)^(n+1) sum_m (g cos(m lambda) + h sin(m lambda)) P(n, m)
  // as X' = -(1/r) dV/dphi', Y' = -(1/(r cos phi')) dV/dlambda, Z' = dV/dr, with the coefficients at the time.
  const double dt = decimal_year - c.epoch;
  const double ratio = kReferenceRadiusKm / place.r;
  double x = 0.0;
  double y = 0.0;
  double zd = 0.0;
  double ratio_power = ratio * ratio;  // (a/r)^(n+2), starting at n = 0
  // Degree 0 would be a magnetic monopole, so the sum starts at 1. The power is raised before use,
  // making it ratio^3 for n = 1.
  for (int n = 1; n <= n_max; ++n) {
    ratio_power *= ratio;
    for (int m = 0; m <= n; ++m) {
      const std::size_t i = Coefficients::index(n, m);
      // With epoch 2025.0 and time 2027.5, dt = 2.5, so a coefficient of 100 nT changing by -2 nT
      // a year becomes 95 nT. Times before the epoch extrapolate backwards the same way.
      const double g = c.g[i] + dt * c.g_dot[i];
      const double h = c.h[i] + dt * c.h_dot[i];
      const double cos_m = std::cos(m * place.longitude);
      const double sin_m = std::sin(m * place.longitude);
      const double gh = g * cos_m + h * sin_m;
      // Latitude grows as theta shrinks, so the minus sign in X' cancels and dP enters with a
      // plus.
      x += ratio_power * gh * l.dP[i];
      if (m > 0) {
        // Q already holds P / s, so there is no division by cos phi', which would be close to 0 /
        // 0 at the poles.
        y += ratio_power * m * (g * sin_m - h * cos_m) * l.Q[i];
      }
      // Differentiating (a/r)^(n+1) by r brings down -(n + 1). With g(1, 0) = -30000 nT, r = a and
      // the north pole (P = 1), this adds +60000 nT, pointing down.
      zd -= ratio_power * (n + 1) * gh * l.P[i];
    }
  }

  // Rotate from the geocentric to the geodetic frame by the difference of the latitudes.
  const double psi = place.geocentric_latitude - place.latitude;
  const double cos_psi = std::cos(psi);
  const double sin_psi = std::sin(psi);
  return FieldNed{
      .north_nt = x * cos_psi - zd * sin_psi,
      .east_nt = y,
      .down_nt = x * sin_psi + zd * cos_psi,
  };
}

double decimal_year(int year, int month, int day) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // So 2000 is a leap year and 1900 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  constexpr std::array<int, 12> kDaysInMonth = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) {
    return nan;
  }
  const int days_in_month = kDaysInMonth[static_cast<std::size_t>(month - 1)] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > days_in_month) {
    return nan;
  }
  // For 1 March 2024 this reaches 31 + 29 + 1 = 61, and the result is 2024 + 60 / 366 = 2024.1639.
  int day_of_year = day;
  for (int m = 1; m < month; ++m) {
    day_of_year += kDaysInMonth[static_cast<std::size_t>(m - 1)] + (m == 2 && leap ? 1 : 0);
  }
  return year + (day_of_year - 1) / (leap ? 366.0 : 365.0);
}

namespace {

// Heights are the ground's approximate height above the WGS-84 ellipsoid (elevation plus geoid height).
constexpr std::array<NamedPlace, 6> kNamedPlaces = {{
    {"Boulder", {40.015, -105.27, 1.655}},
    {"London", {51.5074, -0.1278, 0.057}},
    {"Sydney", {-33.8688, 151.2093, 0.025}},
    {"Tokyo", {35.6762, 139.6503, 0.077}},
    {"Cape Town", {-33.9249, 18.4241, 0.057}},
    {"Reykjavik", {64.1466, -21.9426, 0.080}},
}};

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The sizes must be compared first, because this form of std::equal reads as many characters
  // from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, which a plain char above
           // 0x7F can be.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// The span views a constant of static storage, so it stays valid for the whole run.
std::span<const NamedPlace> named_places() {
  return kNamedPlaces;
}

// Only case is forgiven: "cape town" matches, "CapeTown" does not.
std::optional<Location> named_place(std::string_view name) {
  for (const NamedPlace& place : kNamedPlaces) {
    if (equal_ignoring_ascii_case(place.name, name)) {
      return place.location;
    }
  }
  return std::nullopt;
}

}  // namespace sim::field
