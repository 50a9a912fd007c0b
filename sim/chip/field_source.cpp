/*
 * Supplies the values the chip model stores, either computed from the time or taken from a list.
 * ConstantField and RotatingField keep no state between calls, while RawReadings and NoisyField
 * move on with each measurement, so their results depend on how often they are asked. NoisyField
 * wraps another source and changes its result only when that is a field.
 */
#include "sim/chip/field_source.h"

#include <cmath>
#include <numbers>

namespace sim::chip {

namespace {

double dot(const Vector3& a, const Vector3& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}

Vector3 cross(const Vector3& a, const Vector3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// A uniform deviate in (0, 1]: the top 53 bits of one draw, so every value is exact in a double.
double uniform_open_closed(std::mt19937_64& generator) {
  const std::uint64_t bits = generator() >> 11;
  return (static_cast<double>(bits) + 1.0) / 9007199254740992.0;  // 2^53
}

}  // namespace

Measurement ConstantField::measure(Ticks /*t*/) {
  return field_;
}

RotatingField::RotatingField(Vector3 base, Vector3 axis, double rate_degrees_per_second, double start_angle_degrees)
    : base_(base),
      axis_{},
      rate_degrees_per_second_(rate_degrees_per_second),
      start_angle_degrees_(start_angle_degrees) {
  const double length = std::sqrt(dot(axis, axis));
  if (length > 0.0) axis_ = {axis.x / length, axis.y / length, axis.z / length};
}

Vector3 RotatingField::at(Ticks t) const {
  if (axis_ == Vector3{}) return base_;
  const double seconds = static_cast<double>(t) / static_cast<double>(kTicksPerSecond);
  const double angle = (start_angle_degrees_ + rate_degrees_per_second_ * seconds) * std::numbers::pi / 180.0;
  const double cosine = std::cos(angle);
  const double sine = std::sin(angle);
  // Rodrigues: v cos + (k x v) sin + k (k . v)(1 - cos)
  const Vector3 across = cross(axis_, base_);
  // With base (1, 0, 0), axis +z and 90 degrees per second, one second gives cosine 0, across (0,
  // 1, 0) and along 0, so the field has turned to (0, 1, 0).
  const double along = dot(axis_, base_) * (1.0 - cosine);
  return {base_.x * cosine + across.x * sine + axis_.x * along, base_.y * cosine + across.y * sine + axis_.y * along,
          base_.z * cosine + across.z * sine + axis_.z * along};
}

Measurement RotatingField::measure(Ticks t) {
  return at(t);
}

Measurement RawReadings::measure(Ticks /*t*/) {
  if (readings_.empty()) return RawReading{};
  // With two readings, the third call takes index 1 again, yet used_ goes on to 3: it counts
  // measurements, not distinct readings.
  const std::size_t index = used_ < readings_.size() ? used_ : readings_.size() - 1;
  ++used_;
  return readings_[index];
}

NoisyField::NoisyField(std::shared_ptr<FieldSource> inner, double sigma_ut, std::uint64_t seed)
    : inner_(std::move(inner)), sigma_ut_(sigma_ut), generator_(seed) {}

double NoisyField::next_normal() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  // The deviate is never 0, which keeps the logarithm finite. Radius and angle are drawn in
  // separate statements, which fixes the order of the two draws and so the sequence a seed gives.
  const double radius = std::sqrt(-2.0 * std::log(uniform_open_closed(generator_)));
  const double angle = 2.0 * std::numbers::pi * uniform_open_closed(generator_);
  spare_ = radius * std::sin(angle);
  has_spare_ = true;
  return radius * std::cos(angle);
}

Measurement NoisyField::measure(Ticks t) {
  Measurement measurement = inner_ ? inner_->measure(t) : Measurement{Vector3{}};
  if (auto* field = std::get_if<Vector3>(&measurement)) {
    // Three deviates are needed but they come in pairs, so the spare left after z becomes the next
    // field's x. A raw reading draws nothing and leaves the noise sequence where it was.
    field->x += sigma_ut_ * next_normal();
    field->y += sigma_ut_ * next_normal();
    field->z += sigma_ut_ * next_normal();
  }
  return measurement;
}

}  // namespace sim::chip
