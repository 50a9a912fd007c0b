// The driver image the tests that run the driver on a board load. The build's vy3310.so; in the 32-bit build those
// tests run a second time on the shipping image, vy3310.sys, which VY3310_TEST_IMAGE then names (their ctest
// names start "sys:"; the tool they start is handed it as VY3310_IMAGE, shipping_image_environment.cpp).
#pragma once

#include <cstdlib>

namespace testsupport {

inline const char* driver_image() {
  static const char* const chosen = [] {
    const char* given = std::getenv("VY3310_TEST_IMAGE");
    return given != nullptr && given[0] != '\0' ? given : VY3310_IMAGE_PATH;
  }();
  return chosen;
}

// True while the suite runs on the shipping image.
inline bool on_shipping_image() {
  const char* given = std::getenv("VY3310_TEST_IMAGE");
  return given != nullptr && given[0] != '\0';
}

}  // namespace testsupport
