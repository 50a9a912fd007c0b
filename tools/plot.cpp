/*
 * Turns samples into a chart by writing a data file and a gnuplot script to a temporary directory
 * and running gnuplot on the script there. The extension of the path picks the terminal, and an
 * extension other than the two accepted is refused before anything is written. Errors come back as
 * text.
 */
#include "tools/plot.h"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>

#include "sim/acpi/process.h"
#include "sim/time.h"
#include "tools/text_file.h"

namespace tools {

std::string plot_samples(const std::string& path, const std::vector<SampleView>& samples) {
  std::string extension = std::filesystem::path(path).extension().string();
  if (extension != ".png" && extension != ".svg") return "the plot file must end in .png or .svg";
  // The process id keeps the directories of simulators running side by side apart.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("vy3310sim-plot-{}", ::getpid());
  std::filesystem::create_directories(dir);
  std::string data;
  for (const auto& s : samples) {
    data += fmt::format("{} {} {} {} {}\n", static_cast<double>(s.timestamp) / sim::kTicksPerSecond, s.x, s.y, s.z,
                        s.magnitude);
  }
  write_text_file((dir / "samples.dat").string(), data);
  std::string terminal = extension == ".png" ? "pngcairo size 1100,600" : "svg size 1100,600";
  // The output path is made absolute because gnuplot works in the temporary directory: a relative
  // one would land there and be removed with it.
  std::string script = fmt::format(
      "set terminal {}\nset output '{}'\nset title 'VY3310 samples'\nset xlabel 'time (s)'\n"
      "set ylabel 'field (uT)'\nset grid\nset key outside right\n"
      "plot '{}' using 1:2 with lines title 'X', '' using 1:3 with lines title 'Y', "
      "'' using 1:4 with lines title 'Z', '' using 1:5 with lines title '|B|'\n",
      terminal, std::filesystem::absolute(path).string(), (dir / "samples.dat").string());
  write_text_file((dir / "plot.gp").string(), script);
  sim::acpi::ProcessOptions options;
  options.work_dir = dir;
  auto result = sim::acpi::run_process({"gnuplot", (dir / "plot.gp").string()}, options);
  // Removed before the result is judged, so a failed gnuplot leaves no directory behind either.
  std::filesystem::remove_all(dir);
  if (!result.ran()) return "gnuplot could not be run: " + result.failure;
  if (result.exit_code != 0) return "gnuplot failed: " + result.err;
  return "";
}

}  // namespace tools
