// A driver bound to the simulated platform with one device whose I2C connection leads, through a fault layer, to
// a register device on a 400 kHz controller. The connection's target is created and opened as the driver
// would, so register transport can be exercised directly.
#pragma once

#include <memory>

#include "platform/wdf.h"
#include "sim/board/i2c_connection.h"
#include "sim/i2c/bus_log.h"
#include "sim/i2c/controller.h"
#include "sim/i2c/faulty_device.h"
#include "sim/i2c/register_device.h"
#include "tests/support/platform_fixture.h"

namespace testsupport {

constexpr std::uint64_t kConnectionId = 0x00000001000000ABull;
constexpr std::uint16_t kChipAddress = 0x0C;
constexpr NTSTATUS kNak = STATUS_DEVICE_PROTOCOL_ERROR;  // what a refused transfer returns

class BusTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    bus_log_ = std::make_shared<sim::i2c::BusLog>();
    controller_ = std::make_shared<sim::i2c::Controller>("i2c1", 400000, bus_log_);
    registers_ = std::make_shared<sim::i2c::RegisterDevice>();
    faults_ = std::make_shared<sim::i2c::FaultyDevice>(registers_);
    controller_->attach(kChipAddress, faults_);
    framework().publish_name(sim::resource_hub_path(kConnectionId),
                             std::make_shared<sim::I2cConnectionTarget>(platform(), controller_, kChipAddress));
    run([&] {
      ASSERT_EQ(driver().create_driver(&driver_), STATUS_SUCCESS);
      ASSERT_EQ(harness::create_device(framework(), &device_), STATUS_SUCCESS);
      target_ = open_target(sim::resource_hub_path(kConnectionId));
    });
    ASSERT_NE(target_, nullptr);
  }

  WDFIOTARGET open_target(std::u16string name) { return harness::open_remote_target(device_, std::move(name)); }

  // Makes the device refuse (or stall on) chosen transfers of one register; see FaultRule for the fields.
  void fail(std::uint8_t reg, sim::i2c::SequenceKind kind, std::size_t after = 0, std::size_t count = 1,
            sim::i2c::FaultAction action = sim::i2c::FaultAction::data_nak) {
    sim::i2c::FaultRule rule;
    rule.register_address = reg;
    rule.kind = kind;
    rule.after = after;
    rule.count = count;
    rule.action = action;
    rule.hold = sim::seconds(1);
    faults_->add_rule(rule);
  }

  std::size_t live_requests() { return framework().live_objects(sim::ObjectKind::request).size(); }

  std::shared_ptr<sim::i2c::BusLog> bus_log_;
  std::shared_ptr<sim::i2c::Controller> controller_;
  std::shared_ptr<sim::i2c::RegisterDevice> registers_;
  std::shared_ptr<sim::i2c::FaultyDevice> faults_;
  WDFDRIVER driver_ = nullptr;
  WDFDEVICE device_ = nullptr;
  WDFIOTARGET target_ = nullptr;
};

}  // namespace testsupport
