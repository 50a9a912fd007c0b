/*
 * Judges a mounting matrix by letting the driver's own parsing code read it on a fresh simulated
 * platform. Both entry points, one for row texts and one for firmware source, fill a RotmJudgement
 * inside with_driver, which also collects what the driver printed. The matrix then goes through
 * judge, which adds determinant, orthonormality error, axis sentences and verdict. Two separate
 * questions are answered: whether the driver accepted the input (status, valid) and whether the
 * numbers form a rotation (verdict). An error ends the judgement early, and the renderers then
 * print the error alone.
 */
#include "tools/judging/rotm_judge.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "harness/static_driver.h"
#include "orientation/acpi_matrix.h"
#include "orientation/rotation_entry.h"
#include "sim/acpi/asl_loader.h"
#include "sim/acpi/eval_handler.h"
#include "sim/framework/framework.h"
#include "sim/kernel/float_state.h"
#include "sim/platform.h"

namespace tools {
namespace {

constexpr const char* kAxisNames[3] = {"X", "Y", "Z"};

// A final newline adds no empty line, but an empty line in the middle is kept: "a\n\nb\n" gives
// "a", "" and "b". Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Reads one row of the row-major matrix as a sum over chip axes, leaving out zero weights. The
// first term carries its sign tight against it, later ones as a spaced operator: {0, -1, 0} in row
// 0 gives "device X = -chip Y", and {0.707, -0.707, 0} gives "device X = 0.707 chip X - 0.707 chip
// Y".
std::string axis_text(const sim::field::Matrix3& m, int row) {
  std::string terms;
  for (int column = 0; column < 3; ++column) {
    const double weight = m[3 * row + column];
    if (weight == 0) continue;
    // Narrowing also keeps the text short: the float prints as 0.707, while the widened double
    // would show the digits of its rounding error.
    const float magnitude = static_cast<float>(std::abs(weight));  // as the driver holds it
    const std::string term = magnitude == 1.0f ? fmt::format("chip {}", kAxisNames[column])
                                               : fmt::format("{} chip {}", magnitude, kAxisNames[column]);
    if (terms.empty()) {
      terms = (weight < 0 ? "-" : "") + term;
    } else {
      terms += (weight < 0 ? " - " : " + ") + term;
    }
  }
  return fmt::format("device {} = {}", kAxisNames[row], terms.empty() ? "0 (no chip axis)" : terms);
}

// Needs report.matrix filled in. Orthonormality is tested before the determinant's sign, because
// the sign tells a rotation from a reflection only once the rows are known to be unit length and
// at right angles.
void judge(RotmJudgement& report) {
  const auto& m = report.matrix;
  report.determinant =
      m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
  double worst = 0;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      // Entry (r, c) of M M^T is row r times row c, which for a rotation is 1 on the diagonal and
      // 0 elsewhere.
      double dot = m[3 * r] * m[3 * c] + m[3 * r + 1] * m[3 * c + 1] + m[3 * r + 2] * m[3 * c + 2];
      worst = std::max(worst, std::abs(dot - (r == c ? 1.0 : 0.0)));
    }
  }
  report.orthonormality_error = worst;
  for (int row = 0; row < 3; ++row) report.axes.push_back(axis_text(m, row));
  // The firmware's rows reach the driver as text, and it reads three decimals, dropping the rest: each element may
  // be up to 0.001 from the rotation meant, so a product of two rows, by up to 2 x sqrt(3) x 0.001 + 3 x 0.001^2.
  // "0.707 -0.707 0" is as near to a rotation as three decimals can be.
  constexpr double kDigitStep = 1e-3;
  // This comes to about 0.00347. A row "0.707 -0.707 0" has squared length 0.999698, off by
  // 0.0003, and passes; "0.7 -0.7 0" has 0.98, off by 0.02, and does not.
  constexpr double kTolerance = 2.0 * 1.7320508075688772 * kDigitStep + 3.0 * kDigitStep * kDigitStep;
  // A row left at zero has a diagonal error of 1, so a matrix with a refused row ends up here
  // whatever the other rows hold.
  if (worst > kTolerance) {
    report.verdict = "not orthonormal";
  } else if (report.determinant < 0) {
    report.verdict = "reflection";
  } else {
    report.verdict = "proper rotation";
  }
}

// Runs driver code on a fresh simulated platform with the driver bound; what it printed goes to the report.
template <typename Body>
void with_driver(RotmJudgement& report, Body body) {
  // The platform is declared before the driver and so outlives it when both are destroyed. Both
  // live only for this call, so one judgement leaves no state for the next.
  sim::Platform platform;
  harness::StaticDriver driver;
  if (driver.bind_status() != STATUS_SUCCESS) {
    report.error = "the driver could not be bound to the simulated platform";
    return;
  }
  // The body runs as a task of the platform's scheduler, with the float state object alive for the
  // whole of it, since the driver code called there computes in floating point.
  platform.scheduler().run("mounting", [&] {
    const sim::SavedFloatState float_state;
    body(platform, driver);
  });
  report.driver_messages = lines_of(platform.debug_text());
}

}  // namespace

