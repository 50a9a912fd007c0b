// From a board as the user describes it to the simulated system: the Earth's field at the place and date, the
// device's motion, the chip mounted as the firmware says, the bus and the firmware.
#pragma once

#include <string>

#include "sim/acpi/firmware.h"
#include "sim/field/device_motion.h"
#include "sim/simulation.h"
#include "tools/files/board_description.h"

namespace tools {

struct BuiltBoard {
  sim::SimulationOptions options;
  sim::field::FlatTurningDevice motion;  // the truth the samples are judged against
  // The matrix the firmware's ROTM spells (physical_mounting): what the driver turns its samples by. The chip
  // really sits as motion.mounting, which is this unless the board file places it otherwise ([chip] mounting).
  sim::field::Matrix3 firmware_mounting{};
  sim::field::Location location;
  std::string place;  // as shown to the user
  double decimal_year = 0.0;
  std::string firmware_source;  // "inline rows", the ASL file, or "no ROTM"
  std::string capture_note;     // "readings replayed from FILE (N data blocks)"; empty: the field model
  std::string error;            // empty when the board was built
};

BuiltBoard build_board(const BoardDescription& board);

// The matrix a firmware's ROTM package spells, read as plain decimal numbers (not through the driver): the
// mounting the simulated device really has. Identity when the firmware has no usable ROTM.
sim::field::Matrix3 physical_mounting(const sim::acpi::Firmware& firmware);

}  // namespace tools
