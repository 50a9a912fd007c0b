// SIGINT and SIGTERM as a request to stop: the first one is only noted, and a run that polls interrupted() winds
// down cleanly (teardown, files completed, summary); a second one ends the program at once. A teardown that does
// not finish within its deadline ends the program too, with the exit code of the signal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tools {

// Installs the handlers (idempotent).
void catch_interruptions();
// The signal that asked to stop (SIGINT or SIGTERM), or 0.
int interruption();
// 128 + the signal: 130 for SIGINT, 143 for SIGTERM.
int interrupted_exit_code(int signal);
// "SIGINT" or "SIGTERM".
std::string signal_name(int signal);

// The hidden partial files being written (tools/output_file.h): a program ended at once (a second signal, a teardown
// past its deadline) removes them and says which outputs were not written. A slot number, or -1 when all are taken
// (the file is then only removed on the normal paths).
int note_partial_file(const std::string& temporary, const std::string& final_name);
void forget_partial_file(int slot);
// Removes every noted partial file and says so on standard error; safe in a signal handler.
void remove_partial_files_now();

// While it lives, a watchdog: when `limit` of wall time passes first, prints "vy3310sim: WHAT did not finish
// within N s; stopping at once" and ends the program with `exit_code`.
class Deadline {
 public:
  Deadline(std::chrono::milliseconds limit, std::string what, int exit_code);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread watcher_;
};

}  // namespace tools
