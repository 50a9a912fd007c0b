// StringToFloat over arbitrary texts (the input up to its first zero byte): no text is refused but the empty one,
// a text over 20 characters fails its conversion to Unicode with the value 0.0, and every other gives a finite
// value within the range of a 32-bit integer and its fraction.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "orientation/rotation_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t length = std::strlen(text.c_str());

  sim::Platform platform;
  const float untouched = 42.0f;
  float value = untouched;
  NTSTATUS status = 0;
  fuzz::run(platform, [&] { status = StringToFloat(text.c_str(), &value); });

  if (length == 0) {
    fuzz::check(status == STATUS_INVALID_PARAMETER && value == untouched, "an empty text was read");
  } else if (length > kRotationEntryMaxLength) {
    fuzz::check(status == STATUS_BUFFER_OVERFLOW && value == 0.0f, "a long text was read");
  } else {
    fuzz::check(status == STATUS_SUCCESS, "a text was refused");
    fuzz::check(std::isfinite(value) && std::fabs(value) <= 2147483904.0f, "value out of range");
  }
  fuzz::check_clean(platform);
  return 0;
}
