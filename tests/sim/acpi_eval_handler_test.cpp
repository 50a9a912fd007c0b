// The simulated ACPI driver below a device: how it checks the input record, finds the method, copies the answer
// or only its header, and fails when told to.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/acpi.h"
#include "sim/acpi/eval_handler.h"
#include "tests/support/platform_fixture.h"

namespace {

using sim::acpi::AcpiEvalHandler;
using sim::acpi::AcpiValue;
using sim::acpi::Firmware;
using Bytes = std::vector<std::uint8_t>;

// Builds the bytes of an input record and then cuts or extends them to length. A shorter length
// keeps a prefix, so 9 gives the 4-byte signature, "ROTM" and one zero. A longer one adds zero
// bytes after the 260 of the structure. The defaults give a well-formed record, so a test states
// just what it gets wrong.
Bytes input_record(const char* method, std::size_t length = sizeof(ACPI_EVAL_INPUT_BUFFER_EX),
                   std::uint32_t signature = ACPI_EVAL_INPUT_BUFFER_SIGNATURE_EX) {
  ACPI_EVAL_INPUT_BUFFER_EX record{};
  record.Signature = signature;
  // Copies the name without its terminating zero. The zero comes from the value-initialized
  // record, so the name must be shorter than the 256-byte field that follows the signature.
  std::memcpy(record.MethodName, method, std::strlen(method));
  Bytes bytes(length, 0);
  // The smaller of the two sizes bounds the copy, which keeps it inside both the vector and the
  // record.
  std::memcpy(bytes.data(), &record, std::min(length, sizeof(record)));
  return bytes;
}

class AcpiEvalHandlerTest : public testsupport::PlatformTest {
 protected:
  // GoogleTest builds a new fixture for each test, so the evaluation list starts empty. The three
  // rows are the identity matrix, and each is 5 characters long. The expected sizes in the tests
  // below rest on that length.
  AcpiEvalHandler handler_{platform(), Firmware::with_rotm(AcpiValue::strings({"1 0 0", "0 1 0", "0 0 1"}))};

