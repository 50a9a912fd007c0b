/*
 * Turns the first stop signal into a number that a run polls, and a second one into an immediate
 * exit. Writers note their temporary files in a fixed table of slots, which both the signal
 * handler and the deadline thread walk before ending the process. Each slot's atomic state decides
 * who may touch its names, so no lock is taken there.
 */
#include "tools/interruption.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace tools {

namespace {

std::atomic<int> requested{0};

// Fixed storage, so a signal handler can walk it: a slot is claimed (busy), filled, then published (ready).
constexpr int kPartialSlots = 32;
constexpr std::size_t kPathBytes = 4096;
struct PartialFile {
  std::atomic<int> state{0};  // 0 free, 1 being filled or emptied, 2 ready
  char temporary[kPathBytes];
  char final_name[kPathBytes];
};
PartialFile partial_files[kPartialSlots];

void say(const char* text) {
  std::size_t length = 0;
  while (text[length] != 0) ++length;
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, text, length);
}

extern "C" void on_stop_signal(int signal) {
  int expected = 0;
  // Only the first signal finds 0 and is stored; a later one fails the exchange and falls through
  // to the exit.
  if (requested.compare_exchange_strong(expected, signal)) return;
  // A second request: stop now.
  say("\nvy3310sim: stopped at once\n");
  remove_partial_files_now();
  ::_exit(128 + signal);
}

}  // namespace

void catch_interruptions() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // Blocking calls such as read resume after the first signal instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int note_partial_file(const std::string& temporary, const std::string& final_name) {
  // The terminating zero needs a byte too: 4095 characters fit, 4096 give -1.
  if (temporary.size() >= kPathBytes || final_name.size() >= kPathBytes) return -1;
  for (int slot = 0; slot < kPartialSlots; ++slot) {
    int expected = 0;
    if (!partial_files[slot].state.compare_exchange_strong(expected, 1)) continue;
    std::memcpy(partial_files[slot].temporary, temporary.c_str(), temporary.size() + 1);
    std::memcpy(partial_files[slot].final_name, final_name.c_str(), final_name.size() + 1);
    // Published only after both copies, so a handler interrupting them sees 1 and skips the
    // half-filled slot.
    partial_files[slot].state.store(2);
    return slot;
  }
  return -1;
}

void forget_partial_file(int slot) {
  if (slot < 0 || slot >= kPartialSlots) return;
  partial_files[slot].state.store(0);
}

void remove_partial_files_now() {
  for (PartialFile& file : partial_files) {
    int expected = 2;
    // Claiming the slot keeps a handler and a deadline thread from both reporting one file.
    if (!file.state.compare_exchange_strong(expected, 1)) continue;
    ::unlink(file.temporary);
    say("vy3310sim: ");
    say(file.final_name);
    say(" not written (its partial file removed)\n");
  }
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
    // The predicate also catches a finish set before the wait began. On timeout the lock stays
    // held until the exit, so the destructor cannot get past it.
    if (done_.wait_for(lock, limit, [this] { return finished_; })) return;
    std::fprintf(stderr, "vy3310sim: %s did not finish within %.0f s; stopping at once\n", what.c_str(),
                 static_cast<double>(limit.count()) / 1000.0);
    std::fflush(stderr);
    remove_partial_files_now();
    ::_exit(exit_code);
  });
}

Deadline::~Deadline() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  done_.notify_all();
  watcher_.join();
}

}  // namespace tools
