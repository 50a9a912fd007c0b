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
#include "tests/support/platform_fixture.h"

namespace testsupport {

// A float as its bit pattern, so that -0.0 and 0.0 differ and nothing is compared approximately.
inline std::uint32_t bits(float value) {
  return std::bit_cast<std::uint32_t>(value);
}

inline std::vector<std::uint32_t> bits_of(const float* values, std::size_t count) {
  std::vector<std::uint32_t> result;
  for (std::size_t i = 0; i < count; ++i) result.push_back(bits(values[i]));
  return result;
}

inline std::vector<std::uint32_t> bits_of(std::initializer_list<float> values) {
  return bits_of(values.begin(), values.size());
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
