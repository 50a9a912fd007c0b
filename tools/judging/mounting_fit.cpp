#include "tools/judging/mounting_fit.h"

#include <fmt/format.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>

#include "sim/field/device_motion.h"
#include "tools/board/board_build.h"
#include "tools/judging/rotm_judge.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

constexpr double kDegrees = 180.0 / 3.14159265358979323846;
constexpr std::size_t kLongestRow = 19;  // 20 bytes of ROTM string data with the terminating zero

Eigen::Matrix3d to_eigen(const Matrix3& m) {
  Eigen::Matrix3d e;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) e(r, c) = m[3 * r + c];
  }
  return e;
}

Matrix3 from_eigen(const Eigen::Matrix3d& e) {
  Matrix3 m{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) m[3 * r + c] = e(r, c);
  }
  return m;
}

// The angle of the rotation that takes a to b (both rotations, or nearly).
double angle_between(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  const double cosine = std::clamp(((a.transpose() * b).trace() - 1.0) / 2.0, -1.0, 1.0);
  return std::acos(cosine) * kDegrees;
}

std::string number_text(double value, int decimals) {
  if (decimals == 0 || std::fabs(value - std::round(value)) < 0.5e-3) {
    const long whole = std::lround(value);
    return fmt::format("{}", whole == 0 ? 0L : whole);
  }
  std::string text = fmt::format("{:.{}f}", value, decimals);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text == "-0" ? "0" : text;
}

std::string row_text(const std::array<double, 3>& row, const std::array<int, 3>& decimals) {
  return number_text(row[0], decimals[0]) + " " + number_text(row[1], decimals[1]) + " " +
         number_text(row[2], decimals[2]);
}

std::string matrix_rows(const Matrix3& m) {
  std::string text;
  for (int r = 0; r < 3; ++r) {
    text += fmt::format("  [{:>9.5f} {:>9.5f} {:>9.5f}]\n", m[3 * r], m[3 * r + 1], m[3 * r + 2]);
  }
  return text;
}

}  // namespace

std::array<std::string, 3> rotm_rows(const Matrix3& matrix) {
  std::array<std::string, 3> rows;
  for (int r = 0; r < 3; ++r) {
    const std::array<double, 3> row = {matrix[3 * r], matrix[3 * r + 1], matrix[3 * r + 2]};
    std::array<int, 3> decimals = {3, 3, 3};
    // Too long: one decimal less where it costs least, the smallest weight first.
    while (row_text(row, decimals).size() > kLongestRow) {
      std::size_t pick = 0;
      for (std::size_t i = 1; i < 3; ++i) {
        if (decimals[i] > decimals[pick] || (decimals[i] == decimals[pick] && std::fabs(row[i]) < std::fabs(row[pick])))
          pick = i;
      }
      --decimals[pick];
    }
    rows[r] = row_text(row, decimals);
  }
  return rows;
}

namespace {

// The firmware's matrix as the driver reads it, into `fit`; false when the firmware cannot be read (then
// `fit.error` says why).
bool read_firmware_matrix(const BoardDescription& board, MountingFit& fit) {
  fit.firmware = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  if (board.firmware_asl || board.has_rotm) {
    const RotmJudgement report = board.firmware_asl ? judge_firmware(*board.firmware_asl) : judge_rows(board.rotm);
    if (!report.error.empty()) {
      fit.error = "firmware: " + report.error;
      return false;
    }
    fit.firmware_verdict = report.valid ? report.verdict : "none read (the driver leaves samples unrotated)";
    if (report.valid) fit.firmware = report.matrix;
    fit.firmware_rows = board.firmware_asl
                            ? board.firmware_asl->string()
                            : fmt::format("\"{}\" \"{}\" \"{}\"", board.rotm[0], board.rotm[1], board.rotm[2]);
  } else {
    fit.firmware_rows = "no ROTM";
    fit.firmware_verdict = "none (the driver leaves samples unrotated)";
  }
  return true;
}

// The ROTM rows that give the fitted rotation, and how far the driver's reading of them is from it.
void propose_rows(MountingFit& fit) {
  fit.rows = rotm_rows(fit.fitted);
  const RotmJudgement read_back = judge_rows({fit.rows[0], fit.rows[1], fit.rows[2]});
  fit.rows_read_back = read_back.matrix;
  for (std::size_t i = 0; i < 9; ++i) {
    fit.rows_off = std::max(fit.rows_off, std::fabs(read_back.matrix[i] - fit.fitted[i]));
  }
}

}  // namespace

