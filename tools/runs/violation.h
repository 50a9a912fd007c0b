// What a judged run found: each broken invariant with the virtual time it was seen and what was seen.
#pragma once

#include <string>

#include "sim/time.h"

namespace tools {

struct Violation {
  std::string invariant;  // short name, e.g. "sample while not started"
  sim::Ticks time = 0;
  std::string detail;
};

// A virtual time as reports show it, e.g. "0.1050000 s".
std::string seconds_text(sim::Ticks time);

// One violation on one line, without indent or newline: "off the grid at 0.3100000 s: a reading ...".
std::string render(const Violation& violation);

}  // namespace tools
