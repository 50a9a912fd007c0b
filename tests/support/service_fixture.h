// The driver's sensor service against a register device that answers like a measuring chip: DRDY is set while
// CNTL1 holds measurement mode, so a reading is one 8-byte read of 255 us. A minimal class extension collects
// the samples. The test drives the callbacks itself, in virtual time.
#pragma once

#include <cstring>
#include <vector>

#include "driver/device_context.h"
#include "driver/lifecycle.h"
#include "driver/power.h"
#include "driver/worker.h"
#include "sim/board/board.h"
#include "sim/chip/vy3310_registers.h"
#include "tests/support/bus_expectation.h"
#include "tests/support/bus_fixture.h"

namespace testsupport {

struct ReceivedSample {
  sim::Ticks received = 0;
  MAG_SAMPLE record{};
  bool lock_held = false;  // the delivering thread held the device lock
};

constexpr sim::Ticks kReadingTime = 2550;  // one 8-byte data-block read at 400 kHz
// A START that comes at once after a STOP waits for the bus-free time: 1.3 us at 400 kHz (fast mode).
constexpr sim::Ticks kBusFree = 13;

// The board's own descriptors: the chip's I2C connection and its interrupt.
inline CM_PARTIAL_RESOURCE_DESCRIPTOR i2c_resource(std::uint64_t id) {
  return sim::i2c_connection_descriptor(id);
}
inline CM_PARTIAL_RESOURCE_DESCRIPTOR interrupt_resource() {
  return sim::interrupt_descriptor();
}

class ServiceTest : public BusTest {
 protected:
  ServiceTest() {
    receiver_ = this;
    SENSOR_CLX_FUNCTIONS functions = platform().class_extension();
    functions.SampleReady = [](WDFDEVICE, PMAG_SAMPLE sample) NTAPI -> NTSTATUS {
      sim::Platform& platform = sim::Platform::current();
      auto lock = platform.scheduler().lock();
      const sim::FrameworkObject* device_lock = platform.framework().find(receiver_->context_.Lock);
      const bool held = device_lock != nullptr && device_lock->owner == sim::Scheduler::current_thread();
      receiver_->collected_.push_back({platform.now(), *sample, held});
      return receiver_->sample_status_;
    };
    platform().set_class_extension(functions);
  }
  ~ServiceTest() override { receiver_ = nullptr; }

  void SetUp() override {
    BusTest::SetUp();
    namespace vy3310 = sim::chip::vy3310;
    // A chip that measures only in measurement mode: DRDY follows CNTL1.
    registers_->on_read(vy3310::kStatus1, [this](std::uint8_t) -> std::uint8_t {
      return (registers_->registers()[vy3310::kCntl1] & vy3310::kModeMask) == vy3310::kMeasure ? vy3310::kDrdy : 0;
    });
    const UCHAR data[7] = {0x64, 0x00, 0x9C, 0xFF, 0xE8, 0x03, vy3310::kResolution16};  // 100, -100, 1000
    std::memcpy(&registers_->registers()[vy3310::kHxl], data, sizeof(data));
    for (int axis = 0; axis < 3; ++axis) {
      context_.ScaleFactor14[axis] = 0.6f;
      context_.ScaleFactor16[axis] = 0.15f;
    }
    resources_ = framework().create_resource_list({interrupt_resource(), i2c_resource(kConnectionId)});
    framework().set_lower_device(device_, std::make_shared<NoFirmware>());
  }

  // Firmware without a mounting matrix: samples go out unrotated.
  struct NoFirmware : sim::IoTargetHandler {
    sim::IoCompletion device_control(std::uint32_t, std::span<std::uint8_t>, std::span<std::uint8_t>, sim::Ticks,
                                     sim::Ticks) override {
      return {STATUS_OBJECT_NAME_NOT_FOUND, 0, 0};
    }
  };

  void TearDown() override {
    // Whatever a test left running is torn down, so the verifier judges the driver and not the test.
    if (initialized_ && context_.WorkerThread != nullptr) {
      run([&] { Vyl3310UnInitializeDevice(device_, &context_); });
    }
    // Every sample is delivered under the device lock, whatever the test looked at.
    for (std::size_t index = 0; index < collected_.size(); ++index) {
      EXPECT_TRUE(collected_[index].lock_held) << "sample " << index << " was delivered without the device lock";
    }
    BusTest::TearDown();
  }

  // On a simulated thread.
  NTSTATUS initialize_device() {
    initialized_ = true;
    return Vyl3310InitializeDevice(device_, &context_, resources_, resources_);
  }
  static void sleep_for(sim::Ticks ticks) {
    LARGE_INTEGER interval;
    interval.QuadPart = -ticks;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  }
  static void sleep_until(sim::Ticks time) { sleep_for(time - static_cast<sim::Ticks>(KeQueryInterruptTime())); }

  std::vector<sim::Ticks> sample_times() const {
    std::vector<sim::Ticks> times;
    for (const auto& sample : collected_) times.push_back(static_cast<sim::Ticks>(sample.record.Timestamp));
    return times;
  }

  DEVICE_CONTEXT context_{};
  WDFCMRESLIST resources_ = nullptr;
  bool initialized_ = false;
  std::vector<ReceivedSample> collected_;    // every sample the class extension received, in order
  NTSTATUS sample_status_ = STATUS_SUCCESS;  // what the class extension answers each sample with

 private:
  // The class extension's SampleReady is a plain function: it reaches the running test's samples through this.
  static inline ServiceTest* receiver_ = nullptr;
};

}  // namespace testsupport
