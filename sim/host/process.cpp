/*
 * Runs one external program to completion and returns its exit code, standard output, standard
 * error, or a failure message. The child writes to two files in the work folder instead of pipes,
 * so it can't block on a full pipe while the parent only polls for its end. After the child is
 * reaped, the files are read back and removed. Problems are reported through the failure text, and
 * an exit code is stored only when that text is empty.
 */
#include "sim/host/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace sim::host {

namespace {

// A file that can't be opened yields an empty string, the same as an empty file.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Closes the file actions and attributes whatever way the spawn goes.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  bool ready = false;
  SpawnSetup() { ready = posix_spawn_file_actions_init(&actions) == 0; }
  ~SpawnSetup() {
    if (ready) posix_spawn_file_actions_destroy(&actions);
  }
  // A copy would destroy the same file actions twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

ProcessOutput run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  static std::atomic<unsigned> serial{0};
  ProcessOutput output;
  if (argv.empty()) {
    output.failure = "no program given";
    return output;
  }
  // Unique across processes too: tests running side by side share the temporary folder.
  const std::string stem =
      fmt::format("{}.{}.{}", std::filesystem::path(argv[0]).filename().string(), ::getpid(), serial++);
  const std::filesystem::path out_path = options.work_dir / (stem + ".out");
  const std::filesystem::path err_path = options.work_dir / (stem + ".err");
  const std::string in_path = options.input_file.empty() ? std::string("/dev/null") : options.input_file.string();

  SpawnSetup setup;
  // The child carries these actions out in the order added. The folder change comes last so that
  // relative paths are opened from the parent's current folder; done first, a relative work_dir
  // would be applied twice.
  if (!setup.ready ||
      posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, in_path.c_str(), O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600) != 0 ||
      posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600) != 0 ||
      posix_spawn_file_actions_addchdir_np(&setup.actions, options.work_dir.c_str()) != 0) {
    output.failure = fmt::format("cannot prepare to run {}", argv[0]);
    return output;
  }

  std::vector<char*> arguments;
  // The pointers borrow from argv, which outlives the spawn call; the list must end in a null
  // pointer.
  for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0].c_str(), &setup.actions, nullptr, arguments.data(), environ);
  if (spawned != 0) {
    // posix_spawnp returns the error number itself, so errno is not consulted. The output files
    // may already exist by then, as they are opened before the program is executed.
    output.failure = fmt::format("cannot run {}: {}", argv[0], std::strerror(spawned));
    std::error_code ignored;
    std::filesystem::remove(out_path, ignored);
    std::filesystem::remove(err_path, ignored);
    return output;
  }

  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      output.failure = fmt::format("lost track of {}: {}", argv[0], std::strerror(errno));
      return output;
    }
    // Checked after the poll, so a program that has already ended counts as finished even when the
    // deadline has passed.
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // Waits for the killed child so that no zombie remains, retrying if a signal interrupts the
      // wait.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      output.failure =
          fmt::format("{} did not finish within {} ms and was stopped", argv[0], options.time_limit.count());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  output.out = read_all(out_path);
  output.err = read_all(err_path);
  // The program's output is collected; its files go, so runs leave nothing behind in the folder.
  std::error_code ignored;
  std::filesystem::remove(out_path, ignored);
  std::filesystem::remove(err_path, ignored);
  // After a timeout, the message set above stands and is not replaced by "ended by signal 9"; the
  // partial output is still returned.
  if (output.failure.empty()) {
    if (WIFEXITED(status)) {
      output.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      output.failure = fmt::format("{} was ended by signal {}", argv[0], WTERMSIG(status));
    }
  }
  return output;
}

}  // namespace sim::host
