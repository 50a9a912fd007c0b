// A device lying flat and turning about the vertical in the Earth's field, with the chip mounted in it: the field
// each of the chip's axes sees, and the device's true heading, at any time.
//
// Device axes: X to the right, Y forward, Z up (out of the face that lies upwards). The mounting matrix M gives
// each device axis as weights of the chip's axes (device = M x chip), as the firmware's ROTM does.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "sim/chip/field_source.h"
#include "sim/field/wmm.h"
#include "sim/time.h"

namespace sim::field {

using Matrix3 = std::array<double, 9>;  // row-major

struct FlatTurningDevice {
  FieldNed earth;              // nanotesla, north/east/down
  double heading_deg = 0.0;    // true heading of +Y at time 0, clockwise from north
  double turn_rate_dps = 0.0;  // clockwise
  Matrix3 mounting = {1, 0, 0, 0, 1, 0, 0, 0, 1};
};

// In [0, 360).
double true_heading_deg(const FlatTurningDevice& device, Ticks t);
// Microtesla, device axes.
chip::Vector3 device_field_ut(const FlatTurningDevice& device, Ticks t);
// The magnetic heading of +Y from a field in device axes, in [0, 360): atan2(-X, Y).
double magnetic_heading_deg(double x, double y);

// The inverse of a mounting matrix, or none when it is singular.
std::optional<Matrix3> inverse(const Matrix3& m);

// What the chip measures: the device's field taken back into the chip's axes through the inverse mounting.
class MountedDeviceField : public chip::FieldSource {
 public:
  // The mounting must be invertible (see inverse()).
  MountedDeviceField(FlatTurningDevice device, Matrix3 chip_from_device)
      : device_(device), chip_from_device_(chip_from_device) {}
  chip::Measurement measure(Ticks t) override;

 private:
  FlatTurningDevice device_;
  Matrix3 chip_from_device_;
};

}  // namespace sim::field
