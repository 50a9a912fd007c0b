/*
 * Computes the field a flat, steadily turning device sees at a given time, in its own axes and,
 * through a matrix, in the chip's. Headings are in degrees and converted to radians only for the
 * trigonometry.
 */
#include "sim/field/device_motion.h"

#include <cmath>
#include <numbers>

namespace sim::field {

namespace {
constexpr double kDegrees = 180.0 / std::numbers::pi;

// Brings an angle into the turn that starts at 0. fmod keeps the sign, so -450 becomes -90 and
// then 270.
double wrap_degrees(double value) {
  // Within a turn fmod gives the value itself (a heading from atan2, on every sample).
  double wrapped = std::fabs(value) < 360.0 ? value : std::fmod(value, 360.0);
  return wrapped < 0 ? wrapped + 360.0 : wrapped;
}
}  // namespace

double true_heading_deg(const FlatTurningDevice& device, Ticks t) {
  return wrap_degrees(device.heading_deg + device.turn_rate_dps * static_cast<double>(t) / kTicksPerSecond);
}

chip::Vector3 device_field_ut(const FlatTurningDevice& device, Ticks t) {
  const double psi = true_heading_deg(device, t) / kDegrees;
  const double north = device.earth.north_nt / 1000.0, east = device.earth.east_nt / 1000.0;
  // +Y points at the heading, +X a quarter turn clockwise from it, +Z up.
  return chip::Vector3{-north * std::sin(psi) + east * std::cos(psi), north * std::cos(psi) + east * std::sin(psi),
                       -device.earth.down_nt / 1000.0};
}

// Undoes device_field_ut() for a field without an east part: at heading 90 a north field of 20
// gives x = -20 and y = 0, and atan2(20, 0) is 90 degrees again.
double magnetic_heading_deg(double x, double y) {
  return wrap_degrees(std::atan2(-x, y) * kDegrees);
}

// Cofactors over the determinant, row by row. A determinant too near zero to divide by gives no
// result.
std::optional<Matrix3> inverse(const Matrix3& m) {
  const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
  const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
  if (std::abs(det) < 1e-12) return std::nullopt;
  return Matrix3{(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,
                 (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,
                 (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det};
}

chip::Measurement MountedDeviceField::measure(Ticks t) {
  const chip::Vector3 v = device_field_ut(device_, t);
  const Matrix3& m = chip_from_device_;
  return chip::Vector3{m[0] * v.x + m[1] * v.y + m[2] * v.z, m[3] * v.x + m[4] * v.y + m[5] * v.z,
                       m[6] * v.x + m[7] * v.y + m[8] * v.z};
}

}  // namespace sim::field
