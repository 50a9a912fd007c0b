// The answer of IOCTL_ACPI_EVAL_METHOD_EX, byte for byte: the 12-byte header (signature "AeoB", the answer's
// whole length, the element count) and the elements, each {16-bit type, 16-bit data length, data} and each next
// one 4 + max(data length, 4) bytes on, the gap zero-filled.
//
// A package result gives its elements; any other result is the answer's one element. Element data:
//   integer  4 bytes (a ULONG) when the value fits 32 bits, else 8; little-endian
//   string   the text and its terminating zero (the data length counts the zero)
//   buffer   the bytes as they are
//   package  the nested elements, marshalled the same way
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/acpi/firmware.h"

namespace sim::acpi {

struct MarshalResult {
  std::vector<std::uint8_t> bytes;  // the whole answer, header included
  std::uint32_t count = 0;          // elements at the top level
  std::string error;                // a value the answer cannot express (data over 65535 bytes)

  bool ok() const { return error.empty(); }
};

MarshalResult marshal_answer(const AcpiValue& result);

// Appends one element (header, data and gap) to bytes. False when its data does not fit a 16-bit length.
bool marshal_element(const AcpiValue& value, std::vector<std::uint8_t>& bytes, std::string& error);

}  // namespace sim::acpi
