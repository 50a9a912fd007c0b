// A board's ACPI firmware as the simulation answers for it: the methods under one device and what each returns.
// Built inline (tests, tools) or from the board's ASL source (asl_loader.h).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace sim::acpi {

struct AcpiValue;
using AcpiBuffer = std::vector<std::uint8_t>;
using AcpiPackage = std::vector<AcpiValue>;

// One ACPI object: an integer, a string, a buffer or a package of objects.
struct AcpiValue {
  std::variant<std::uint64_t, std::string, AcpiBuffer, AcpiPackage> value;

  static AcpiValue integer(std::uint64_t number) { return AcpiValue{number}; }
  static AcpiValue string(std::string text) { return AcpiValue{std::move(text)}; }
  static AcpiValue buffer(AcpiBuffer bytes) { return AcpiValue{std::move(bytes)}; }
  static AcpiValue package(AcpiPackage elements) { return AcpiValue{std::move(elements)}; }
  // A package of strings, the usual shape of ROTM's answer.
  static AcpiValue strings(std::initializer_list<const char*> texts);

  bool is_integer() const { return std::holds_alternative<std::uint64_t>(value); }
  bool is_string() const { return std::holds_alternative<std::string>(value); }
  bool is_buffer() const { return std::holds_alternative<AcpiBuffer>(value); }
  bool is_package() const { return std::holds_alternative<AcpiPackage>(value); }

  friend bool operator==(const AcpiValue&, const AcpiValue&) = default;
};

// ASL-like text of a value, for messages: 0x12, "1 0 0", Buffer {01 02}, Package {...}.
std::string describe(const AcpiValue& value);
void PrintTo(const AcpiValue& value, std::ostream* os);

struct Firmware {
  // By name relative to the device, e.g. "ROTM".
  std::map<std::string, AcpiValue> methods;

  // A firmware whose only method is ROTM, returning the value.
  static Firmware with_rotm(AcpiValue value);
};

}  // namespace sim::acpi
