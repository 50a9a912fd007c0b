// The mounting check of a run: from a run's samples (CSV or JSON lines as `vy3310sim run` writes them) on a board
// whose place, date and true heading are known, the rotation that best maps the chip's axes onto the field the
// model expects in the device frame (Wahba's problem, solved by SVD with the determinant kept +1), held against
// the firmware's matrix as the driver reads it; and the ROTM rows that would give the fitted rotation.
//
// The driver's samples are the chip's readings turned by the firmware's matrix F (as the driver holds it; none
// when the driver read none), so the chip's readings are F^-1 x sample. The fit M minimises the sum over samples
// of |field(t) - M x chip(t)|^2, where t is when the chip measured: the chip keeps the first measurement after a
// read until the next read, so t is taken half a measurement period after the sample before (the first sample,
// with none before it, is left out).
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/time.h"
#include "tools/files/board_description.h"
#include "tools/files/run_file.h"

namespace tools {

using Matrix3 = std::array<double, 9>;  // row-major

struct MountingFit {
  std::string error;  // bad input, or a run that cannot determine the rotation (with the reason)

  std::size_t samples = 0;
  std::size_t outliers = 0;      // samples set aside: their magnitude is too far from the model's field
  double seconds = 0;            // from the first sample to the last
  double spread_deg = 0;         // the largest angle between the model's field directions over the run
  Matrix3 firmware{};            // as the driver holds it (identity when it reads none)
  std::string firmware_rows;     // what the firmware says, for the report
  std::string firmware_verdict;  // the rotm judge's: "proper rotation", ...
  Matrix3 fitted{};              // device = fitted x chip
  double angle_off_deg = 0;      // the rotation from the firmware's matrix to the fitted one (a proper rotation only)
  bool firmware_right = false;
  std::array<std::string, 3> rows;  // the ROTM rows that give the fit, each at most 19 characters
  Matrix3 rows_read_back{};         // those rows read with the driver's own parser
  double rows_off = 0;              // the largest element difference between the read-back matrix and the fit
  double residual_ut = 0;           // rms |field - fitted x chip|
  double firmware_residual_ut = 0;  // rms |field - sample|: what the firmware's matrix leaves
};

// Least spread of the model's field directions that determines the rotation, and the most a right firmware's
// matrix may be off.
constexpr double kLeastSpreadDeg = 5.0;
constexpr double kRightWithinDeg = 1.0;
// A sample whose magnitude is off the model's by more than this share of it is set aside (no rotation explains it);
// with more than one sample in this many set aside, or an rms residual past this share of the field after the fit,
// the run is not judged at all.
constexpr double kOutlierShare = 0.2;
constexpr std::size_t kMostOutliersOneIn = 10;
constexpr double kMostResidualShare = 0.1;

MountingFit fit_mounting(const BoardDescription& board, const std::vector<RunSample>& samples);

// The rows of a matrix as ROTM texts the driver reads: three numbers of at most three decimals (the driver reads
// no more), whole numbers written as such, each row at most 19 characters (20 bytes with its terminating zero).
std::array<std::string, 3> rotm_rows(const Matrix3& matrix);

std::string render_text(const MountingFit& fit, const std::string& run, const std::string& board);
std::string render_json(const MountingFit& fit);

}  // namespace tools
