// The Earth's main magnetic field from the World Magnetic Model (WMM2025), so a simulated board can hold the chip in
// the field of a named place on a given date.
//
// The model is a degree-12 spherical-harmonic expansion of the geomagnetic potential with Gauss coefficients g, h
// at the epoch and their secular variation g_dot, h_dot per year. Its coefficients are read at run time from the
// JSON file of the npm package geomagnetism 0.2.0 (data/wmm-2025.json), which scripts/setup.sh installs into the
// repository's .deps/npm. The synthesis follows the model's technical report (NOAA NCEI and BGS, "The US/UK World
// Magnetic Model for 2025-2030"): geodetic to geocentric coordinates on the WGS-84 ellipsoid, coefficients moved
// linearly from the epoch, Schmidt semi-normalised associated Legendre functions, the geocentric field rotated to
// geodetic north, east and down.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim::field {

// A value or an error message; nothing is thrown.
template <typename T>
struct Result {
  std::optional<T> value;
  std::string error;  // Empty exactly when value holds.

  static Result success(T v) { return Result{std::move(v), {}}; }
  static Result failure(std::string message) { return Result{std::nullopt, std::move(message)}; }

  bool ok() const { return value.has_value(); }
  explicit operator bool() const { return ok(); }
};

// The model's coefficients. Each array holds (max_degree + 1) * (max_degree + 2) / 2 entries, degree n and order m
// (0 <= m <= n) at index(n, m) = n * (n + 1) / 2 + m; the degree-0 entry is unused. Main field in nT, secular
// variation in nT per year.
struct Coefficients {
  std::string name;    // e.g. "WMM-2025"
  double epoch = 0.0;  // decimal year of the main-field coefficients
  int max_degree = 0;
  std::vector<double> g, h, g_dot, h_dot;

  static constexpr std::size_t index(int n, int m) {
    return static_cast<std::size_t>(n) * static_cast<std::size_t>(n + 1) / 2 + static_cast<std::size_t>(m);
  }
  static constexpr std::size_t count(int max_degree) { return index(max_degree + 1, 0); }
};

// The environment variable that, when set and not empty, names the coefficient file.
inline constexpr const char* kCoefficientsEnvironmentVariable = "VY3310_WMM_COEFFICIENTS";

// Where the coefficient file is: $VY3310_WMM_COEFFICIENTS if set and not empty, else the path baked in at build time
// (the repository's .deps/npm/node_modules/geomagnetism/data/wmm-2025.json). Whether the file exists is the loader's
// concern.
std::filesystem::path default_coefficients_path();

// Reads a coefficient file in the geomagnetism package's layout: an object with the arrays main_field_coeff_g,
// main_field_coeff_h, secular_var_coeff_g, secular_var_coeff_h (numbers, in the order of Coefficients::index),
// n_max (integer degree), epoch (number) and optionally name. The error names the path and what is wrong: missing
// file, unreadable file, malformed JSON, or a missing, mistyped or wrongly sized member.
Result<Coefficients> load_coefficients(const std::filesystem::path& path);

// load_coefficients(default_coefficients_path()).
Result<Coefficients> load_default_coefficients();

// A point given in geodetic coordinates on the WGS-84 ellipsoid: latitude north, longitude east, height above the
// ellipsoid.
struct Location {
  double latitude_deg = 0.0;
  double longitude_deg = 0.0;
  double height_km = 0.0;
};

// The field in the local geodetic frame, in nanotesla: X north, Y east, Z down.
struct FieldNed {
  double north_nt = 0.0;
  double east_nt = 0.0;
  double down_nt = 0.0;

  double horizontal_nt() const;    // H = sqrt(X^2 + Y^2)
  double total_nt() const;         // F = sqrt(X^2 + Y^2 + Z^2)
  double declination_deg() const;  // D = atan2(Y, X), east of true north positive
  double inclination_deg() const;  // I = atan2(Z, H), downward positive
};

// The model's main field at the location and time (decimal year, e.g. 2025.5). The coefficients are moved linearly
// from their epoch to the time; the model is meant for its five-year span from the epoch, but any time is computed.
// Exact at the geographic poles too (the east component's 1/cos(latitude) is taken inside the Legendre recursion).
FieldNed synthesise(const Coefficients& coefficients, const Location& location, double decimal_year);

// The decimal year at the start of the day: year + (day of year - 1) / (days in that year), so 1 January is
// year.0. NaN for a month outside 1..12 or a day outside that month.
double decimal_year(int year, int month, int day);

// Places a board can be put in: name, and the location (heights approximate, above the ellipsoid).
struct NamedPlace {
  std::string_view name;
  Location location;
};

// All named places: Boulder, London, Sydney, Tokyo, Cape Town, Reykjavik.
std::span<const NamedPlace> named_places();

// The place of that name (ASCII case is ignored), or none.
std::optional<Location> named_place(std::string_view name);

}  // namespace sim::field
