// What stands behind an I/O target: the next driver down a device's stack, or a remote device opened by name
// (an I2C connection through the resource hub). Handlers run under the platform lock and never block: they
// say how long the request took, and the framework lets that time pass on the sender's thread.
#pragma once

#include <cstdint>
#include <span>

#include "platform/ntdef.h"
#include "sim/time.h"

namespace sim {

struct IoCompletion {
  NTSTATUS status = STATUS_SUCCESS;
  std::uint64_t information = 0;  // bytes transferred or returned
  Ticks duration = 0;             // how long the request took; bounded by the time-out when one was given
};

class IoTargetHandler {
 public:
  virtual ~IoTargetHandler() = default;
  // timeout: 0 for none, else a positive span in 100-ns units.
  virtual IoCompletion device_control(std::uint32_t code, std::span<std::uint8_t> input, std::span<std::uint8_t> output,
                                      Ticks now, Ticks timeout);
  virtual IoCompletion write(std::span<std::uint8_t> data, Ticks now, Ticks timeout);
  virtual std::string describe() const { return "device"; }
};

inline IoCompletion IoTargetHandler::device_control(std::uint32_t, std::span<std::uint8_t>, std::span<std::uint8_t>,
                                                    Ticks, Ticks) {
  return IoCompletion{STATUS_INVALID_DEVICE_REQUEST, 0, 0};
}
inline IoCompletion IoTargetHandler::write(std::span<std::uint8_t>, Ticks, Ticks) {
  return IoCompletion{STATUS_INVALID_DEVICE_REQUEST, 0, 0};
}

}  // namespace sim
