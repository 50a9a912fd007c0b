// A test with a fresh simulated platform, the statically linked driver bound to it, and the verifier checked
// when the test ends: any finding the test did not take on purpose fails it. Every trace the driver makes is held
// against its catalogue, level, flags and text: one that breaks it fails the test too.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "harness/static_driver.h"
#include "sim/framework/framework.h"
#include "sim/kernel/kernel_objects.h"
#include "sim/platform.h"
#include "tests/support/calibration_double.h"
#include "tests/support/trace_recording.h"

namespace testsupport {

class PlatformTest : public ::testing::Test {
 protected:
  explicit PlatformTest(sim::PlatformOptions options = {}) : platform_(std::make_unique<sim::Platform>(options)) {}

  void SetUp() override {
    conformance_.emplace();
    calibration() = CalibrationDouble{};
    driver_.emplace();
    ASSERT_EQ(driver_->bind_status(), STATUS_SUCCESS);
  }

  void TearDown() override {
    driver_.reset();
    if (!teardown_checked_) platform_->check_teardown();
    EXPECT_TRUE(platform_->verifier().clean()) << platform_->verifier().report_text();
    if (conformance_) {
      for (const std::string& violation : conformance_->violations()) ADD_FAILURE() << violation;
      conformance_.reset();
    }
  }

  sim::Platform& platform() { return *platform_; }
  sim::Framework& framework() { return platform_->framework(); }
  sim::Ticks now() const { return platform_->now(); }
  harness::StaticDriver& driver() { return *driver_; }

  // Runs body on a simulated thread until it returns; a hang fails the test.
  void run(std::function<void()> body) {
    sim::RunResult result = platform_->scheduler().run("test", std::move(body));
    EXPECT_NE(result.outcome, sim::RunOutcome::hang) << result.report;
    EXPECT_NE(result.outcome, sim::RunOutcome::stopped) << result.report;
  }

  // Runs the end-of-life checks now, so the test can take the findings it provoked; TearDown then checks only
  // what is left.
  void check_teardown() {
    platform_->check_teardown();
    teardown_checked_ = true;
  }

  // The driver's debug output so far, as one text.
  std::string debug_text() const { return platform_->debug_text(); }

  std::optional<TraceConformance> conformance_;
  std::unique_ptr<sim::Platform> platform_;
  std::optional<harness::StaticDriver> driver_;
  bool teardown_checked_ = false;
};

}  // namespace testsupport
