/*
 * Keeps a fixed table of partial files that can be walked without locks or allocation.
 * note_partial_file takes a slot from 0 through 1 to 2, forget_partial_file puts it back to 0, and
 * remove_partial_files_now unlinks just the slots it can move from 2 to 1, so a half-copied path
 * is not used.
 */
#include "tools/files/partial_files.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

namespace tools {

namespace {

// Fixed storage, so a signal handler can walk it: a slot is claimed (busy), filled, then published (ready).
constexpr int kPartialSlots = 32;
constexpr std::size_t kPathBytes = 4096;
struct PartialFile {
  std::atomic<int> state{0};  // 0 free, 1 being filled or emptied, 2 ready
  char temporary[kPathBytes];
  char final_name[kPathBytes];
};
PartialFile partial_files[kPartialSlots];

}  // namespace

// Counts the length itself and calls write directly, which a signal handler may do, unlike stdio.
void say_now(const char* text) {
  std::size_t length = 0;
  while (text[length] != 0) ++length;
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, text, length);
}

int note_partial_file(const std::string& temporary, const std::string& final_name) {
  // The terminating zero needs a byte too: 4095 characters fit, 4096 do not.
  if (temporary.size() >= kPathBytes || final_name.size() >= kPathBytes) return -1;
  for (int slot = 0; slot < kPartialSlots; ++slot) {
    int expected = 0;
    if (!partial_files[slot].state.compare_exchange_strong(expected, 1)) continue;
    std::memcpy(partial_files[slot].temporary, temporary.c_str(), temporary.size() + 1);
    std::memcpy(partial_files[slot].final_name, final_name.c_str(), final_name.size() + 1);
    // Must follow both copies, as 2 tells the walker that the strings are whole.
    partial_files[slot].state.store(2);
    return slot;
  }
  return -1;
}

void forget_partial_file(int slot) {
  // Lets a caller pass back the -1 of note_partial_file.
  if (slot < 0 || slot >= kPartialSlots) return;
  partial_files[slot].state.store(0);
}

void remove_partial_files_now() {
  for (PartialFile& file : partial_files) {
    int expected = 2;
    if (!file.state.compare_exchange_strong(expected, 1)) continue;
    ::unlink(file.temporary);
    say_now("vy3310sim: ");
    say_now(file.final_name);
    say_now(" not written (its partial file removed)\n");
  }
}

}  // namespace tools
