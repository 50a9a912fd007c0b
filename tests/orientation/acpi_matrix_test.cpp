// The rotation from the firmware: what GetRotationMatrixFromAcpi sends, how it reads (or refuses) each answer,
// and what InitTransformationMatrix leaves in the matrix, with every message. The fixture's verifier checks that
// the output block is freed with its tag on every path.
#include "orientation/acpi_matrix.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/acpi.h"
#include "sim/kernel/float_state.h"
#include "sim/kernel/kernel_objects.h"
#include "tests/orientation/orientation_fixture.h"
#include "tests/support/trace_recording.h"

namespace {

using sim::acpi::AcpiValue;
using sim::acpi::Firmware;
using testsupport::bits_of;

// A hand-made answer: header, then elements exactly as given.
class RawAnswer {
 public:
  // An answer opens with 12 bytes: signature, total length and element count. The count is only
  // what the answer claims, so RawAnswer().string("1 0 0") declares three elements while holding
  // one. Another signature can be given to build an answer that must be refused.
  explicit RawAnswer(std::uint32_t count = 3, std::uint32_t signature = ACPI_EVAL_OUTPUT_BUFFER_SIGNATURE) {
    put32(signature);
    // Holds the place of the total length at offsets 4 to 7; bytes() fills it in once the elements
    // are known.
    put32(0);
    put32(count);
  }
  // The element's header, the data given, and zeros up to max(length, 4) bytes of data.
  RawAnswer& element(std::uint16_t type, std::uint16_t length, std::string data = {}) {
    // The length is written as given, even when it disagrees with the data, which is how a case
    // builds a malformed element. A buffer of length 33 adds 4 + 33 = 37 bytes, so after the
    // 12-byte header the next element starts at offset 49.
    put16(type);
    put16(length);
    // Data longer than the length goes in whole. The 21 characters of "0.000 0.000 1.0000000"
    // under a length of 5 put text beyond the element's declared end, where a reader looking for
    // the next zero still finds it.
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    // With a length of 1 the first element takes offsets 12 to 19 and the next begins at 20. A
    // reader stepping by the bare length would land at 17, inside the padding.
    const std::size_t occupied = std::max<std::size_t>(length, 4);
    // The condition keeps longer data from being cut: with 21 bytes under a length of 5, this
    // resize would drop 16 of them again.
    if (data.size() < occupied) bytes_.resize(bytes_.size() + occupied - data.size(), 0);
    return *this;
  }
  // The length counts the terminating zero, which text does not include, so element() finds itself
  // a byte short and pads with that zero. "1 0 0" gets length 6 and takes 10 bytes with its
  // header.
  RawAnswer& string(std::string text) {
    return element(ACPI_METHOD_ARGUMENT_STRING, static_cast<std::uint16_t>(text.size() + 1), text);
  }
  // The length is patched into a copy, so the stored bytes keep their zero there and the answer
  // can be rendered again or extended. It covers the header too: one "1 0 0" string gives 12 + 10
  // = 22, stored as 22, 0, 0, 0.
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> result = bytes_;
    const auto length = static_cast<std::uint32_t>(result.size());
    for (int i = 0; i < 4; ++i) result[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    return result;
  }

