// What a bus analyser clipped onto the simulated I2C lines would record: one entry per sequence.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ntdef.h"
#include "sim/events.h"
#include "sim/time.h"

namespace sim::i2c {

struct BusLogEntry {
  Ticks start = 0;     // when the controller began the sequence
  Ticks duration = 0;  // how long it held the bus, as the controller reported it
  std::string controller;
  std::uint16_t address = 0;
  std::vector<std::uint8_t> written;  // every byte the controller sent, in order
  std::vector<std::uint8_t> read;     // every byte it received, in order
  NTSTATUS status = STATUS_SUCCESS;

  // The first written byte: the register a sequence to a register-addressed chip starts at.
  std::optional<std::uint8_t> register_address() const;
};

// One line, e.g. "     0.000255 s  i2c0 0x0C  W 02 | R 01 a0  255 us  OK".
std::string render_entry(const BusLogEntry& entry);

// Shared by any number of controllers; appends may come from any thread.
class BusLog {
 public:
  using Entry = BusLogEntry;

  void append(Entry entry);
  std::vector<Entry> entries() const;
  std::size_t size() const;
  void clear();
  std::string render() const;  // render_entry of each entry, one per line

  // Off: entries are counted, not kept (long runs that only count their transfers). On by default.
  void keep_entries(bool keep);
  bool keeping() const;
  // Entries are kept or someone subscribed to them: what a controller must fill in beyond the count.
  bool recording() const { return keep_ || (subscribers_ != nullptr && !subscribers_->empty()); }
  // Every entry appended since the log was made, kept or not.
  std::uint64_t appended() const;
  // Where each entry is published as it is appended (kept or not), in order, under the log's lock: for tools that
  // write the log as the run goes (the simulation's list of subscribers; none: nowhere). A subscriber must not call
  // back into the log.
  void publish_to(Subscribers<Entry>* subscribers);

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::atomic<bool> keep_ = true;
  std::uint64_t appended_ = 0;
  Subscribers<Entry>* subscribers_ = nullptr;
};

}  // namespace sim::i2c