// A refused row does not stop the reading: the remaining rows are still parsed, so that one report
// names each row at fault.
RotmJudgement judge_rows(const std::vector<std::string>& rows) {
  RotmJudgement report;
  if (rows.size() != 3) {
    report.error = fmt::format("give three rows, not {}", rows.size());
    return report;
  }
  with_driver(report, [&](sim::Platform&, harness::StaticDriver&) {
    report.status = STATUS_SUCCESS;
    for (int row = 0; row < 3; ++row) {
      ANSI_STRING entry;
      RtlInitAnsiString(&entry, rows[row].c_str());
      // Starting from zeros gives a row a defined value even when the parser fails before storing
      // anything.
      FLOAT values[3] = {};
      NTSTATUS status = ParseRotationMatrixEntry(&entry, values);
      if (!NT_SUCCESS(status)) {
        // Success is set once before the loop and only failures are written here, so a good row
        // after a bad one cannot hide it. With several refusals the last status stands.
        report.status = status;
        report.passed_over.push_back(fmt::format("row {} \"{}\": refused by the driver ({} characters; at most 20)",
                                                 row, rows[row], rows[row].size()));
      }
      for (int column = 0; column < 3; ++column) report.matrix[3 * row + column] = values[column];
    }
  });
  report.valid = NT_SUCCESS(report.status);
  if (report.error.empty()) judge(report);
  return report;
}

// Goes over the firmware's ROTM answer twice: first directly, to explain which elements the driver
// cannot use, then through InitTransformationMatrix, whose result alone decides matrix and status.
// The notes of the first pass still count, since acceptable() requires that there be none.
RotmJudgement judge_firmware(const std::filesystem::path& asl) {
  RotmJudgement report;
  sim::acpi::AslFirmware firmware = sim::acpi::load_asl_firmware(asl);
  if (!firmware.ok()) {
    report.error = firmware.error;
    return report;
  }
  // Elements the driver's walk passes over, and why.
  auto rotm = firmware.firmware.methods.find("ROTM");
  // A missing ROTM adds no note here; the driver's walk still runs and its status tells the
  // outcome.
  if (rotm != firmware.firmware.methods.end()) {
    if (!rotm->second.is_package()) {
      report.passed_over.push_back("ROTM does not return a package");
    } else {
      const auto& elements = std::get<sim::acpi::AcpiPackage>(rotm->second.value);
      if (elements.size() != 3) report.passed_over.push_back(fmt::format("{} elements, not 3", elements.size()));
      for (std::size_t index = 0; index < elements.size(); ++index) {
        const auto& element = elements[index];
        if (!element.is_string()) {
          const char* kind = element.is_integer() ? "an integer" : element.is_buffer() ? "a buffer" : "a package";
          report.passed_over.push_back(
              fmt::format("element {} is {} ({}), not a string", index, kind, describe(element)));
          continue;
        }
        // "1 0" has 3 characters and length 4, so it is too short; a text of 19 characters has
        // length 20 and just fits.
        std::size_t length = std::get<std::string>(element.value).size() + 1;  // the zero counts
        if (length < 5 || length > 20) {
          report.passed_over.push_back(
              fmt::format("element {} has data length {}: the driver reads strings of 5 to 20", index, length));
        }
      }
    }
  }
  with_driver(report, [&](sim::Platform& platform, harness::StaticDriver& driver) {
    WDFDRIVER wdf_driver = nullptr;
    WDFDEVICE device = nullptr;
    if (!NT_SUCCESS(driver.create_driver(&wdf_driver)) ||
        !NT_SUCCESS(harness::create_device(platform.framework(), &device))) {
      report.error = "the simulated device could not be created";
      return;
    }
    // The handler that answers from the loaded firmware has to be in place before
    // InitTransformationMatrix runs, as that call gets its rows by evaluating the firmware through
    // the device.
    platform.framework().set_lower_device(device,
                                          std::make_shared<sim::acpi::AcpiEvalHandler>(platform, firmware.firmware));
    FLOAT matrix[9] = {};
    report.status = InitTransformationMatrix(device, matrix);
    for (int i = 0; i < 9; ++i) report.matrix[i] = matrix[i];
  });
  report.valid = NT_SUCCESS(report.status);
  // A failing status is not an error in this sense: the matrix as the driver left it is still
  // judged, while valid stays false.
  if (report.error.empty()) judge(report);
  return report;
}

std::string render_text(const RotmJudgement& report) {
  if (!report.error.empty()) return "error: " + report.error + "\n";
  std::string text = "mounting matrix (as the driver holds it):\n";
  for (int row = 0; row < 3; ++row) {
    text += fmt::format("  [{:>12} {:>12} {:>12}]\n", static_cast<float>(report.matrix[3 * row]),
                        static_cast<float>(report.matrix[3 * row + 1]), static_cast<float>(report.matrix[3 * row + 2]));
  }
  for (const auto& axis : report.axes) text += "  " + axis + "\n";
  text += fmt::format("status: {:#010x} ({})\n", static_cast<std::uint32_t>(report.status),
                      report.valid ? "the driver rotates its samples with it" : "the driver leaves samples unrotated");
  text += fmt::format("verdict: {} (determinant {}, orthonormality error {:.3g})\n", report.verdict, report.determinant,
                      report.orthonormality_error);
  for (const auto& item : report.passed_over) text += "passed over: " + item + "\n";
  for (const auto& line : report.driver_messages) text += "driver: " + line + "\n";
  return text;
}

// An error gives a single-line object holding only "error"; a judgement gives an indented one
// without that key, so a reader can tell them apart by the key.
std::string render_json(const RotmJudgement& report) {
  nlohmann::json json;
  if (!report.error.empty()) {
    json["error"] = report.error;
    return json.dump() + "\n";
  }
  json["matrix"] = std::vector<float>(report.matrix.begin(), report.matrix.end());
  json["axes"] = report.axes;
  json["status"] = fmt::format("{:#010x}", static_cast<std::uint32_t>(report.status));
  json["valid"] = report.valid;
  json["verdict"] = report.verdict;
  json["determinant"] = report.determinant;
  json["orthonormality_error"] = report.orthonormality_error;
  json["passed_over"] = report.passed_over;
  json["driver_messages"] = report.driver_messages;
  json["acceptable"] = report.acceptable();
  return json.dump(2) + "\n";
}

}  // namespace tools
