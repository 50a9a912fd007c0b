// Runs a program (iasl, acpiexec, gnuplot, sigrok-cli) directly, without a shell: the program is found on PATH and gets
// exactly the arguments given, so no argument (a board file's name, say) can change the command.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace sim::host {

struct ProcessOutput {
  int exit_code = -1;   // the tool's exit status; -1 when it did not exit normally
  std::string out;      // what it wrote to standard output
  std::string err;      // ... and to standard error
  std::string failure;  // why it could not be run or did not finish; empty when it ran to its end

  bool ran() const { return failure.empty(); }
};

struct ProcessOptions {
  std::filesystem::path work_dir;               // the tool's working directory; its output is collected there
  std::filesystem::path input_file;             // its standard input; empty: /dev/null
  std::chrono::milliseconds time_limit{20000};  // killed after this long
};

ProcessOutput run_process(const std::vector<std::string>& argv, const ProcessOptions& options);

}  // namespace sim::host
