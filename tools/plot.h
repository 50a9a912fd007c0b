// Plotting a run's samples with gnuplot.
#pragma once

#include <string>
#include <vector>

#include "tools/sample_format.h"

namespace tools {

// Plots X, Y, Z and |B| over time with gnuplot (run directly, no shell), as PNG or SVG by the file's extension.
// Returns what went wrong, or an empty text.
std::string plot_samples(const std::string& path, const std::vector<SampleView>& samples);

}  // namespace tools
