// SIGINT and SIGTERM as a request to stop: the first one is only noted, and a run that polls interrupted() winds
// down cleanly (teardown, files completed, summary); a second one ends the program at once. A teardown that does
// not finish within its deadline ends the program too, with the exit code of the signal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "tools/files/partial_files.h"

namespace tools {

// Installs the handlers (idempotent).
void catch_interruptions();
// The signal that asked to stop (SIGINT or SIGTERM), or 0.
int interruption();
// 128 + the signal: 130 for SIGINT, 143 for SIGTERM.
int interrupted_exit_code(int signal);
// "SIGINT" or "SIGTERM".
std::string signal_name(int signal);

// The partial files a program ended at once removes: tools/files/partial_files.h.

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
