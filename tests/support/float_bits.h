// A float as its bit pattern, so that -0.0 and 0.0 differ and nothing is compared approximately.
#pragma once

#include <bit>
#include <cstdint>

namespace testsupport {

inline std::uint32_t bits(float value) {
  return std::bit_cast<std::uint32_t>(value);
}

}  // namespace testsupport
