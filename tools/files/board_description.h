// A board as a user describes it: where and when it lies in the Earth's field, how the device moves, the chip's
// factory values and faults, the bus, and the firmware's mounting matrix. The built-in default is a realistic
// board; board files (TOML) change any of it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tools {

struct BoardDescription {
  std::string name = "built-in default board";

  // The Earth's field, from the World Magnetic Model 2025 at a named place (or an explicit location) and date.
  std::string place = "Boulder";
  std::optional<double> latitude_deg;  // both latitude and longitude set: an explicit location instead of place
  std::optional<double> longitude_deg;
  double height_km = 1.655;  // used with an explicit location
  int year = 2026;
  int month = 6;
  int day = 1;

  // The device lies flat (its Z axis up) and turns about the vertical.
  double heading_deg = 30.0;   // true heading of the device's +Y axis at time 0, clockwise from north
  double turn_rate_dps = 6.0;  // clockwise, degrees per second (one turn a minute)
  double noise_ut = 0.05;      // standard deviation of the noise on each chip axis, microtesla
  std::uint64_t noise_seed = 1;

  // The chip.
  std::array<std::uint8_t, 3> adjustment = {0x9A, 0x6E, 0xB3};  // fuse bytes ASAX, ASAY, ASAZ
  std::uint8_t identity = 0x48;
  double measurement_period_ms = 10.0;
  double drdy_delay_ms = 0.0;
  bool drdy_never = false;
  std::optional<double> soft_reset_us = 50.0;  // none: the reset never completes
  std::array<double, 3> self_field_ut = {0.0, 0.0, -300.0};
  // The readings come from a capture of a real chip instead (tools/files/capture_file.h); relative paths are
  // relative to the board file. A sigrok capture's clock and data channels by name.
  std::optional<std::filesystem::path> capture;
  std::string capture_scl = "SCL";
  std::string capture_sda = "SDA";
  // How the chip really sits in the device (rows as ROTM's: device = mounting x chip). None: as the firmware says.
  std::optional<std::array<double, 9>> mounting;
  std::uint8_t start_mode = 0;  // the mode in CNTL1 when the run starts (0: power-down)

  // The bus and the resources.
  std::uint32_t clock_hz = 400000;
  std::uint16_t address = 0x0C;
  std::uint64_t connection_id = 0x00000001000000ABull;
  bool interrupt = true;

  // The firmware's ROTM: three row texts, or ASL source, or no method at all.
  std::vector<std::string> rotm = {"0 -1 0", "1 0 0", "0 0 1"};
  std::optional<std::filesystem::path> firmware_asl;  // relative paths are relative to the board file
  bool has_rotm = true;
};

// A board file read whole, or the first thing wrong with it: "FILE:LINE: KEY: what is wrong".
struct BoardFileResult {
  std::optional<BoardDescription> board;
  std::string error;
};

// Reads a TOML board file over the built-in defaults: every key it gives replaces the default; unknown keys,
// wrong types and values out of range are errors naming the file, line and key.
BoardFileResult load_board_file(const std::filesystem::path& path);

}  // namespace tools
