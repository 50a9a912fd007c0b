// One I2C sequence as it travels on the simulated bus: the transfers a controller clocks out under one STOP, and
// what the device at the address answered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "sim/time.h"

namespace sim::i2c {

enum class Direction { write, read };

// One START (or repeated START), the address byte and the data bytes. A read fills `data`.
struct Transfer {
  Direction direction;
  std::span<std::uint8_t> data;
  Ticks delay_before = 0;  // the controller waits this long before the transfer's START
};

enum class Outcome {
  ack,          // the whole sequence went through
  address_nak,  // nobody acknowledged the address byte of `failed_transfer`
  data_nak,     // a data byte of `failed_transfer` was not acknowledged
  stall,        // the device held the clock low for `hold` during `failed_transfer`; the controller gives up
};

struct DeviceResponse {
  Outcome outcome = Outcome::ack;
  std::size_t failed_transfer = 0;  // index of the transfer that NAKed or stalled
  Ticks hold = 0;                   // extra time the device held the clock low (clock stretching / a stall)
};

// Whatever sits at an address: a chip model, a register device, a fault layer around either.
class Device {
 public:
  virtual ~Device() = default;
  // One whole sequence addressed to this device (a combined write-then-read under one STOP). Reads fill their
  // data. `now` is when the controller starts the sequence.
  virtual DeviceResponse execute(std::span<Transfer> sequence, Ticks now) = 0;
};

}  // namespace sim::i2c
