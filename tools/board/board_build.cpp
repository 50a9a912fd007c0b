/*
 * Builds everything a simulation needs from one board description and stops at the first error.
 * build_board settles the place and date, computes the Earth's field there and obtains the
 * firmware; the firmware comes before the motion because its ROTM may supply the mounting. The
 * mounting's inverse then goes to configure_chip, which makes the chip's field source from
 * built.motion, so the motion is filled in before that call. The BuiltBoard travels through the
 * helpers, which record errors and source notes in it. An early return hands back a partly filled
 * result, so callers must look at `error` before using the rest.
 */
#include "tools/board/board_build.h"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <sstream>

#include "driver/device_context.h"
#include "sim/acpi/asl_loader.h"
#include "sim/field/wmm.h"
#include "tools/files/capture_file.h"

namespace tools {

// All or nothing: a missing ROTM, a value that is no package, a row count other than 3, a row that
// is no string or one with fewer than three readable numbers gives the identity, not a half-filled
// matrix.
sim::field::Matrix3 physical_mounting(const sim::acpi::Firmware& firmware) {
  sim::field::Matrix3 identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  auto rotm = firmware.methods.find("ROTM");
  if (rotm == firmware.methods.end() || !rotm->second.is_package()) return identity;
  const auto& rows = std::get<sim::acpi::AcpiPackage>(rotm->second.value);
  if (rows.size() != 3) return identity;
  sim::field::Matrix3 matrix{};
  for (std::size_t row = 0; row < 3; ++row) {
    if (!rows[row].is_string()) return identity;
    std::istringstream text(std::get<std::string>(rows[row].value));
    // Extraction skips spaces, so the row "0 -1 0" yields three entries. Storage is by rows: row
    // 1, column 2 lands in matrix[5].
    for (std::size_t column = 0; column < 3; ++column) {
      if (!(text >> matrix[3 * row + column])) return identity;
    }
  }
  return matrix;
}

namespace {

// The firmware the board's device answers with: from its ASL source, its inline rows, or none; none after an
// error, told in `built`.
std::optional<sim::acpi::Firmware> board_firmware(const BoardDescription& board, BuiltBoard& built) {
  sim::acpi::Firmware firmware;
  // An ASL source takes precedence: when it is given, the inline rows in board.rotm are not read,
  // though has_rotm still sets the loader's rotm_required.
  if (board.firmware_asl) {
    sim::acpi::AslOptions options;
    options.rotm_required = board.has_rotm;
    sim::acpi::AslFirmware loaded = sim::acpi::load_asl_firmware(*board.firmware_asl, options);
    if (!loaded.ok()) {
      built.error = loaded.error;
      return std::nullopt;
    }
    firmware = loaded.firmware;
    built.firmware_source = board.firmware_asl->string();
  } else if (board.has_rotm) {
    sim::acpi::AcpiPackage rows;
    for (const auto& row : board.rotm) rows.push_back(sim::acpi::AcpiValue::string(row));
    firmware = sim::acpi::Firmware::with_rotm(sim::acpi::AcpiValue::package(std::move(rows)));
    built.firmware_source = "inline rows";
  } else {
    built.firmware_source = "no ROTM";
  }

  // A board without ROTM still returns a firmware, since nullopt is how build_board recognises an
  // error.
  return firmware;
}

// The chip as the board describes it, measuring the field of the device's motion; false after an error (a capture
// that cannot be read), told in `built`.
bool configure_chip(const BoardDescription& board, const sim::field::Matrix3& chip_from_device, BuiltBoard& built,
                    sim::chip::Vy3310Config& chip) {
  chip.identity = board.identity;
  chip.adjustment = {board.adjustment[0], board.adjustment[1], board.adjustment[2]};
  // The product is formed before the cast, so a fraction of a millisecond in the description
  // counts towards the ticks.
  chip.measurement_period = static_cast<sim::Ticks>(board.measurement_period_ms * sim::kTicksPerMillisecond);
  chip.drdy_delay = static_cast<sim::Ticks>(board.drdy_delay_ms * sim::kTicksPerMillisecond);
  chip.drdy_never = board.drdy_never;
  if (board.soft_reset_us) {
    chip.soft_reset_time = static_cast<sim::Ticks>(*board.soft_reset_us * sim::kTicksPerMicrosecond);
  } else {
    // Clears whatever the config holds by default, so that an absent time in the description
    // reaches the chip as absent.
    chip.soft_reset_time.reset();
  }
  chip.self_field_ut = {board.self_field_ut[0], board.self_field_ut[1], board.self_field_ut[2]};
  chip.initial_cntl1 = board.start_mode;
  std::shared_ptr<sim::chip::FieldSource> field =
      std::make_shared<sim::field::MountedDeviceField>(built.motion, chip_from_device);
  // The noise wraps the mounted field and is itself a FieldSource, so the chip is set up the same
  // way with or without it; zero leaves the field bare.
  if (board.noise_ut > 0) field = std::make_shared<sim::chip::NoisyField>(field, board.noise_ut, board.noise_seed);
  chip.field = field;
  if (board.capture) {
    CaptureLoad capture = load_capture(*board.capture, board.address, board.capture_scl, board.capture_sda);
    if (!capture.error.empty()) {
      built.error = capture.error;
      return false;
    }
    // Written before the blocks are moved away below, because the count has to be read while the
    // vector still holds them.
    built.capture_note =
        fmt::format("readings replayed from {} ({} data blocks)", board.capture->string(), capture.blocks.size());
    chip.replay = std::make_shared<const std::vector<sim::chip::CapturedBlock>>(std::move(capture.blocks));
  }
  return true;
}

}  // namespace

BuiltBoard build_board(const BoardDescription& board) {
  BuiltBoard built;
  // Coordinates count only as a pair: a latitude without a longitude falls through to the lookup
  // by name.
  if (board.latitude_deg && board.longitude_deg) {
    built.location = {*board.latitude_deg, *board.longitude_deg, board.height_km};
    built.place = fmt::format("{:.4f}, {:.4f}, {} km", *board.latitude_deg, *board.longitude_deg, board.height_km);
  } else if (auto place = sim::field::named_place(board.place)) {
    built.location = *place;
    built.place = board.place;
  } else {
    built.error = fmt::format("unknown place \"{}\"", board.place);
    return built;
  }
  built.decimal_year = sim::field::decimal_year(board.year, board.month, board.day);
  auto coefficients = sim::field::load_default_coefficients();
  if (!coefficients.value) {
    built.error = coefficients.error;
    return built;
  }
  const sim::field::FieldNed earth = sim::field::synthesise(*coefficients.value, built.location, built.decimal_year);

  std::optional<sim::acpi::Firmware> firmware = board_firmware(board, built);
  if (!firmware) return built;

  built.motion.earth = earth;
  built.motion.heading_deg = board.heading_deg;
  built.motion.turn_rate_dps = board.turn_rate_dps;
  built.firmware_mounting = physical_mounting(*firmware);
  built.motion.mounting = board.mounting ? *board.mounting : built.firmware_mounting;
  // The field is worked out in the device's axes and the chip measures in its own, hence the
  // inverse. A matrix without one, such as a matrix with a row of zeros, ends the build here.
  auto chip_from_device = sim::field::inverse(built.motion.mounting);
  if (!chip_from_device) {
    built.error = "the firmware's mounting matrix is singular: no physical mounting gives it";
    return built;
  }

  sim::DeviceSlotConfig slot;
  slot.address = board.address;
  slot.connection_id = board.connection_id;
  slot.firmware = *firmware;
  if (!configure_chip(board, *chip_from_device, built, slot.chip)) return built;
  // Without an interrupt the slot's resource list is replaced by one holding just the I2C
  // connection; with one, the slot keeps its default.
  if (!board.interrupt) slot.translated = std::vector{sim::i2c_connection_descriptor(board.connection_id)};

  sim::BoardConfig config;
  // Changes the controller that a default BoardConfig already holds; front() relies on that list
  // not being empty.
  config.controllers.front().clock_hz = board.clock_hz;
  config.devices = {slot};
  built.options.board = config;
  // The tools load this driver (its image or a mutant of it), which keeps its DEVICE_CONTEXT in the client context.
  built.options.class_extension.client_context_size = sizeof(DEVICE_CONTEXT);
  return built;
}

}  // namespace tools