 private:
  // Both writers put the low byte first whatever the host's byte order, so a length of 20 becomes
  // 0x14, 0x00.
  void put16(std::uint16_t value) {
    bytes_.push_back(static_cast<std::uint8_t>(value));
    bytes_.push_back(static_cast<std::uint8_t>(value >> 8));
  }
  void put32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  std::vector<std::uint8_t> bytes_;
};

using testsupport::kBefore;
using testsupport::rows;

// The starting values are 11 to 13, 21 to 23 and 31 to 33, which no case's firmware supplies, so
// an entry left alone can't pass for one that was written. Comparing bit patterns also tells -0
// from 0, which a float comparison would not.
const std::vector<std::uint32_t> kUntouched = bits_of(kBefore, 9);
const std::vector<std::uint32_t> kIdentity = rows({1, 0, 0, 0, 1, 0, 0, 0, 1});

// A wrong signature, a wrong count and an element past the end all give this one text. Cases that
// share it are told apart by the rows already written when the answer was refused.
constexpr const char* kNotValid = "GetRotationMatrixFromAcpi ERROR! IOCTL_ACPI_EVAL_METHOD_EX data not valid!\n";
// The same text is expected for a null device and for a null matrix.
constexpr const char* kGetInvalid = "GetRotationMatrixFromAcpi ERROR! Invalid parameter 0xc000000d!\n";

// With get the case calls GetRotationMatrixFromAcpi directly; with init it goes through
// InitTransformationMatrix, which adds its own clearing of the first row and its own message.
enum class Call { get, init };

// Declared ahead to break a circle: the fixture takes MatrixCase as its parameter, MatrixCase
// holds an Arrange, and Arrange takes the fixture. A reference to an incomplete type is enough for
// the signature.
class RotationMatrixTest;
// What the device's ACPI answers, and any fault the case provokes.
using Arrange = std::function<void(RotationMatrixTest&)>;

// The cases fill this by position, so a field inserted in the middle shifts the values of every
// case. A new one belongs at the end with a default.
struct MatrixCase {
  // Becomes the last part of the test's name, so it must be unique within its suite and made of
  // letters, digits and underscores.
  const char* name;
  Call call;
  Arrange arrange;
  NTSTATUS status;
  std::vector<std::uint32_t> matrix;  // the matrix afterwards, from kBefore
  // The complete debug output, in order and with its newlines. An empty string demands silence.
  std::string messages;
  // These two flags follow the messages by position: "false, true" passes a real device with a
  // null matrix, "true, false" the reverse.
  bool no_device = false;
  bool no_matrix = false;
};

// GoogleTest finds this through the parameter's namespace and uses it when it reports a case;
// without it the struct would be shown as raw bytes.
void PrintTo(const MatrixCase& c, std::ostream* os) {
  *os << c.name;
}

// The names have to be public here because an Arrange is a free function object that works on the
// fixture from outside the class.
class RotationMatrixTest : public testsupport::OrientationTest, public testing::WithParamInterface<MatrixCase> {
 public:
  // Test bodies reach the fixture's helpers through these.
  using OrientationTest::install;
  using OrientationTest::install_raw;
  using OrientationTest::platform;
};

// The value is captured by copy and installed only when the case runs, since the fixture does not
// exist yet when the table is built.
Arrange firmware(AcpiValue rotm) {
  return [rotm](RotationMatrixTest& test) { test.install(Firmware::with_rotm(rotm)); };
}

// Bypasses AcpiValue, so that an answer can break the layout rules. The length field is computed
// when the case runs, from the answer as captured.
Arrange raw(RawAnswer answer, NTSTATUS status = STATUS_SUCCESS) {
  return [answer, status](RotationMatrixTest& test) { test.install_raw(answer.bytes(), status); };
}

// A valid ROTM is installed first, so the fault alone can explain the failure. Passing 0 names no
// status of its own, and the cases that do so expect STATUS_UNSUCCESSFUL; STATUS_DEVICE_NOT_READY
// is expected back unchanged.
Arrange evaluation_fails(NTSTATUS status) {
  return [status](RotationMatrixTest& test) {
    test.install(Firmware::with_rotm(AcpiValue::strings({"1 0 0", "0 1 0", "0 0 1"})));
    test.platform().faults().fail_always(sim::Service::acpi_evaluate, status);
  };
}

// One body serves both suites: arrange the firmware, call the chosen function on a prefilled
// matrix, then compare status, matrix bits and messages. The matrix is compared after failures
// too, because rows read before the refusal stay written.
TEST_P(RotationMatrixTest, ReadsWhatTheFirmwareGivesOrRefusesIt) {
  const MatrixCase& c = GetParam();
  c.arrange(*this);
  float matrix[9];
  // Prefilled instead of zeroed, so that a row passed over differs from a row read as zeros.
  std::copy(std::begin(kBefore), std::end(kBefore), matrix);
  NTSTATUS status = 0;
  run([&] {
    // Lives until the callback returns, so it spans the whole call that does the float work.
    const sim::SavedFloatState float_state;

    WDFDEVICE device = c.no_device ? nullptr : device_;
    float* target = c.no_matrix ? nullptr : matrix;
    status = c.call == Call::get ? GetRotationMatrixFromAcpi(device, target) : InitTransformationMatrix(device, target);
  });
  // Checked with EXPECT, so a wrong status still lets the matrix and the messages be reported.
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(bits_of(matrix, 9), c.matrix);
  EXPECT_EQ(debug_text(), c.messages);
}

// This row and the next stand on either side of the upper limit: 20 is read, 21 is passed over.
// Three of this one take 12 + 3 * (4 + 20) = 84 bytes, one more than the output buffer holds.
const std::string kRow20 = "0.7071 -0.7071 0.00";   // 19 characters: data length 20
const std::string kRow21 = "0.70710 -0.70710 0.0";  // 20 characters: data length 21

// Rows are written as they are reached, so a late refusal keeps the earlier ones. Offsets decide
// the end cases: a buffer of length 64 ends at 12 + 4 + 64 = 80, leaving no room for a 4-byte
// header before 83. A buffer of length 33 and "0 1 0" end at 59, so a last string of length 20
// ends at 83 and is read, while one of 21 ends at 84 and is refused. "0.7071" is expected as
// 0x3F34FDF4, which is 0.707: the fourth decimal does not count.
INSTANTIATE_TEST_SUITE_P(
    Get, RotationMatrixTest,
    testing::Values(
        MatrixCase{"Identity", Call::get, firmware(AcpiValue::strings({"1 0 0", "0 1 0", "0 0 1"})), STATUS_SUCCESS,
                   kIdentity, ""},
        MatrixCase{"Rotated", Call::get, firmware(AcpiValue::strings({"0 -1 0", "1 0 0", "0 0 1"})), STATUS_SUCCESS,
                   rows({0, -1, 0, 1, 0, 0, 0, 0, 1}), ""},
        MatrixCase{"Fractions", Call::get, firmware(AcpiValue::strings({"0.5 -0.5 0", "-0.25 1.5 0", "0 0 -1"})),
                   STATUS_SUCCESS, rows({0.5f, -0.5f, 0, -0.25f, 1.5f, 0, 0, 0, -1}), ""},
        MatrixCase{"NoMatrix", Call::get, firmware(AcpiValue::strings({"1 0 0", "0 1 0", "0 0 1"})),
                   STATUS_INVALID_PARAMETER, kUntouched, kGetInvalid, false, true},
        MatrixCase{"NoDevice", Call::get, firmware(AcpiValue::strings({"1 0 0", "0 1 0", "0 0 1"})),
                   STATUS_INVALID_PARAMETER, kUntouched, kGetInvalid, true, false},
        MatrixCase{"NoMemory", Call::get,
                   [](RotationMatrixTest& test) {
                     // The firmware would answer correctly, so only the failed allocation can
                     // produce the expected status.
                     test.install(Firmware::with_rotm(AcpiValue::strings({"1 0 0", "0 1 0", "0 0 1"})));
                     test.platform().faults().fail_always(sim::Service::pool_allocate);
                   },
                   STATUS_INSUFFICIENT_RESOURCES, kUntouched,
                   "GetRotationMatrixFromAcpi ERROR! Failed to allocate memory for out buffer!\n"},
        // A firmware without ROTM is not the function's error: no message.
        MatrixCase{"NoRotm", Call::get, [](RotationMatrixTest& test) { test.install(Firmware{}); },
                   STATUS_OBJECT_NAME_NOT_FOUND, kUntouched, ""},
        MatrixCase{"EvaluationFails", Call::get, evaluation_fails(0), STATUS_UNSUCCESSFUL, kUntouched,
                   "GetRotationMatrixFromAcpi ERROR! IOCTL_ACPI_EVAL_METHOD_EX call failed 0xc0000001!\n"},
        MatrixCase{"EvaluationFailsWithItsOwnStatus", Call::get, evaluation_fails(STATUS_DEVICE_NOT_READY),
                   STATUS_DEVICE_NOT_READY, kUntouched,
                   "GetRotationMatrixFromAcpi ERROR! IOCTL_ACPI_EVAL_METHOD_EX call failed 0xc00000a3!\n"},
        // Three rows of data length 20 need 84 bytes: the platform sends only the header and says so.
        MatrixCase{"AnswerLargerThanTheBuffer", Call::get,
                   firmware(AcpiValue::strings({kRow20.c_str(), kRow20.c_str(), kRow20.c_str()})),
                   STATUS_BUFFER_OVERFLOW, kUntouched,
                   "GetRotationMatrixFromAcpi ERROR! IOCTL_ACPI_EVAL_METHOD_EX call failed 0x80000005!\n"},
        MatrixCase{"WrongSignature", Call::get,
                   raw(RawAnswer(3, 0x426F6542).string("1 0 0").string("0 1 0").string("0 0 1")),
                   STATUS_ACPI_INVALID_DATA, kUntouched, kNotValid},
        MatrixCase{"TwoElements", Call::get, firmware(AcpiValue::strings({"1 0 0", "0 1 0"})),
                   STATUS_ACPI_INVALID_DATA, kUntouched, kNotValid},
        MatrixCase{"FourElements", Call::get, firmware(AcpiValue::strings({"1 0 0", "0 1 0", "0 0 1", "1 1 1"})),
                   STATUS_ACPI_INVALID_DATA, kUntouched, kNotValid},
        MatrixCase{"NotAPackage", Call::get, firmware(AcpiValue::string("1 0 0")), STATUS_ACPI_INVALID_DATA, kUntouched,
                   kNotValid},
        // Elements other than strings of data length 5 to 20 are passed over; their rows keep what they hold.
        MatrixCase{"IntegersPassedOver", Call::get,
                   firmware(AcpiValue::package({AcpiValue::integer(1), AcpiValue::integer(0),
                                                AcpiValue::integer(0x100000000ull)})),
                   STATUS_SUCCESS, kUntouched, ""},
        MatrixCase{"BufferAndPackagePassedOver", Call::get,
                   firmware(AcpiValue::package({AcpiValue::buffer({'1', ' ', '0', ' ', '0', 0}),
                                                AcpiValue::strings({"0 1 0"}), AcpiValue::string("0 0 1")})),
                   STATUS_SUCCESS, rows({11, 12, 13, 21, 22, 23, 0, 0, 1}), ""},
        MatrixCase{"DataLength4PassedOver", Call::get, firmware(AcpiValue::strings({"1 0", "0 1 0", "0 0 1"})),
                   STATUS_SUCCESS, rows({11, 12, 13, 0, 1, 0, 0, 0, 1}), ""},
        MatrixCase{"DataLength5Read", Call::get, firmware(AcpiValue::strings({"-1 0", "0 -1 0", "0 0 1"})),
                   STATUS_SUCCESS, rows({-1, 0, 0, 0, -1, 0, 0, 0, 1}), ""},
        MatrixCase{"DataLength20Read", Call::get,
                   firmware(AcpiValue::strings({kRow20.c_str(), "0.7071 0.7071 0", "0 0 1"})), STATUS_SUCCESS,
                   (std::vector<std::uint32_t>{0x3F34FDF4, 0xBF34FDF4, 0, 0x3F34FDF4, 0x3F34FDF4, 0, 0, 0, 0x3F800000}),
                   ""},
        MatrixCase{"DataLength21PassedOver", Call::get,
                   firmware(AcpiValue::strings({kRow21.c_str(), "0.7071 0.7071 0", "0 0 1"})), STATUS_SUCCESS,
                   (std::vector<std::uint32_t>{0x41300000, 0x41400000, 0x41500000, 0x3F34FDF4, 0x3F34FDF4, 0, 0, 0,
                                               0x3F800000}),
                   ""},
        // A row with an empty token still succeeds; StringToFloat says what it refused.
        MatrixCase{"RowWithAnEmptyToken", Call::get, firmware(AcpiValue::strings({"1  0", "0 1 0", "0 0 1"})),
                   STATUS_SUCCESS, rows({1, 0, 0, 0, 1, 0, 0, 0, 1}),
                   "StringToFloat ERROR! Invalid parameter 0xc000000d!\n"},
        // Hand-made answers that reach past the 83 bytes: refused before anything outside is read.
        MatrixCase{"HeaderPastTheEnd", Call::get,
                   raw(RawAnswer().element(ACPI_METHOD_ARGUMENT_BUFFER, 64).string("0 1 0").string("0 0 1")),
                   STATUS_ACPI_INVALID_DATA, kUntouched, kNotValid},
        MatrixCase{"DataPastTheEnd", Call::get,
                   raw(RawAnswer().string("1 0 0").element(ACPI_METHOD_ARGUMENT_BUFFER, 70).string("0 0 1")),
                   STATUS_ACPI_INVALID_DATA, rows({1, 0, 0, 21, 22, 23, 31, 32, 33}), kNotValid},
        MatrixCase{"PassedOverElementPastTheEnd", Call::get,
                   raw(RawAnswer()
                           .element(ACPI_METHOD_ARGUMENT_BUFFER, 33)
                           .string("0 1 0")
                           .element(ACPI_METHOD_ARGUMENT_STRING, 21, "0 0 1")),
                   STATUS_ACPI_INVALID_DATA, rows({11, 12, 13, 0, 1, 0, 31, 32, 33}), kNotValid},
        MatrixCase{"LastElementEndsExactlyAtTheEnd", Call::get,
                   raw(RawAnswer()
                           .element(ACPI_METHOD_ARGUMENT_BUFFER, 33)
                           .string("0 1 0")
                           .element(ACPI_METHOD_ARGUMENT_STRING, 20, "0 0 1")),
                   STATUS_SUCCESS, rows({11, 12, 13, 0, 1, 0, 0, 0, 1}), ""},
        // A data length that leaves out the zero: the text runs to the zero that follows it in the buffer (here
        // the type of the next element, an integer, and the zeros after the answer).
        MatrixCase{"StringsWithoutTheirZeroReadToTheNextZero", Call::get,
                   raw(RawAnswer()
                           .element(ACPI_METHOD_ARGUMENT_STRING, 5, "1 0 0")
                           .element(ACPI_METHOD_ARGUMENT_INTEGER, 4)
                           .element(ACPI_METHOD_ARGUMENT_STRING, 5, "0 0 1")),
                   STATUS_SUCCESS, rows({1, 0, 0, 21, 22, 23, 0, 0, 1}), ""},
        MatrixCase{"StringWithNoZeroBeforeTheEnd", Call::get,
                   raw(RawAnswer()
                           .element(ACPI_METHOD_ARGUMENT_BUFFER, 33)
                           .string("0 1 0")
                           .element(ACPI_METHOD_ARGUMENT_STRING, 20, "0.00000 0.00000 1.00")),
                   STATUS_ACPI_INVALID_DATA, rows({11, 12, 13, 0, 1, 0, 31, 32, 33}), kNotValid},
        MatrixCase{"TextLongerThanARowRefusedByTheParser", Call::get,
                   raw(RawAnswer().string("1 0 0").string("0 1 0").element(ACPI_METHOD_ARGUMENT_STRING, 5,
                                                                           "0.000 0.000 1.0000000")),
                   STATUS_INVALID_PARAMETER, rows({1, 0, 0, 0, 1, 0, 31, 32, 33}),
                   "ParseRotationMatrixEntry ERROR! Invalid parameter 0xc000000d!\n"
                   "GetRotationMatrixFromAcpi ERROR! Failed to parse RotationEntry 0xc000000d!\n"},
        MatrixCase{"StringEndsEarlyWithinItsData", Call::get,
                   raw(RawAnswer()
                           .element(ACPI_METHOD_ARGUMENT_STRING, 12, std::string("1 0 0\0 9 9 9", 12))
                           .string("0 1 0")
                           .string("0 0 1")),
                   STATUS_SUCCESS, kIdentity, ""},
        // Data shorter than four bytes still occupies four.
        MatrixCase{"ShortElementOccupiesFourBytes", Call::get,
                   raw(RawAnswer().element(ACPI_METHOD_ARGUMENT_INTEGER, 1, "\x07").string("0 1 0").string("0 0 1")),
                   STATUS_SUCCESS, rows({11, 12, 13, 0, 1, 0, 0, 0, 1}), ""},
        MatrixCase{"TruncatedAnswerIsReadAsZeros", Call::get, raw(RawAnswer().string("1 0 0")), STATUS_SUCCESS,
                   rows({1, 0, 0, 21, 22, 23, 31, 32, 33}), ""}),
    [](const testing::TestParamInfo<MatrixCase>& info) { return std::string(info.param.name); });

// The failures repeat those of the Get suite, but the first row now ends as zeros where Get left
// 11, 12, 13. A null matrix is refused before that clearing. When GetRotationMatrixFromAcpi prints
// a message, it comes before the one from InitTransformationMatrix; without a ROTM only the latter
// appears. In FirstRowPassedOver "1 0" has data length 4, so the zeros of its row come from the
// clearing and not from the text.
INSTANTIATE_TEST_SUITE_P(
    Init, RotationMatrixTest,
    testing::Values(
        MatrixCase{"Identity", Call::init, firmware(AcpiValue::strings({"1 0 0", "0 1 0", "0 0 1"})), STATUS_SUCCESS,
                   kIdentity, ""},
        MatrixCase{"NoMatrix", Call::init, firmware(AcpiValue::strings({"1 0 0", "0 1 0", "0 0 1"})),
                   STATUS_INVALID_PARAMETER, kUntouched,
                   "InitTransformationMatrix ERROR! Invalid parameter 0xc000000d!\n", false, true},
        // The first row is cleared before the firmware is asked, whatever it answers.
        MatrixCase{"NoDevice", Call::init, firmware(AcpiValue::strings({"1 0 0", "0 1 0", "0 0 1"})),
                   STATUS_INVALID_PARAMETER, rows({0, 0, 0, 21, 22, 23, 31, 32, 33}),
                   std::string(kGetInvalid) +
                       "InitTransformationMatrix Error! Failed to read rotation matrix from ACPI. 0XC000000D\n",
                   true, false},
        MatrixCase{"NoRotm", Call::init, [](RotationMatrixTest& test) { test.install(Firmware{}); },
                   STATUS_OBJECT_NAME_NOT_FOUND, rows({0, 0, 0, 21, 22, 23, 31, 32, 33}),
                   "InitTransformationMatrix Error! Failed to read rotation matrix from ACPI. 0XC0000034\n"},
        MatrixCase{"EvaluationFails", Call::init, evaluation_fails(0), STATUS_UNSUCCESSFUL,
                   rows({0, 0, 0, 21, 22, 23, 31, 32, 33}),
                   "GetRotationMatrixFromAcpi ERROR! IOCTL_ACPI_EVAL_METHOD_EX call failed 0xc0000001!\n"
                   "InitTransformationMatrix Error! Failed to read rotation matrix from ACPI. 0XC0000001\n"},
        MatrixCase{"NoMemory", Call::init,
                   [](RotationMatrixTest& test) {
                     // A good answer again, which shows that the allocation failure alone makes
                     // InitTransformationMatrix fail, after it has cleared the first row.
                     test.install(Firmware::with_rotm(AcpiValue::strings({"1 0 0", "0 1 0", "0 0 1"})));
                     test.platform().faults().fail_always(sim::Service::pool_allocate);
                   },
                   STATUS_INSUFFICIENT_RESOURCES, rows({0, 0, 0, 21, 22, 23, 31, 32, 33}),
                   "GetRotationMatrixFromAcpi ERROR! Failed to allocate memory for out buffer!\n"
                   "InitTransformationMatrix Error! Failed to read rotation matrix from ACPI. 0XC000009A\n"},
        MatrixCase{"InvalidData", Call::init, firmware(AcpiValue::strings({"1 0 0", "0 1 0"})),
                   STATUS_ACPI_INVALID_DATA, rows({0, 0, 0, 21, 22, 23, 31, 32, 33}),
                   std::string(kNotValid) +
                       "InitTransformationMatrix Error! Failed to read rotation matrix from ACPI. 0XC014000F\n"},
        // Integers are passed over: success, with the first row cleared and the others as they were.
        MatrixCase{"IntegersPassedOver", Call::init,
                   firmware(AcpiValue::package({AcpiValue::integer(1), AcpiValue::integer(0), AcpiValue::integer(0)})),
                   STATUS_SUCCESS, rows({0, 0, 0, 21, 22, 23, 31, 32, 33}), ""},
        MatrixCase{"FirstRowPassedOver", Call::init, firmware(AcpiValue::strings({"1 0", "1 0 0", "0 0 -1"})),
                   STATUS_SUCCESS, rows({0, 0, 0, 1, 0, 0, 0, 0, -1}), ""}),
    [](const testing::TestParamInfo<MatrixCase>& info) { return std::string(info.param.name); });

// For tests without a case table, which look at what the driver asks for more than at the matrix
// it gets.
class RotationRequestTest : public testsupport::OrientationTest {};

// What goes to the ACPI driver: ROTM by name in a whole input record, an 83-byte output buffer, one evaluation.
TEST_F(RotationRequestTest, AsksForRotmWithAWholeInputRecordAndAn83ByteBuffer) {
  // The returned handler records each evaluation, and the checks after the call read that record.
  auto acpi = install(Firmware::with_rotm(AcpiValue::strings({"1 0 0", "0 1 0", "0 0 1"})));
  float matrix[9] = {};
  run([&] {
    const sim::SavedFloatState float_state;
    EXPECT_EQ(GetRotationMatrixFromAcpi(device_, matrix), STATUS_SUCCESS);
  });
  // Stops the test on any other count, since the lines below index the first evaluation.
  ASSERT_EQ(acpi->evaluations().size(), 1u);
  EXPECT_EQ(acpi->evaluations()[0].method, "ROTM");
  EXPECT_EQ(acpi->evaluations()[0].input_length, 260u);
  // One byte short of 84, the size of an answer with three strings of data length 20.
  // AnswerLargerThanTheBuffer shows what such an answer leads to.
  EXPECT_EQ(acpi->evaluations()[0].output_length, 83u);
  // The counter covers the whole call, so a second allocation anywhere in it would fail here.
  EXPECT_EQ(platform().faults().calls(sim::Service::pool_allocate), 1u);
}

// The output buffer the firmware writes is the driver's own 83-byte pool block with the tag "UTLx", seen while the
// evaluation runs.
TEST_F(RotationRequestTest, TheOutputIsAn83BytePoolBlockTaggedUTLx) {
  // Takes the place of the ACPI driver and looks the output pointer up in the pool during the
  // request. Afterwards would be too late, because the driver frees the block before it returns.
  struct PoolLookingFirmware : sim::IoTargetHandler {
    sim::Platform* platform = nullptr;
    // A copy of the pool's record, so it outlasts the block. It stays empty if no request arrives
    // or the pointer is not found.
    std::optional<sim::PoolBlock> block;
    sim::IoCompletion device_control(std::uint32_t, std::span<std::uint8_t>, std::span<std::uint8_t> output, sim::Ticks,
                                     sim::Ticks) override {
      const auto& pool = platform->kernel().pool();
      // The lookup is by exact key, so a pointer into the middle of a block would not be found.
      if (auto found = pool.find(output.data()); found != pool.end()) block = found->second;
      // Refusing the request spares the handler from building an answer; the block has already
      // been noted.
      return {STATUS_OBJECT_NAME_NOT_FOUND, 0, 0};
    }
  };
  auto firmware = std::make_shared<PoolLookingFirmware>();
  firmware->platform = &platform();
  framework().set_lower_device(device_, firmware);
  float matrix[9] = {};
  run([&] {
    const sim::SavedFloatState float_state;
    GetRotationMatrixFromAcpi(device_, matrix);
  });
  // Must stop the test when it fails, because the next lines dereference the optional.
  ASSERT_TRUE(firmware->block) << "the output is not a pool block";
  EXPECT_EQ(sim::pool_tag_text(firmware->block->tag), "UTLx");
  EXPECT_EQ(firmware->block->size, 83u);
}

// A null device and a null matrix for GetRotationMatrixFromAcpi, and a null matrix for
// InitTransformationMatrix, are turned away before anything is allocated or evaluated.
TEST_F(RotationRequestTest, RefusedArgumentsReachNeitherPoolNorFirmware) {
  // The firmware is valid, so the zero counts below come from the argument checks and not from a
  // missing method.
  auto acpi = install(Firmware::with_rotm(AcpiValue::strings({"1 0 0", "0 1 0", "0 0 1"})));
  float matrix[9] = {};
  run([&] {
    const sim::SavedFloatState float_state;

    GetRotationMatrixFromAcpi(nullptr, matrix);
    GetRotationMatrixFromAcpi(device_, nullptr);
    InitTransformationMatrix(device_, nullptr);
  });
  EXPECT_TRUE(acpi->evaluations().empty());
  EXPECT_EQ(platform().faults().calls(sim::Service::pool_allocate), 0u);
}

// Each row is traced (level 5, flags 0x4000) with the text the host's printf gives for "%f" of the row's values as
// doubles, up to the largest values the parser reads; no state is saved for the trace, and none needs to be.
TEST_F(RotationRequestTest, EachRowIsTracedAsPrintfPrintsItsValues) {
  // The rows cover both ends of the range, a row without a leading digit in ".001", and ordinary
  // fractions. Floats just below 2147483648 are 128 apart, so 2147483647.999 is stored as
  // 2147483648.
  install(Firmware::with_rotm(AcpiValue::strings({"2147483647.999 0 0", "0.5 -0.707 3000000", "-2147483648 1 .001"})));
  float matrix[9] = {};
  // Has to exist before the call, or the rows would be traced with nothing recording them.
  testsupport::TraceRecording traces;
  NTSTATUS status = 0;
  run([&] { status = InitTransformationMatrix(device_, matrix); });
  ASSERT_EQ(status, STATUS_SUCCESS);
  std::vector<std::string> expected;
  // The expected text is built from the matrix the driver returned, so this loop checks the
  // formatting and not the parsing.
  for (int row = 0; row < 3; ++row) {
    char text[256];
    std::snprintf(text, sizeof(text), "InitTransformationMatrix RotationMatrix axis [%d]:[%f, %f, %f]\n", row,
                  static_cast<double>(matrix[row * 3]), static_cast<double>(matrix[row * 3 + 1]),
                  static_cast<double>(matrix[row * 3 + 2]));
    expected.push_back(text);
  }
  // A fixed text for one row, so that a wrongly read matrix can't agree with a trace of the same
  // wrong values.
  EXPECT_EQ(expected[0], "InitTransformationMatrix RotationMatrix axis [0]:[2147483648.000000, 0.000000, 0.000000]\n");
  std::vector<std::string> traced;
  for (const auto& call : traces.starting_with("InitTransformationMatrix RotationMatrix")) {
    EXPECT_EQ(call.level, 5);
    EXPECT_EQ(call.flags, 0x4000u);
    traced.push_back(call.text);
  }
  // Comparing whole vectors also checks that there are exactly three traces, in row order.
  EXPECT_EQ(traced, expected);
}

}  // namespace
