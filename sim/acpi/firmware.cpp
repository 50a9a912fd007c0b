/*
 * Builds ACPI values and firmwares from plain arguments and turns values into text for messages.
 * The text form is chosen by the variant's alternative, and a package describes its elements
 * through the same function, so nesting is followed to its full depth.
 */
#include "sim/acpi/firmware.h"

#include <fmt/format.h>

namespace sim::acpi {

AcpiValue AcpiValue::strings(std::initializer_list<const char*> texts) {
  AcpiPackage elements;
  for (const char* text : texts) elements.push_back(string(text));
  return package(std::move(elements));
}

std::string describe(const AcpiValue& value) {
  struct Describer {
    std::string operator()(std::uint64_t number) const { return fmt::format("{:#x}", number); }
    std::string operator()(const std::string& text) const {
      std::string shown = "\"";
      for (const char c : text) {
        // Unsigned, so that bytes from 0x80 up format as two hex digits and not as a negative
        // number where char is signed.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
          shown += fmt::format("\\{}", c);
        } else if (byte >= 0x20 && byte < 0x7F) {
          shown.push_back(c);
        } else {
          // Control and non-ASCII bytes become visible escapes, which keeps a message on one line:
          // a tab shows as \x09.
          shown += fmt::format("\\x{:02X}", byte);
        }
      }
      return shown + "\"";
    }
    std::string operator()(const AcpiBuffer& bytes) const {
      return fmt::format("Buffer {{{:02X}}}", fmt::join(bytes, " "));
    }
    std::string operator()(const AcpiPackage& elements) const {
      std::vector<std::string> parts;
      for (const auto& element : elements) parts.push_back(describe(element));
      return fmt::format("Package {{{}}}", fmt::join(parts, ", "));
    }
  };
  return std::visit(Describer{}, value.value);
}

void PrintTo(const AcpiValue& value, std::ostream* os) {
  *os << describe(value);
}

Firmware Firmware::with_rotm(AcpiValue value) {
  Firmware firmware;
  firmware.methods.emplace("ROTM", std::move(value));
  return firmware;
}

}  // namespace sim::acpi
