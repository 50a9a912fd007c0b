// GetRotationMatrixFromAcpi over arbitrary answers: the first 83 bytes of the input are what the ACPI driver puts
// in the output buffer (a shorter input leaves the rest as the driver zeroed it). Whatever the bytes, the walk
// reads nothing outside the buffer (AddressSanitizer: the pool block has exactly 83 bytes), frees the block, and
// either succeeds, refuses the answer as invalid data, or hands on the row parser's refusal of a row's text (a
// text whose zero comes inside the buffer but past what a row can hold), leaving the matrix untouched when the
// header is wrong.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "harness/static_driver.h"
#include "orientation/acpi_matrix.h"
#include "platform/acpi.h"
#include "sim/acpi/eval_handler.h"
#include "sim/framework/framework.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> answer(data, data + std::min<std::size_t>(size, kRotationMatrixOutputLength));
  sim::Platform platform;
  {
    harness::StaticDriver driver;
    fuzz::check(driver.bind_status() == STATUS_SUCCESS, "the driver does not bind");
    WDFDEVICE device = nullptr;
    fuzz::run(platform, [&] {
      WDFDRIVER framework_driver = nullptr;
      fuzz::check(driver.create_driver(&framework_driver) == STATUS_SUCCESS, "no driver object");
      fuzz::check(harness::create_device(platform.framework(), &device) == STATUS_SUCCESS, "no device");
    });
    platform.framework().set_lower_device(device, std::make_shared<sim::acpi::RawAcpiHandler>(answer));

    const float before[9] = {11, 12, 13, 21, 22, 23, 31, 32, 33};
    float matrix[9];
    std::memcpy(matrix, before, sizeof(matrix));
    NTSTATUS status = 0;
    fuzz::run(platform, [&] { status = GetRotationMatrixFromAcpi(device, matrix); });

    fuzz::check(status == STATUS_SUCCESS || status == STATUS_ACPI_INVALID_DATA || status == STATUS_INVALID_PARAMETER,
                "unexpected status");
    std::uint8_t header[12] = {};
    std::copy_n(answer.begin(), std::min<std::size_t>(answer.size(), sizeof(header)), header);
    std::uint32_t signature = 0, count = 0;
    std::memcpy(&signature, header, 4);
    std::memcpy(&count, header + 8, 4);
    if (signature != ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE || count != 3) {
      fuzz::check(status == STATUS_ACPI_INVALID_DATA, "a wrong header was accepted");
      fuzz::check(std::memcmp(matrix, before, sizeof(matrix)) == 0, "a refused header changed the matrix");
    }
    for (float value : matrix) fuzz::check(std::isfinite(value), "a value that is not finite");
  }
  fuzz::check_clean(platform);
  return 0;
}
