// Plotting a run's samples with gnuplot. The samples are gathered as they come into a bounded set of points: every
// sample while there are few, then the minimum and maximum of each series in each pixel column, drawn as a band
// from one to the other, so a long run's peaks stay visible and the plot costs the same for an hour as for a
// minute. The columns cover the span that ran, however long the run was meant to be: they start as wide as the
// first samples need and double in width (two merged into one) whenever the run outgrows them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/files/output_file.h"
#include "tools/files/run_file.h"

namespace tools {

class PlotPoints {
 public:
  explicit PlotPoints(std::size_t columns = kColumns);
  void add(const SampleView& sample);
  bool empty() const { return samples_ == 0; }
  std::size_t samples() const { return samples_; }
  bool thinned() const { return thinned_; }
  // gnuplot data: "time x y z |B|" per line, every sample; once thinned, "time x_min x_max y_min y_max z_min z_max
  // |B|_min |B|_max" per column, at the middle of the column's samples.
  std::string data() const;

  static constexpr std::size_t kColumns = 1000;

 private:
  struct Column {
    bool used = false;
    double first_s = 0, last_s = 0;
    double min[4] = {}, max[4] = {};
  };
  void fold(double time_s, const double values[4]);
  void widen();

  double width_s_ = 0;  // of a column, once thinned
  std::size_t samples_ = 0;
  bool thinned_ = false;
  double first_s_ = 0;
  std::vector<SampleView> raw_;  // until there are more than two per column
  std::vector<Column> columns_;
};

// The file name's extension chooses the format: ".png" or ".svg"; anything else is an error text.
std::string check_plot_name(const std::string& path);

// Plots X, Y, Z and |B| over time with gnuplot (run directly, no shell, in a private temporary folder where it
// writes under fixed names: the file name asked for never enters gnuplot's script) and writes the picture to `out`.
// Returns what went wrong ("no samples to plot" for an empty run), or an empty text.
std::string plot_samples(const std::string& path, const PlotPoints& points, OutputFile& out);

}  // namespace tools
