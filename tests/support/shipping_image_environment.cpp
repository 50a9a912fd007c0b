// When the suite runs on the shipping image (VY3310_TEST_IMAGE, see driver_image.h), the tool the tests start runs
// it too: it is handed the image as a user names one, VY3310_IMAGE, before any test starts.
#include <cstdlib>

#include "tests/support/driver_image.h"

namespace {

[[maybe_unused]] const bool kToolRunsTheTestImage = [] {
  if (!testsupport::on_shipping_image()) return false;
  return setenv("VY3310_IMAGE", testsupport::driver_image(), 1) == 0;
}();

}  // namespace
