/*
 * Records bus sequences and renders them as one-line text. An appended entry is counted, handed to
 * the subscribers and, while keeping is on, stored. This all happens under one mutex, so the
 * count, the published order and the stored order agree. Reading the entries takes the same mutex
 * and returns a copy, which later appends do not change.
 */
#include "sim/i2c/bus_log.h"

#include <fmt/format.h>

namespace sim::i2c {

namespace {

void append_bytes(std::string& text, char tag, const std::vector<std::uint8_t>& bytes) {
  text += tag;
  for (std::uint8_t byte : bytes) text += fmt::format(" {:02x}", byte);
}

// Whole microseconds when the duration is a whole number of them, else with the tenth.
std::string render_microseconds(Ticks ticks) {
  // With 100-ns ticks the remainder is one digit: 2555 ticks give "255.5 us", 2550 give "255 us".
  if (ticks % kTicksPerMicrosecond == 0) return fmt::format("{} us", ticks / kTicksPerMicrosecond);
  return fmt::format("{}.{} us", ticks / kTicksPerMicrosecond, ticks % kTicksPerMicrosecond);
}

}  // namespace

std::optional<std::uint8_t> BusLogEntry::register_address() const {
  if (written.empty()) return std::nullopt;
  return written.front();
}

std::string render_entry(const BusLogEntry& entry) {
  // Digits below a microsecond are dropped, not rounded: a start of 2559 ticks shows as 0.000255.
  const Ticks ticks_per_microsecond_digit = kTicksPerSecond / 1'000'000;
  std::string text =
      fmt::format("{:6}.{:06} s  {} 0x{:02X}  ", entry.start / kTicksPerSecond,
                  (entry.start % kTicksPerSecond) / ticks_per_microsecond_digit, entry.controller, entry.address);
  if (!entry.written.empty()) append_bytes(text, 'W', entry.written);
  if (!entry.written.empty() && !entry.read.empty()) text += " |";
  if (!entry.read.empty()) {
    if (!entry.written.empty()) text += ' ';
    append_bytes(text, 'R', entry.read);
  }
  if (entry.written.empty() && entry.read.empty()) text += '-';
  text += "  " + render_microseconds(entry.duration) + "  ";
  // NTSTATUS is signed; without the cast a failure code would print as a negative hex number.
  text += entry.status == STATUS_SUCCESS ? std::string("OK")
                                         : fmt::format("0x{:08X}", static_cast<std::uint32_t>(entry.status));
  return text;
}

void BusLog::append(Entry entry) {
  std::lock_guard lock(mutex_);
  ++appended_;
  // Publishing must come before the move below, which empties the entry's strings and vectors.
  if (subscribers_ != nullptr) subscribers_->publish(entry);
  if (keep_) entries_.push_back(std::move(entry));
}

void BusLog::publish_to(Subscribers<Entry>* subscribers) {
  std::lock_guard lock(mutex_);
  subscribers_ = subscribers;
}

void BusLog::keep_entries(bool keep) {
  std::lock_guard lock(mutex_);
  keep_ = keep;
}

bool BusLog::keeping() const {
  return keep_;
}

std::uint64_t BusLog::appended() const {
  std::lock_guard lock(mutex_);
  return appended_;
}

std::vector<BusLog::Entry> BusLog::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::size_t BusLog::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void BusLog::clear() {
  std::lock_guard lock(mutex_);
  // appended_ is left alone, so it still counts the entries dropped here.
  entries_.clear();
}

std::string BusLog::render() const {
  std::lock_guard lock(mutex_);
  std::string text;
  for (const auto& entry : entries_) text += render_entry(entry) + "\n";
  return text;
}

}  // namespace sim::i2c
