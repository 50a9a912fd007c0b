/*
 * Turns the first stop signal into a flag the run looks at, and a second one into an immediate
 * exit. A deadline does the same from its own thread when a piece of work takes too long. Both
 * ways out remove the partial files first.
 */
#include "tools/runs/interruption.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "tools/files/partial_files.h"

namespace tools {

namespace {

std::atomic<int> requested{0};

extern "C" void on_stop_signal(int signal) {
  int expected = 0;
  // Only the first signal finds 0 here and stores its number.
  if (requested.compare_exchange_strong(expected, signal)) return;
  // A second request: stop now.
  say_now("\nvy3310sim: stopped at once\n");
  remove_partial_files_now();
  ::_exit(128 + signal);
}

}  // namespace

void catch_interruptions() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // System calls that a signal breaks into are restarted where possible instead of failing with
  // EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int interruption() {
  return requested.load();
}

int interrupted_exit_code(int signal) {
  return 128 + signal;
}

std::string signal_name(int signal) {
  if (signal == SIGINT) return "SIGINT";
  if (signal == SIGTERM) return "SIGTERM";
  return fmt::format("signal {}", signal);
}

Deadline::Deadline(std::chrono::milliseconds limit, std::string what, int exit_code) {
  watcher_ = std::thread([this, limit, what = std::move(what), exit_code] {
    std::unique_lock lock(mutex_);
    // True once the destructor has set finished_, even if that happened before the wait began.
    if (done_.wait_for(lock, limit, [this] { return finished_; })) return;
    std::fprintf(stderr, "vy3310sim: %s did not finish within %.0f s; stopping at once\n", what.c_str(),
                 static_cast<double>(limit.count()) / 1000.0);
    std::fflush(stderr);
    remove_partial_files_now();
    ::_exit(exit_code);
  });
}

// The lock is released before the join, because the watcher needs the mutex to wake up and return.
Deadline::~Deadline() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  done_.notify_all();
  watcher_.join();
}

}  // namespace tools
