/*
 * Lays out a value as the bytes of an evaluation answer. The header's space is reserved first, the
 * elements are appended behind it, with packages recursing, and the header is filled in last, when
 * the total length is known. Each element does the same on a small scale with its own type and
 * length. A failure at any depth stops the work and leaves an error and no bytes.
 */
#include "sim/acpi/marshal.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/acpi.h"

namespace sim::acpi {

namespace {

// The put functions overwrite bytes that must already exist; append_u64 grows the vector.
void put_u16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void append_u64(std::vector<std::uint8_t>& bytes, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint16_t type_of(const AcpiValue& value) {
  if (value.is_integer()) return ACPI_METHOD_ARGUMENT_INTEGER;
  if (value.is_string()) return ACPI_METHOD_ARGUMENT_STRING;
  if (value.is_buffer()) return ACPI_METHOD_ARGUMENT_BUFFER;
  return ACPI_METHOD_ARGUMENT_PACKAGE_EX;  // the answer of an _EX evaluation
}

}  // namespace

// On failure the partly written element stays in bytes, so a caller has to discard them, as
// marshal_answer does.
bool marshal_element(const AcpiValue& value, std::vector<std::uint8_t>& bytes, std::string& error) {
  // An index and not a pointer, because the appends below may reallocate the vector.
  const std::size_t start = bytes.size();
  bytes.resize(start + ACPI_METHOD_ARGUMENT_HEADER_LENGTH);
  if (const auto* number = std::get_if<std::uint64_t>(&value.value)) {
    // 0xFFFFFFFF still takes 4 bytes; 0x100000000 takes 8.
    append_u64(bytes, *number, *number <= std::numeric_limits<std::uint32_t>::max() ? 4 : 8);
  } else if (const auto* text = std::get_if<std::string>(&value.value)) {
    bytes.insert(bytes.end(), text->begin(), text->end());
    bytes.push_back(0);
  } else if (const auto* buffer = std::get_if<AcpiBuffer>(&value.value)) {
    bytes.insert(bytes.end(), buffer->begin(), buffer->end());
  } else {
    for (const auto& element : std::get<AcpiPackage>(value.value)) {
      if (!marshal_element(element, bytes, error)) return false;
    }
  }
  // Measured before the gap is added, so an element's own padding is not in its length. Padding of
  // nested elements is: a package holding just "1" has length 8, from a 4-byte header, 2 data
  // bytes and 2 of gap.
  const std::size_t length = bytes.size() - start - ACPI_METHOD_ARGUMENT_HEADER_LENGTH;
  // A string's terminating zero counts here, so 65534 characters are the longest that fit.
  if (length > std::numeric_limits<std::uint16_t>::max()) {
    error = fmt::format("{} bytes of data do not fit an element's 16-bit length: {:.60}", length, describe(value));
    return false;
  }
  put_u16(bytes, start, type_of(value));
  put_u16(bytes, start + 2, static_cast<std::uint16_t>(length));
  // The element occupies at least the four bytes of its Argument.
  if (length < sizeof(ULONG)) bytes.resize(start + ACPI_METHOD_ARGUMENT_HEADER_LENGTH + sizeof(ULONG), 0);
  return true;
}

MarshalResult marshal_answer(const AcpiValue& result) {
  MarshalResult answer;
  answer.bytes.resize(ACPI_EVAL_OUTPUT_BUFFER_HEADER_LENGTH);
  if (const auto* elements = std::get_if<AcpiPackage>(&result.value)) {
    for (const auto& element : *elements) {
      if (!marshal_element(element, answer.bytes, answer.error)) break;
    }
    answer.count = static_cast<std::uint32_t>(elements->size());
  } else {
    // The result can be ignored here because a failure also sets the error, which is checked
    // below.
    marshal_element(result, answer.bytes, answer.error);
    answer.count = 1;
  }
  if (!answer.ok()) {
    answer.bytes.clear();
    return answer;
  }
  put_u32(answer.bytes, 0, ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE);
  put_u32(answer.bytes, 4, static_cast<std::uint32_t>(answer.bytes.size()));
  put_u32(answer.bytes, 8, answer.count);
  return answer;
}

}  // namespace sim::acpi