namespace {

// Each reading beside the model's field it measured, the chip's axes recovered through the firmware's matrix.
struct Pairs {
  std::vector<Eigen::Vector3d> fields, chips;
  Eigen::Matrix3d b = Eigen::Matrix3d::Zero();  // Wahba: the sum of field x chip^T
};

// The pairs of a run, a reading far from the model's magnitude set aside and counted; false (fit.error said) when
// too many are.
bool pair_samples(const BoardDescription& board, const BuiltBoard& built, const std::vector<RunSample>& samples,
                  const Eigen::Matrix3d& chip_from_sample, MountingFit& fit, Pairs& pairs) {
  // A reading is the chip's first measurement after the read before it (the block stays latched until read), so
  // its field is the one of about half a measurement period after the previous sample, not of its own time.
  const auto half_period = static_cast<sim::Ticks>(board.measurement_period_ms * sim::kTicksPerMillisecond / 2);
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const RunSample& sample = samples[i];
    const sim::chip::Vector3 model = sim::field::device_field_ut(built.motion, samples[i - 1].timestamp + half_period);
    const Eigen::Vector3d field(model.x, model.y, model.z);
    const Eigen::Vector3d chip = chip_from_sample * Eigen::Vector3d(sample.field[0], sample.field[1], sample.field[2]);
    // A rotation keeps a field's magnitude, so a reading far from the model's magnitude (a saturated axis, a
    // magnet passing by) cannot be matched by any mounting: it is set aside before the fit, and counted.
    if (std::fabs(chip.norm() - field.norm()) > kOutlierShare * field.norm()) {
      ++fit.outliers;
      continue;
    }
    pairs.fields.push_back(field);
    pairs.chips.push_back(chip);
    pairs.b += field * chip.transpose();
  }
  if (fit.outliers * kMostOutliersOneIn > samples.size() - 1) {
    fit.error = fmt::format(
        "{} of {} samples have a magnitude more than {:.0f}% off the model's field: the readings do not measure this "
        "board's field (saturated, disturbed, or another place or date than the board file says), so no mounting can "
        "be judged from them",
        fit.outliers, samples.size() - 1, kOutlierShare * 100);
    return false;
  }
  return true;
}

// Whether the model's field turned far enough in the device frame to fix the rotation; false (fit.error said, with
// the remedy) when not.
bool field_turned_enough(const BoardDescription& board, const BuiltBoard& built, const Pairs& pairs,
                         std::size_t samples, MountingFit& fit) {
  for (const Eigen::Vector3d& field : pairs.fields) {
    const double cosine = std::clamp(field.normalized().dot(pairs.fields.front().normalized()), -1.0, 1.0);
    fit.spread_deg = std::max(fit.spread_deg, std::acos(cosine) * kDegrees);
  }
  if (fit.spread_deg >= kLeastSpreadDeg) return true;
  // A device turning flat sweeps the field's horizontal part around a cone of half-angle 90 - |inclination|: no
  // turn, however long, spreads it further than twice that.
  const double inclination = built.motion.earth.inclination_deg();
  const double widest = 2.0 * (90.0 - std::fabs(inclination));
  std::string remedy = "run on a device that turns ([device] turn_rate_dps) for longer";
  if (board.turn_rate_dps == 0) {
    remedy = "the device does not turn ([device] turn_rate_dps = 0): turn it while the run goes";
  } else if (widest < kLeastSpreadDeg) {
    remedy = fmt::format(
        "the field here is nearly vertical (inclination {:.1f} degrees), so a device turning flat moves it at "
        "most {:.1f} degrees however long it turns; tilt the device as it turns, or make the run where the field "
        "is less steep",
        inclination, widest);
  }
  fit.error = fmt::format(
      "the run cannot determine the rotation: the model's field turned through only {:.2f} degrees (at least {} "
      "needed) in the device frame over {:.3f} s ({} samples), so the rotation about the field is unknown; {}",
      fit.spread_deg, kLeastSpreadDeg, fit.seconds, samples, remedy);
  return false;
}

