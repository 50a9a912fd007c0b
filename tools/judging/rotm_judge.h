// Judging a mounting matrix as the driver reads it: the rows parsed with the driver's own code (or the firmware
// evaluated and walked with it), which chip axis feeds each device axis, and whether it is a proper rotation.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "sim/field/device_motion.h"

namespace tools {

struct RotmJudgement {
  sim::field::Matrix3 matrix{};              // as the driver holds it (single precision, widened)
  int status = 0;                            // the driver's status for reading it
  bool valid = false;                        // the driver would rotate its samples with it
  std::vector<std::string> driver_messages;  // what the driver printed while reading it
  std::vector<std::string> passed_over;      // firmware elements the driver passes over, with the reason
  std::vector<std::string> axes;             // "device X = -chip Y", one per device axis
  std::string verdict;                       // "proper rotation", "reflection", "not orthonormal", ...
  double determinant = 0.0;
  double orthonormality_error = 0.0;  // largest |M M^T - I| entry
  std::string error;                  // the input could not be read at all (bad usage or firmware)
  bool acceptable() const { return error.empty() && valid && verdict == "proper rotation" && passed_over.empty(); }
};

// Three row texts, read with the driver's ParseRotationMatrixEntry.
RotmJudgement judge_rows(const std::vector<std::string>& rows);
// ASL source: compiled and evaluated, and the answer walked with the driver's InitTransformationMatrix.
RotmJudgement judge_firmware(const std::filesystem::path& asl);

std::string render_text(const RotmJudgement& report);
std::string render_json(const RotmJudgement& report);

}  // namespace tools