  // Takes the input by value so that a test can pass a temporary, and the output by reference so
  // that the test can see which bytes the handler wrote and which it left alone.
  sim::IoCompletion evaluate(Bytes input, Bytes& output) {
    return handler_.device_control(IOCTL_ACPI_EVAL_METHOD_EX, input, output, 0, 0);
  }
};

TEST_F(AcpiEvalHandlerTest, CopiesTheWholeAnswerAndLeavesTheRestOfTheBuffer) {
  // The 0xEE fill makes untouched bytes recognizable. The answer takes 12 bytes of header and
  // three elements of 4 + 6 bytes, 42 in all, which leaves 41 of the 83 bytes as they were.
  Bytes output(83, 0xEE);
  const auto completion = evaluate(input_record("ROTM"), output);
  EXPECT_EQ(completion.status, STATUS_SUCCESS);
  EXPECT_EQ(completion.information, 42u);
  // After the signature come the total length, 42, and the element count, 3, both little-endian in
  // four bytes. Each element then has a 16-bit type, 1 for a string, and a 16-bit data length of
  // 6, which is five characters and the zero.
  const Bytes expected = {'A', 'e', 'o', 'B', 42,  0,   0,   0,   3,   0, 0, 0,  //
                          1,   0,   6,   0,   '1', ' ', '0', ' ', '0', 0,        //
                          1,   0,   6,   0,   '0', ' ', '1', ' ', '0', 0,        //
                          1,   0,   6,   0,   '0', ' ', '0', ' ', '1', 0};
  EXPECT_EQ(Bytes(output.begin(), output.begin() + 42), expected);
  EXPECT_EQ(Bytes(output.begin() + 42, output.end()), Bytes(41, 0xEE));
  ASSERT_EQ(handler_.evaluations().size(), 1u);
  EXPECT_EQ(handler_.evaluations()[0].method, "ROTM");
}

TEST_F(AcpiEvalHandlerTest, AnswerTooLargeGivesOnlyTheHeaderWithTheLengthItNeeds) {
  // One byte less than the 42 the answer needs, so this is the largest buffer that still
  // overflows.
  Bytes output(41, 0xEE);
  const auto completion = evaluate(input_record("ROTM"), output);
  EXPECT_EQ(completion.status, STATUS_BUFFER_OVERFLOW);
  // The length reported is that of the header actually written, not of the whole answer. The
  // caller reads the size it needs, 42, from the header's length field and can ask again with a
  // buffer that large. The other 29 bytes must stay untouched, since a partly copied element would
  // look like data.
  EXPECT_EQ(completion.information, 12u);
  EXPECT_EQ(Bytes(output.begin(), output.begin() + 12), (Bytes{'A', 'e', 'o', 'B', 42, 0, 0, 0, 3, 0, 0, 0}));
  EXPECT_EQ(Bytes(output.begin() + 12, output.end()), Bytes(29, 0xEE));
}

TEST_F(AcpiEvalHandlerTest, BufferSmallerThanTheHeaderGetsNothing) {
  // With 11 bytes not even the 12-byte header fits. This gives a different status from the
  // overflow above, and zero bytes of information, so a caller must not look for a length in the
  // buffer.
  Bytes output(11, 0xEE);
  const auto completion = evaluate(input_record("ROTM"), output);
  EXPECT_EQ(completion.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(completion.information, 0u);
  EXPECT_EQ(output, Bytes(11, 0xEE));
}

TEST_F(AcpiEvalHandlerTest, MethodTheFirmwareLacksIsNotFound) {
  Bytes output(83, 0xEE);
  // Both names arrive in well-formed records, so the lookup in the firmware's methods is what
  // fails. The buffer is shared by the two calls and checked once, after both.
  EXPECT_EQ(evaluate(input_record("_DSM"), output).status, STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(evaluate(input_record("rotm"), output).status, STATUS_OBJECT_NAME_NOT_FOUND) << "names are exact";
  EXPECT_EQ(output, Bytes(83, 0xEE));
}

TEST_F(AcpiEvalHandlerTest, InjectedFailureFailsTheEvaluationWithItsStatus) {
  // Calls of the service are counted from 1, so the rule hits the second evaluation and spares the
  // first and third. The order of the three calls below is therefore part of the test.
  platform().faults().fail_call(sim::Service::acpi_evaluate, 2, STATUS_DEVICE_NOT_READY);
  Bytes output(83, 0);
  EXPECT_EQ(evaluate(input_record("ROTM"), output).status, STATUS_SUCCESS);
  EXPECT_EQ(evaluate(input_record("ROTM"), output).status, STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(evaluate(input_record("ROTM"), output).status, STATUS_SUCCESS);
  // Without a status argument the rule uses the service's default. It is set after the third call,
  // so it applies from the fourth on.
  platform().faults().fail_always(sim::Service::acpi_evaluate);
  EXPECT_EQ(evaluate(input_record("ROTM"), output).status, STATUS_UNSUCCESSFUL) << "the service's default failure";
}

TEST_F(AcpiEvalHandlerTest, OtherRequestsAreNotForIt) {
  Bytes output(83, 0);
  Bytes input = input_record("ROTM");
  // The record is valid and the method exists, so the control code alone causes the refusal. The
  // empty evaluation list shows that the handler rejects the code before it evaluates the method.
  EXPECT_EQ(handler_.device_control(0x41808, input, output, 0, 0).status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_TRUE(handler_.evaluations().empty());
}

TEST_F(AcpiEvalHandlerTest, FirmwareAnswerTooLargeToExpressIsInvalidData) {
  // 70000 characters and the zero make 70001 bytes, more than the 16-bit data length of an element
  // can express (65535). The handler must fail then, without writing even a header, because no
  // length field could be right. This handler is separate from the fixture's but shares its
  // platform.
  AcpiEvalHandler handler(platform(), Firmware::with_rotm(AcpiValue::string(std::string(70000, 'x'))));
  Bytes output(83, 0xEE);
  Bytes input = input_record("ROTM");
  EXPECT_EQ(handler.device_control(IOCTL_ACPI_EVAL_METHOD_EX, input, output, 0, 0).status, STATUS_ACPI_INVALID_DATA);
  EXPECT_EQ(output, Bytes(83, 0xEE));
}

// Input records the ACPI driver refuses, each with a finding for the driver that sent it.
struct InputCase {
  const char* name;
  // A function rather than the bytes themselves, so the record is built when the test runs and a
  // case can alter it step by step.
  std::function<Bytes()> input;
  const char* finding;  // part of the finding's message
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter, so a
// failure shows the case's name instead of a dump of the object's bytes.
void PrintTo(const InputCase& c, std::ostream* os) {
  *os << c.name;
}

class AcpiInputRecordTest : public AcpiEvalHandlerTest, public testing::WithParamInterface<InputCase> {};

TEST_P(AcpiInputRecordTest, IsRefusedWithAFinding) {
  const InputCase& c = GetParam();
  Bytes output(83, 0xEE);
  const auto completion = evaluate(c.input(), output);
  EXPECT_EQ(completion.status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(output, Bytes(83, 0xEE));
  // The fault layer counts calls of the evaluation service. Zero shows that a refused record does
  // not use up a call, so it cannot shift which call a fail_call rule hits.
  EXPECT_EQ(platform().faults().calls(sim::Service::acpi_evaluate), 0u) << "refused before any evaluation";
  // Exactly one finding per record: a record cut to 9 bytes, for example, must be reported for its
  // length and not a second time for something else.
  const auto findings = platform().verifier().take("record.acpi_input");
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_NE(findings[0].message.find(c.finding), std::string::npos) << findings[0].message;
}

INSTANTIATE_TEST_SUITE_P(
    Records, AcpiInputRecordTest,
    testing::Values(InputCase{"Empty", [] { return Bytes{}; }, "input record of 0 bytes, expected at least 260"},
                    InputCase{"SignatureAndNameOnly", [] { return input_record("ROTM", 9); },
                              "input record of 9 bytes, expected at least 260"},
                    InputCase{"OneByteShort", [] { return input_record("ROTM", 259); },
                              "input record of 259 bytes, expected at least 260"},
                    InputCase{"WrongSignature", [] { return input_record("ROTM", 260, 0x42696541); },
                              "input signature 0x42696541, expected 0x41696541"},
                    InputCase{"NameWithoutZero",
                              [] {
                                Bytes bytes = input_record("ROTM");
                                // Filling starts after the 4-byte signature, which stays valid.
                                // All 256 bytes of the name field are then 'A', so a search for
                                // the terminator reaches the end of the record without finding
                                // one.
                                std::fill(bytes.begin() + 4, bytes.end(), 'A');
                                return bytes;
                              },
                              "without a terminating zero"},
                    InputCase{"EmptyName", [] { return input_record(""); }, "empty method name"}),
    [](const auto& info) { return std::string(info.param.name); });

// The ACPI driver evaluates a longer record by the name inside it, but the record is not what it should be.
TEST_F(AcpiEvalHandlerTest, LongerInputRecordIsEvaluatedAndAFinding) {
  Bytes output(83, 0);
  // The evaluation succeeds although the record is 40 bytes too long, so the status alone would
  // not reveal the mistake. The finding says "expected 260", where a record that is too short gets
  // "expected at least 260".
  EXPECT_EQ(evaluate(input_record("ROTM", 300), output).status, STATUS_SUCCESS);
  auto findings = platform().verifier().take("record.acpi_input");
  ASSERT_EQ(findings.size(), 1u) << platform().verifier().report_text();
  EXPECT_NE(findings[0].message.find("input record of 300 bytes, expected 260"), std::string::npos);
}

// Every byte after the method name is zero in the record the driver builds: a stray one is named by its offset.
TEST_F(AcpiEvalHandlerTest, AStrayByteAfterTheMethodNameIsAFinding) {
  Bytes output(83, 0);
  Bytes input = input_record("ROTM", 260);
  // The last byte of the 260-byte record. The name takes bytes 4 to 7 and its zero byte 8, so the
  // lookup still finds ROTM and the evaluation succeeds.
  input[259] = 0x5A;
  EXPECT_EQ(evaluate(input, output).status, STATUS_SUCCESS);
  auto findings = platform().verifier().take("record.acpi_input");
  ASSERT_EQ(findings.size(), 1u) << platform().verifier().report_text();
  EXPECT_NE(findings[0].message.find("input byte 259 (after the method name) is 0x5a"), std::string::npos)
      << findings[0].message;
}

TEST_F(AcpiEvalHandlerTest, RawAnswerIsCopiedAsFarAsItFits) {
  // This handler answers with the bytes and status it was given. It accepts an empty input, and
  // copies 3 of its 5 bytes with STATUS_SUCCESS where AcpiEvalHandler would report an overflow or
  // a buffer that is too small. A test can thus hand a driver a malformed answer.
  sim::acpi::RawAcpiHandler raw(Bytes{1, 2, 3, 4, 5}, STATUS_SUCCESS);
  Bytes output(3, 0xEE);
  Bytes input;
  const auto completion = raw.device_control(IOCTL_ACPI_EVAL_METHOD_EX, input, output, 0, 0);
  EXPECT_EQ(completion.status, STATUS_SUCCESS);
  EXPECT_EQ(completion.information, 3u);
  EXPECT_EQ(output, (Bytes{1, 2, 3}));
  EXPECT_EQ(raw.calls(), 1u);
}

}  // namespace
