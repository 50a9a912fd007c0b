// A simulated I2C controller: it runs sequences against the devices attached at its addresses and works out how
// long each one holds the bus. It never waits; the caller sleeps for the returned duration.
//
// Bus time follows the bus's mode (sim/i2c/bus_timing.h): every transfer is a START (or repeated START) with its
// hold and set-up times, 9 bits for the address byte and 9 bits per data byte, the sequence ends in a STOP with
// its set-up time; each transfer's delay_before and the device's hold add to it, and the whole is rounded up to a
// tick. A sequence's START waits until the bus has been free for the mode's bus-free time after the previous
// STOP, so the duration returned counts from `now`: that wait (if any), then START to STOP. The bus log's entry and
// the device see the sequence at its START.
//
// Failures, with the transfer `k` the device names in its response:
//   no device / address_nak  STATUS_NO_SUCH_DEVICE         transfers before k, k's START and address byte, STOP
//   data_nak                 STATUS_DEVICE_PROTOCOL_ERROR  transfers up to and including k, STOP
//   stall                    STATUS_IO_TIMEOUT             transfers up to and including k, STOP, plus hold: the
//                                                          device held the clock, then the controller aborted,
//                                                          so a stall fails even when shorter than the time-out
// Time-out: it runs from the START. When timeout > 0 and START to STOP would exceed it, the result is
// STATUS_IO_TIMEOUT with the sequence cut off at the time-out, whatever the device answered.
// `bytes` counts the data bytes of transfers that completed: all of them on success; those before k on a
// failure; on a time-out, those that had ended by the cut-off (the hold is placed at the end of transfer k, or of
// the last transfer when the device acknowledged everything).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/ntdef.h"
#include "sim/events.h"
#include "sim/i2c/bus_log.h"
#include "sim/i2c/bus_timing.h"
#include "sim/i2c/transfer.h"
#include "sim/time.h"

namespace sim::i2c {

// One sequence as it went over the wire, for whatever draws the lines (a waveform writer): what the controller was
// asked, what the device answered and what the controller made of it.
struct SequenceOnWire {
  std::string_view controller;  // the controller's name
  Ticks start = 0;              // the START's tick
  std::uint16_t address = 0;
  std::span<const Transfer> transfers;  // read data as the device left it
  DeviceResponse response;
  Ticks timeout = 0;  // 0: none
  NTSTATUS status = STATUS_SUCCESS;
  Ticks duration = 0;  // START to STOP
};

class Controller {
 public:
  struct Result {
    NTSTATUS status = STATUS_SUCCESS;
    Ticks duration = 0;  // from `now`: the wait for the bus, then START to STOP
    std::size_t bytes = 0;
    Ticks waited = 0;  // for the bus to be free, before the START
  };

  // clock_hz 0 falls back to standard mode (100 kHz). Without a log the controller keeps its own.
  Controller(std::string name, std::uint32_t clock_hz, std::shared_ptr<BusLog> log = nullptr);

  // Replaces whatever was attached at the address before.
  void attach(std::uint16_t address, std::shared_ptr<Device> device);
  void detach(std::uint16_t address);

  // Runs one sequence under one STOP, starting at `now`. timeout 0: none. An empty sequence, or one with an
  // empty transfer, gives STATUS_INVALID_PARAMETER without touching the bus (no time, no log entry).
  Result execute(std::uint16_t address, std::span<Transfer> sequence, Ticks now, Ticks timeout = 0);

  // Where every sequence that reached the bus is published, under the bus's lock, after the log's entry (the
  // simulation's list of subscribers; none: nowhere).
  void publish_wire_to(Subscribers<SequenceOnWire>* subscribers);

  // `bits` clock periods, rounded up to a tick.
  Ticks time_for_bits(std::uint64_t bits) const;
  const BusTiming& timing() const { return timing_; }

  const std::string& name() const { return name_; }
  std::uint32_t clock_hz() const { return clock_hz_; }
  const std::shared_ptr<BusLog>& log() const { return log_; }

 private:
  const std::string name_;
  const BusTiming timing_;
  const std::uint32_t clock_hz_;
  const std::shared_ptr<BusLog> log_;
  std::mutex mutex_;  // one sequence on the bus at a time
  std::map<std::uint16_t, std::shared_ptr<Device>> devices_;
  Subscribers<SequenceOnWire>* wire_subscribers_ = nullptr;
  Ticks bus_free_at_ = 0;  // the earliest tick of the next START
};

}  // namespace sim::i2c
