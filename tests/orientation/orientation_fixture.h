// A driver bound to the simulated platform with one device whose lower device is the simulated ACPI driver,
// answering from a firmware the test chooses (or with raw bytes the test crafts).
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/wdf.h"
#include "sim/acpi/eval_handler.h"
#include "sim/acpi/firmware.h"
#include "tests/support/float_bits.h"
#include "tests/support/platform_fixture.h"

namespace testsupport {

inline std::vector<std::uint32_t> bits_of(const float* values, std::size_t count) {
  std::vector<std::uint32_t> result;
  for (std::size_t i = 0; i < count; ++i) result.push_back(bits(values[i]));
  return result;
}

inline std::vector<std::uint32_t> bits_of(std::initializer_list<float> values) {
  return bits_of(values.begin(), values.size());
}

// The matrix a test's output buffer holds before the driver's call, to tell what the call wrote.
inline constexpr float kBefore[9] = {11, 12, 13, 21, 22, 23, 31, 32, 33};

// The rows of a matrix as the bit patterns of its nine elements.
inline std::vector<std::uint32_t> rows(std::initializer_list<float> values) {
  return bits_of(values);
}

class OrientationTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    run([&] {
      ASSERT_EQ(driver().create_driver(&driver_), STATUS_SUCCESS);
      ASSERT_EQ(harness::create_device(framework(), &device_), STATUS_SUCCESS);
    });
    ASSERT_NE(device_, nullptr);
  }

  // The device's ACPI answers from the firmware.
  std::shared_ptr<sim::acpi::AcpiEvalHandler> install(sim::acpi::Firmware firmware) {
    acpi_ = std::make_shared<sim::acpi::AcpiEvalHandler>(platform(), std::move(firmware));
    framework().set_lower_device(device_, acpi_);
    return acpi_;
  }

  // The device's ACPI answers every evaluation with these bytes.
  std::shared_ptr<sim::acpi::RawAcpiHandler> install_raw(std::vector<std::uint8_t> answer,
                                                         NTSTATUS status = STATUS_SUCCESS) {
    auto raw = std::make_shared<sim::acpi::RawAcpiHandler>(std::move(answer), status);
    framework().set_lower_device(device_, raw);
    return raw;
  }

  WDFDRIVER driver_ = nullptr;
  WDFDEVICE device_ = nullptr;
  std::shared_ptr<sim::acpi::AcpiEvalHandler> acpi_;
};

}  // namespace testsupport
