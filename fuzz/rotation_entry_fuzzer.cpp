// ParseRotationMatrixEntry over arbitrary entries: the input is the entry's text, exactly Length bytes with no
// zero after them, so reading past the counted text is an AddressSanitizer report. An entry of more than 20
// characters is refused with the row untouched; any other succeeds with three finite values.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "orientation/rotation_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t length = std::min<std::size_t>(size, 0xFFFF);
  // A block of exactly the text's size (one byte for an empty text, never read).
  std::unique_ptr<char[]> text(new char[length == 0 ? 1 : length]);
  if (length != 0) std::memcpy(text.get(), data, length);
  ANSI_STRING entry;
  entry.Buffer = text.get();
  entry.Length = static_cast<USHORT>(length);
  entry.MaximumLength = static_cast<USHORT>(length);

  sim::Platform platform;
  const float untouched = 42.0f;
  float row[3] = {untouched, untouched, untouched};
  NTSTATUS status = 0;
  fuzz::run(platform, [&] { status = ParseRotationMatrixEntry(&entry, row); });

  if (length > kRotationEntryMaxLength) {
    fuzz::check(status == STATUS_INVALID_PARAMETER, "a long entry was accepted");
    for (float value : row) fuzz::check(value == untouched, "a refused entry changed the row");
  } else {
    fuzz::check(status == STATUS_SUCCESS, "a short entry was refused");
    for (float value : row)
      fuzz::check(std::isfinite(value) && std::fabs(value) <= 2147483904.0f, "value out of range");
  }
  fuzz::check_clean(platform);
  return 0;
}
