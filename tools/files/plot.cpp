/*
 * Gathers samples into a bounded set of points and has gnuplot draw them. PlotPoints keeps raw
 * samples until they exceed two per column, then folds them into columns and sends later ones
 * straight there, widening the columns when a time falls past the last. plot_samples writes the
 * points and a script into a temporary folder, runs gnuplot there and copies the picture to the
 * output. The script's column numbers must match the lines that data() writes, which differ before
 * and after thinning.
 */
#include "tools/files/plot.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/host/process.h"
#include "sim/host/temporary_directory.h"
#include "sim/time.h"
#include "tools/files/text_file.h"

namespace tools {

PlotPoints::PlotPoints(std::size_t columns) {
  // At least two columns, since add() divides the span by the number of columns less one.
  columns_.resize(std::max<std::size_t>(columns, 2));
}

// Two neighbouring columns become one: the columns then cover twice the span.
void PlotPoints::widen() {
  // Columns 2k and 2k+1 merge into k: of 1000 columns, 998 and 999 land in 499, and 500 to 999 are
  // free for later times.
  std::vector<Column> wider(columns_.size());
  for (std::size_t index = 0; index < columns_.size(); ++index) {
    const Column& from = columns_[index];
    if (!from.used) continue;
    Column& to = wider[index / 2];
    if (!to.used) {
      to = from;
      continue;
    }
    // The index rises, so `from` is the later of the pair: its last time ends the merged column,
    // whose first time stays.
    to.last_s = from.last_s;
    for (int i = 0; i < 4; ++i) {
      to.min[i] = std::min(to.min[i], from.min[i]);
      to.max[i] = std::max(to.max[i], from.max[i]);
    }
  }
  columns_ = std::move(wider);
  // Must double together with the merge, while first_s_ stays: a time that fell in column 7 now
  // falls in column 3.
  width_s_ *= 2;
}

// May widen more than once for one sample: 1000 columns of 0.01 s cover 10 s, so a sample 35 s
// after the first doubles the width twice, to 0.04 s, and lands in column 875.
void PlotPoints::fold(double time_s, const double values[4]) {
  while ((time_s - first_s_) / width_s_ >= static_cast<double>(columns_.size())) widen();
  const double at = (time_s - first_s_) / width_s_;
  // A time before the first sample gives a negative position, which has no defined conversion to
  // an unsigned index; the clamp puts it in column 0.
  const auto index = static_cast<std::size_t>(std::clamp(at, 0.0, static_cast<double>(columns_.size() - 1)));
  Column& column = columns_[index];
  // The first sample sets both bounds, or the zeros a column starts with would count as measured
  // values.
  if (!column.used) {
    column.used = true;
    column.first_s = time_s;
    std::copy(values, values + 4, column.min);
    std::copy(values, values + 4, column.max);
  }
  column.last_s = time_s;
  for (int i = 0; i < 4; ++i) {
    column.min[i] = std::min(column.min[i], values[i]);
    column.max[i] = std::max(column.max[i], values[i]);
  }
}

void PlotPoints::add(const SampleView& sample) {
  const double time_s = static_cast<double>(sample.timestamp) / sim::kTicksPerSecond;
  if (samples_ == 0) first_s_ = time_s;
  ++samples_;
  if (!thinned_) {
    raw_.push_back(sample);
    // With 1000 columns, 2000 samples are kept as they are and the 2001st starts the thinning.
    if (raw_.size() <= 2 * columns_.size()) return;
    thinned_ = true;
    // The columns start as wide as the samples so far need, each taking two or three of them.
    const double span_s = time_s - first_s_;
    // One column fewer than there are puts the newest sample at about the start of the last
    // column, so folding the kept samples needs no widening beyond what rounding may cause. When
    // they all have one time, the width of one tick stands in for zero, by which fold() would
    // divide.
    width_s_ = span_s > 0 ? span_s / static_cast<double>(columns_.size() - 1) : 1.0 / sim::kTicksPerSecond;
    for (const auto& kept : raw_) {
      const double values[4] = {kept.field[0], kept.field[1], kept.field[2], kept.magnitude};
      fold(static_cast<double>(kept.timestamp) / sim::kTicksPerSecond, values);
    }
    // The sample just added was in raw_ and is folded already, hence the return below. clear()
    // alone would keep the memory.
    raw_.clear();
    raw_.shrink_to_fit();
    return;
  }
  const double values[4] = {sample.field[0], sample.field[1], sample.field[2], sample.magnitude};
  fold(time_s, values);
}

std::string PlotPoints::data() const {
  std::string text;
  if (!thinned_) {
    for (const auto& s : raw_) {
      // The field as doubles, as the thinned columns hold it.
      text += fmt::format("{} {} {} {} {}\n", static_cast<double>(s.timestamp) / sim::kTicksPerSecond,
                          static_cast<double>(s.field[0]), static_cast<double>(s.field[1]),
                          static_cast<double>(s.field[2]), s.magnitude);
    }
    return text;
  }
  // Each column's range at one time: a band, never a line from a minimum to a maximum that the data did not take.
  for (const auto& column : columns_) {
    if (!column.used) continue;
    text +=
        fmt::format("{} {} {} {} {} {} {} {} {}\n", (column.first_s + column.last_s) / 2, column.min[0], column.max[0],
                    column.min[1], column.max[1], column.min[2], column.max[2], column.min[3], column.max[3]);
  }
  return text;
}

// The case counts: ".PNG" is turned down.
std::string check_plot_name(const std::string& path) {
  const std::string extension = std::filesystem::path(path).extension().string();
  if (extension != ".png" && extension != ".svg") return "the plot file must end in .png or .svg";
  return "";
}

std::string plot_samples(const std::string& path, const PlotPoints& points, OutputFile& out) {
  if (std::string error = check_plot_name(path); !error.empty()) return error;
  if (points.empty()) return "no samples to plot";
  sim::host::TemporaryDirectory folder("vy3310sim-plot");
  if (folder.path().empty()) return "cannot make a temporary folder for gnuplot";
  const std::filesystem::path data = folder.path() / "samples.dat";
  const std::filesystem::path script = folder.path() / "plot.gp";
  const std::filesystem::path picture = folder.path() / "plot.out";
  if (!write_text_file(data.string(), points.data())) return "cannot write gnuplot's data in " + folder.path().string();
  // The name was checked above, so what is not .png is .svg.
  const bool png = std::filesystem::path(path).extension() == ".png";
  // Fixed names only, relative to gnuplot's working folder: nothing from the command line enters the script.
  const std::string plot =
      points.thinned()
          ? "plot 'samples.dat' using 1:2:3 with filledcurves title 'X', '' using 1:4:5 with filledcurves title 'Y', "
            "'' using 1:6:7 with filledcurves title 'Z', '' using 1:8:9 with filledcurves title '|B|'\n"
          : "plot 'samples.dat' using 1:2 with lines title 'X', '' using 1:3 with lines title 'Y', "
            "'' using 1:4 with lines title 'Z', '' using 1:5 with lines title '|B|'\n";
  // The plot command comes last, as gnuplot applies the settings made before it.
  const std::string text = fmt::format(
      "set terminal {}\nset output 'plot.out'\nset title 'VY3310 samples{}'\nset xlabel 'time (s)'\n"
      "set ylabel 'field (uT)'\nset grid\nset key outside right\n{}",
      png ? "pngcairo size 1100,600" : "svg size 1100,600", points.thinned() ? " (min/max per column)" : "", plot);
  if (!write_text_file(script.string(), text)) return "cannot write gnuplot's script in " + folder.path().string();
  sim::host::ProcessOptions options;
  // The script's relative names, samples.dat and plot.out, resolve in this folder.
  options.work_dir = folder.path();
  auto result = sim::host::run_process({"gnuplot", "plot.gp"}, options);
  if (!result.ran()) return "gnuplot could not be run: " + result.failure;
  if (result.exit_code != 0) return "gnuplot failed: " + result.err;
  // An exit code of 0 is not enough: a missing or empty picture is an error too. The picture is
  // read whole before `out` is touched, so `out` gets nothing on a failure.
  std::ifstream made(picture, std::ios::binary);
  std::ostringstream bytes;
  bytes << made.rdbuf();
  if (!made.is_open() || bytes.str().empty()) return "gnuplot wrote no picture";
  out.write(bytes.str());
  return "";
}

}  // namespace tools