// The proper rotation nearest the pairs (M = U diag(1, 1, det(U V^T)) V^T) and the residuals of it and of the
// firmware's matrix; false (fit.error said) when even the best leaves too much.
bool solve(const Pairs& pairs, const Eigen::Matrix3d& firmware, MountingFit& fit) {
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(pairs.b, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d correction = Eigen::Matrix3d::Identity();
  correction(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0 ? -1.0 : 1.0;
  const Eigen::Matrix3d fitted = svd.matrixU() * correction * svd.matrixV().transpose();
  fit.fitted = from_eigen(fitted);

  double squares = 0, firmware_squares = 0, magnitudes = 0;
  for (std::size_t i = 0; i < pairs.fields.size(); ++i) {
    squares += (pairs.fields[i] - fitted * pairs.chips[i]).squaredNorm();
    firmware_squares += (pairs.fields[i] - firmware * pairs.chips[i]).squaredNorm();
    magnitudes += pairs.fields[i].norm();
  }
  const auto count = static_cast<double>(pairs.fields.size());
  fit.residual_ut = std::sqrt(squares / count);
  fit.firmware_residual_ut = std::sqrt(firmware_squares / count);
  const double mean_field = magnitudes / count;
  if (fit.residual_ut > kMostResidualShare * mean_field) {
    fit.error = fmt::format(
        "the best mounting still leaves {:.1f} uT rms between the readings and the model's field of {:.1f} uT (more "
        "than {:.0f}% of it): the readings do not follow the model closely enough to judge the firmware (a heading "
        "or turn rate other than the board file says, a magnetised board, a run while the device was held still)",
        fit.residual_ut, mean_field, kMostResidualShare * 100);
    return false;
  }
  return true;
}

}  // namespace

MountingFit fit_mounting(const BoardDescription& board, const std::vector<RunSample>& samples) {
  MountingFit fit;
  fit.samples = samples.size();
  if (samples.size() < 2) {
    fit.error =
        fmt::format("{} sample(s): the fit needs a run on a turning device, two samples at the least", samples.size());
    return fit;
  }
  BuiltBoard built = build_board(board);
  if (!built.error.empty()) {
    fit.error = "board: " + built.error;
    return fit;
  }

  if (!read_firmware_matrix(board, fit)) return fit;
  const Eigen::Matrix3d firmware = to_eigen(fit.firmware);
  const Eigen::FullPivLU<Eigen::Matrix3d> lu(firmware);
  if (!lu.isInvertible()) {
    fit.error =
        "the firmware's matrix is singular: the driver's samples have lost the chip's axes, so no fit can "
        "recover them; check the firmware's rows (vy3310sim rotm / firmware)";
    return fit;
  }
  Pairs pairs;
  if (!pair_samples(board, built, samples, lu.inverse(), fit, pairs)) return fit;
  fit.seconds = static_cast<double>(samples.back().timestamp - samples.front().timestamp) / sim::kTicksPerSecond;
  if (!field_turned_enough(board, built, pairs, samples.size(), fit)) return fit;
  if (!solve(pairs, firmware, fit)) return fit;

  const bool firmware_rotation = fit.firmware_verdict == "proper rotation";
  fit.angle_off_deg = firmware_rotation ? angle_between(firmware, to_eigen(fit.fitted)) : 0.0;
  fit.firmware_right = firmware_rotation && fit.angle_off_deg <= kRightWithinDeg;

  propose_rows(fit);
  return fit;
}

std::string render_text(const MountingFit& fit, const std::string& run, const std::string& board) {
  if (!fit.error.empty()) return "error: " + fit.error + "\n";
  std::string text =
      fmt::format("mounting check of {} ({} samples over {:.1f} s) on {}\n", run, fit.samples, fit.seconds, board);
  text += fmt::format("the model's field turned through {:.1f} degrees in the device frame\n", fit.spread_deg);
  if (fit.outliers != 0) {
    text += fmt::format("set aside: {} sample(s) whose magnitude is more than {:.0f}% off the model's field\n",
                        fit.outliers, kOutlierShare * 100);
  }
  text += fmt::format("firmware: {} ({})\n", fit.firmware_rows, fit.firmware_verdict);
  text += "fitted mounting (device = M x chip):\n" + matrix_rows(fit.fitted);
  if (fit.firmware_verdict == "proper rotation") {
    text += fmt::format("firmware matrix: {}, off by {:.2f} degrees (right within {} degree)\n",
                        fit.firmware_right ? "right" : "WRONG", fit.angle_off_deg, kRightWithinDeg);
  } else {
    text += fmt::format("firmware matrix: WRONG, not a proper rotation ({})\n", fit.firmware_verdict);
  }
  text += "ROTM rows for this mounting:\n";
  for (const auto& row : fit.rows) text += fmt::format("  \"{}\"\n", row);
  text += fmt::format(
      "  the driver's parser reads them back to within {:.5f} of the fit (largest element difference)\n", fit.rows_off);
  text += fmt::format("residual: {:.3f} uT rms with the fitted mounting, {:.3f} uT rms with the firmware's\n",
                      fit.residual_ut, fit.firmware_residual_ut);
  return text;
}

std::string render_json(const MountingFit& fit) {
  nlohmann::json json;
  if (!fit.error.empty()) {
    json["error"] = fit.error;
    return json.dump() + "\n";
  }
  json["samples"] = fit.samples;
  json["outliers"] = fit.outliers;
  json["seconds"] = fit.seconds;
  json["spread_deg"] = fit.spread_deg;
  json["firmware"] = fit.firmware_rows;
  json["firmware_verdict"] = fit.firmware_verdict;
  json["firmware_matrix"] = fit.firmware;
  json["fitted_matrix"] = fit.fitted;
  json["firmware_right"] = fit.firmware_right;
  json["angle_off_deg"] = fit.angle_off_deg;
  json["rows"] = fit.rows;
  json["rows_read_back"] = fit.rows_read_back;
  json["rows_off"] = fit.rows_off;
  json["residual_ut"] = fit.residual_ut;
  json["firmware_residual_ut"] = fit.firmware_residual_ut;
  return json.dump(2) + "\n";
}

}  // namespace tools
