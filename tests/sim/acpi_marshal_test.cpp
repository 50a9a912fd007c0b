// The answer of IOCTL_ACPI_EVAL_METHOD_EX as the simulated ACPI driver lays it out, byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "sim/acpi/marshal.h"

namespace {

using sim::acpi::AcpiValue;
using Bytes = std::vector<std::uint8_t>;

struct MarshalCase {
  const char* name;
  AcpiValue result;
  // The count expected in the header. It covers the top-level elements: a nested package counts as
  // one, whatever it holds.
  std::uint32_t count;
  Bytes elements;  // everything after the 12-byte header
};

// Lets GoogleTest print a failing case by its name instead of its raw bytes.
void PrintTo(const MarshalCase& c, std::ostream* os) {
  *os << c.name;
}

// Builds the expected header independently of the code under test: the signature, then both
// numbers in four bytes each. The length includes these 12 bytes, so an answer without elements
// has length 12, not 0.
Bytes header(std::uint32_t length, std::uint32_t count) {
  Bytes bytes = {'A', 'e', 'o', 'B'};
  for (std::uint32_t value : {length, count}) {
    // Lowest byte first, whatever the byte order of the machine: 33 becomes 33, 0, 0, 0.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  return bytes;
}

class MarshalTest : public testing::TestWithParam<MarshalCase> {};

TEST_P(MarshalTest, LaysOutTheAnswer) {
  const MarshalCase& c = GetParam();
  const auto answer = sim::acpi::marshal_answer(c.result);
  ASSERT_TRUE(answer.ok()) << answer.error;
  // The expected length follows from the case's element bytes. PackageOfStrings has elements of 10
  // and 11 bytes, so its header must say 33. A wrong byte count in a case therefore shows up in
  // the header as well as in the elements.
  Bytes expected = header(static_cast<std::uint32_t>(12 + c.elements.size()), c.count);
  expected.insert(expected.end(), c.elements.begin(), c.elements.end());
  EXPECT_EQ(answer.bytes, expected);
  EXPECT_EQ(answer.count, c.count);
}

// In the cases below, padding goes into the total length but not into the element's own data
// length: "a" has data length 2 and takes 4 + 4 bytes. In NestedPackage the inner integer and the
// padded "ab" take 8 bytes each, which gives the package its data length of 16, and the count is 2
// because the inner elements are not counted. The last argument turns the case names into test
// names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Answers, MarshalTest,
    testing::Values(
        // Strings: the data length counts the zero; the next element follows the data directly.
        MarshalCase{"PackageOfStrings", AcpiValue::strings({"1 0 0", "0 -1 0"}), 2,
                    Bytes{1, 0, 6, 0, '1', ' ', '0', ' ', '0', 0,  //
                          1, 0, 7, 0, '0', ' ', '-', '1', ' ', '0', 0}},
        // Short data still occupies four bytes, zero-filled.
        MarshalCase{"ShortStringIsPadded", AcpiValue::strings({"a", ""}), 2,
                    Bytes{1, 0, 2, 0, 'a', 0, 0, 0,  //
                          1, 0, 1, 0, 0, 0, 0, 0}},
        MarshalCase{"IntegerThatFits32BitsTakesFourBytes", AcpiValue::package({AcpiValue::integer(0xFFFFFFFFu)}), 1,
                    Bytes{0, 0, 4, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
        MarshalCase{"LargerIntegerTakesEight", AcpiValue::package({AcpiValue::integer(0x0123456789ull)}), 1,
                    Bytes{0, 0, 8, 0, 0x89, 0x67, 0x45, 0x23, 0x01, 0, 0, 0}},
        MarshalCase{"Buffer", AcpiValue::package({AcpiValue::buffer({0xAA, 0xBB})}), 1,
                    Bytes{2, 0, 2, 0, 0xAA, 0xBB, 0, 0}},
        MarshalCase{"EmptyBuffer", AcpiValue::package({AcpiValue::buffer({})}), 1, Bytes{2, 0, 0, 0, 0, 0, 0, 0}},
        // A nested package's data is its elements, laid out the same way.
        MarshalCase{"NestedPackage",
                    AcpiValue::package({AcpiValue::package({AcpiValue::integer(5), AcpiValue::string("ab")}),
                                        AcpiValue::integer(1)}),
                    2, Bytes{4, 0, 16, 0,                    // package of 16 bytes:
                             0, 0, 4,  0, 5,   0,   0, 0,    //   integer 5
                             1, 0, 3,  0, 'a', 'b', 0, 0,    //   "ab"
                             0, 0, 4,  0, 1,   0,   0, 0}},  // integer 1
        MarshalCase{"EmptyNestedPackage", AcpiValue::package({AcpiValue::package({})}), 1,
                    Bytes{4, 0, 0, 0, 0, 0, 0, 0}},
        // A result that is not a package is the answer's one element.
        MarshalCase{"StringResult", AcpiValue::string("1 0 0"), 1, Bytes{1, 0, 6, 0, '1', ' ', '0', ' ', '0', 0}},
        MarshalCase{"IntegerResult", AcpiValue::integer(7), 1, Bytes{0, 0, 4, 0, 7, 0, 0, 0}},
        MarshalCase{"EmptyPackage", AcpiValue::package({}), 0, Bytes{}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MarshalLimitTest, ThreeRowsOfDataLength20Need84Bytes) {
  // 19 characters and the zero give a data length of 20. With its 4-byte prefix an element takes
  // 24 bytes, so three take 72, and the header brings the answer to 84.
  const std::string row(19, '0');
  const auto answer = sim::acpi::marshal_answer(AcpiValue::strings({row.c_str(), row.c_str(), row.c_str()}));
  EXPECT_EQ(answer.bytes.size(), 84u);
}

TEST(MarshalLimitTest, DataOver65535BytesIsAnErrorNotATruncatedLength) {
  // 65535 characters and the zero are 65536 bytes, one more than the 16-bit length can hold;
  // stored there, it would wrap to 0. The valid integer comes first to show that an error leaves
  // no partial answer behind.
  const auto answer = sim::acpi::marshal_answer(
      AcpiValue::package({AcpiValue::integer(1), AcpiValue::string(std::string(65535, 'x'))}));
  EXPECT_FALSE(answer.ok());
  EXPECT_NE(answer.error.find("65536 bytes of data do not fit"), std::string::npos) << answer.error;
  EXPECT_TRUE(answer.bytes.empty());
}

TEST(MarshalLimitTest, DataOf65535BytesStillFits) {
  // The largest string that fits: 65534 characters and the zero are 65535 bytes, 0xFFFF.
  const auto answer = sim::acpi::marshal_answer(AcpiValue::package({AcpiValue::string(std::string(65534, 'x'))}));
  ASSERT_TRUE(answer.ok()) << answer.error;
  // The header fills bytes 0 to 11 and the element's type bytes 12 and 13, so its data length
  // stands at 14 and 15. Data of four bytes or more gets no padding, hence the exact total below.
  EXPECT_EQ(answer.bytes[14], 0xFF);
  EXPECT_EQ(answer.bytes[15], 0xFF);
  EXPECT_EQ(answer.bytes.size(), 12u + 4u + 65535u);
}

}  // namespace
