// What the simulated VY3310 measures: a magnetic field in the chip's own axes, or an exact raw reading that the
// chip stores as it is. The chip model asks its source once for every measurement it stores, at the measurement's
// completion time.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <variant>
#include <vector>

#include "sim/time.h"

namespace sim::chip {

// A vector in the chip's axes: a field in microtesla, or a direction.
struct Vector3 {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;

  friend bool operator==(const Vector3&, const Vector3&) = default;
};

// A reading that bypasses the conversion: the three axes as the chip stores them, the bits ORed into STATUS1 when
// DRDY rises, and STATUS2 exactly.
struct RawReading {
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::int16_t z = 0;
  std::uint8_t st1 = 0;
  std::uint8_t st2 = 0;

  friend bool operator==(const RawReading&, const RawReading&) = default;
};

using Measurement = std::variant<Vector3, RawReading>;

class FieldSource {
 public:
  virtual ~FieldSource() = default;
  // The measurement the chip takes at time t. Called in increasing t, once per stored measurement.
  virtual Measurement measure(Ticks t) = 0;
};

// The same field at every measurement.
class ConstantField : public FieldSource {
 public:
  explicit ConstantField(Vector3 field) : field_(field) {}
  ConstantField(double x, double y, double z) : field_{x, y, z} {}

  Measurement measure(Ticks t) override;

 private:
  const Vector3 field_;
};

// The base vector rotated about the axis by start_angle + rate x t, right-handed: a positive angle turns the field
// anticlockwise when looking down the axis from its tip towards the origin (x towards y about +z).
//
// The chip turns with the device, so a device turning at +w degrees per second about the axis sees a fixed field
// turn at -w: pass rate_degrees_per_second = -w to simulate it. The rate given here is always the rate at which
// the field turns in the chip's axes. The axis is normalised; a zero axis leaves the base unrotated.
class RotatingField : public FieldSource {
 public:
  RotatingField(Vector3 base, Vector3 axis, double rate_degrees_per_second, double start_angle_degrees = 0.0);

  Measurement measure(Ticks t) override;
  // The field at time t, without being a measurement.
  Vector3 at(Ticks t) const;

 private:
  const Vector3 base_;
  Vector3 axis_;
  const double rate_degrees_per_second_;
  const double start_angle_degrees_;
};

// One reading per measurement, in order; after the last, the last again. An empty list gives zero readings.
class RawReadings : public FieldSource {
 public:
  explicit RawReadings(std::vector<RawReading> readings) : readings_(std::move(readings)) {}

  Measurement measure(Ticks t) override;
  std::size_t used() const { return used_; }  // how many measurements have taken a reading

 private:
  const std::vector<RawReading> readings_;
  std::size_t used_ = 0;
};

// Another source's fields with independent Gaussian noise of sigma_ut microtesla on each axis, reproducible from
// the seed on every platform: std::mt19937_64 and a Box-Muller transform (std::normal_distribution differs
// between library versions). Raw readings pass through unchanged.
class NoisyField : public FieldSource {
 public:
  NoisyField(std::shared_ptr<FieldSource> inner, double sigma_ut, std::uint64_t seed);

  Measurement measure(Ticks t) override;

 private:
  double next_normal();  // one standard normal deviate

  const std::shared_ptr<FieldSource> inner_;
  const double sigma_ut_;
  std::mt19937_64 generator_;
  bool has_spare_ = false;
  double spare_ = 0.0;
};

}  // namespace sim::chip
