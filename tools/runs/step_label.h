// How reports name a class-extension call.
#pragma once

#include <string>

#include "sim/clx/script.h"

namespace tools {

// A step's call with its argument, as reports show it, e.g. "power_enable(on)", "start_acquisition(100000 us)".
std::string step_label(const sim::Step& step);

}  // namespace tools
