// An I2C connection as the resource hub exposes it: a remote I/O target that carries SPB sequences and plain
// writes to one device address on one controller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/framework/io_target.h"
#include "sim/i2c/controller.h"

namespace sim {

class Platform;

// The name a connection id opens under: "\Device\RESOURCE_HUB\" and the id as 16 lowercase hexadecimal digits.
std::u16string resource_hub_path(std::uint64_t connection_id);

class I2cConnectionTarget : public IoTargetHandler {
 public:
  I2cConnectionTarget(Platform& platform, std::shared_ptr<i2c::Controller> controller, std::uint16_t address)
      : platform_(platform), controller_(std::move(controller)), address_(address) {}

  IoCompletion device_control(std::uint32_t code, std::span<std::uint8_t> input, std::span<std::uint8_t> output,
                              Ticks now, Ticks timeout) override;
  IoCompletion write(std::span<std::uint8_t> data, Ticks now, Ticks timeout) override;
  std::string describe() const override;

 private:
  IoCompletion execute(std::vector<i2c::Transfer>& transfers, Ticks now, Ticks timeout);

  Platform& platform_;
  std::shared_ptr<i2c::Controller> controller_;
  std::uint16_t address_;
  std::vector<i2c::Transfer> transfers_;  // the request being executed, kept from request to request
};

}  // namespace sim
