/*
 * Answers evaluation requests in two ways: from a firmware's methods after checking the input
 * record, or with bytes fixed in advance. In the checked path a request passes the input checks,
 * then fault injection, method lookup and marshalling, and the first stage that objects decides
 * the status. Each such request also leaves a record, filled in on the way and stored once its
 * status is known.
 */
#include "sim/acpi/eval_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "platform/acpi.h"
#include "sim/acpi/marshal.h"
#include "sim/platform.h"

namespace sim::acpi {

namespace {

// Folds the bytes in from the highest index down, so the first byte ends up lowest: 41 65 69 41
// ("AeiA") reads as 0x41696541. The span must hold at least four bytes.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | bytes[static_cast<std::size_t>(i)];
  return value;
}

}  // namespace

IoCompletion AcpiEvalHandler::device_control(std::uint32_t code, std::span<std::uint8_t> input,
                                             std::span<std::uint8_t> output, Ticks, Ticks) {
  // Other control codes leave before a record is made, so evaluations() lists evaluation requests
  // only.
  if (code != IOCTL_ACPI_EVAL_METHOD_EX) return IoCompletion{STATUS_INVALID_DEVICE_REQUEST, 0, 0};
  EvaluationRecord record;
  record.input_length = input.size();
  record.output_length = output.size();
  IoCompletion completion = evaluate(input, output, record);
  record.status = completion.status;
  evaluations_.push_back(std::move(record));
  return completion;
}

IoCompletion AcpiEvalHandler::evaluate(std::span<std::uint8_t> input, std::span<std::uint8_t> output,
                                       EvaluationRecord& record) {
  // Reports the finding and builds the refusal in one place. The method name is recorded only
  // after the last refusal, which keeps it empty for refused input.
  auto refuse = [&](std::string message) {
    platform_.report("record.acpi_input", "IOCTL_ACPI_EVAL_METHOD_EX: " + message);
    return IoCompletion{STATUS_INVALID_PARAMETER, 0, 0};
  };
  // This check has to come first: the signature read and the name's subspan below rely on the full
  // record being there.
  if (input.size() < sizeof(ACPI_EVAL_INPUT_BUFFER_EX)) {
    return refuse(fmt::format("input record of {} bytes, expected at least {} (ACPI_EVAL_INPUT_BUFFER_EX)",
                              input.size(), sizeof(ACPI_EVAL_INPUT_BUFFER_EX)));
  }
  const std::uint32_t signature = read_u32(input);
  if (signature != ACPI_EVAL_INPUT_BUFFER_SIGNATURE_EX) {
    return refuse(fmt::format("input signature {:#010x}, expected {:#010x} (\"AeiA\")", signature,
                              ACPI_EVAL_INPUT_BUFFER_SIGNATURE_EX));
  }
  const auto name_bytes = input.subspan(offsetof(ACPI_EVAL_INPUT_BUFFER_EX, MethodName), ACPI_METHOD_NAME_LENGTH_EX);
  const auto end = std::find(name_bytes.begin(), name_bytes.end(), std::uint8_t{0});
  if (end == name_bytes.end()) return refuse("method name without a terminating zero within its 256 bytes");
  if (end == name_bytes.begin()) return refuse("empty method name");
  record.method.assign(name_bytes.begin(), end);
  // The rest of the record is zero: a stray byte after the name, or a record longer than its own size, is read by
  // the ACPI driver as something the driver never meant.
  const auto stray = std::find_if(end, name_bytes.end(), [](std::uint8_t byte) { return byte != 0; });
  // A stray byte is reported but the evaluation goes on. Only the first one is named, by its
  // offset in the whole record: index 10 of the name field is input byte 14.
  if (stray != name_bytes.end()) {
    platform_.report(
        "record.acpi_input",
        fmt::format("IOCTL_ACPI_EVAL_METHOD_EX: input byte {} (after the method name) is {:#04x}, "
                    "expected the record zeroed",
                    offsetof(ACPI_EVAL_INPUT_BUFFER_EX, MethodName) + (stray - name_bytes.begin()), *stray));
  }
  // Shorter records were refused above, so only a longer one gets here; it too is reported and
  // still answered.
  if (input.size() != sizeof(ACPI_EVAL_INPUT_BUFFER_EX)) {
    platform_.report("record.acpi_input",
                     fmt::format("IOCTL_ACPI_EVAL_METHOD_EX: input record of {} bytes, expected {}", input.size(),
                                 sizeof(ACPI_EVAL_INPUT_BUFFER_EX)));
  }

  // Injection comes after the input checks and before the lookup: a bad record is refused without
  // asking for a fault, and an injected status wins over a missing method.
  if (auto failure = platform_.inject(Service::acpi_evaluate)) return IoCompletion{*failure, 0, 0};

  const auto method = firmware_.methods.find(record.method);
  if (method == firmware_.methods.end()) return IoCompletion{STATUS_OBJECT_NAME_NOT_FOUND, 0, 0};

  const MarshalResult answer = marshal_answer(method->second);
  if (!answer.ok()) return IoCompletion{STATUS_ACPI_INVALID_DATA, 0, 0};
  if (answer.bytes.size() <= output.size()) {
    std::copy(answer.bytes.begin(), answer.bytes.end(), output.begin());
    return IoCompletion{STATUS_SUCCESS, answer.bytes.size(), 0};
  }
  // The header carries the whole answer's length, which tells the caller what size to retry with.
  // Three strings like "1 0 0" need 12 + 3 * 10 = 42 bytes; a 20-byte buffer gets 12 of them, with
  // 42 in the length field.
  if (output.size() < ACPI_EVAL_OUTPUT_BUFFER_HEADER_LENGTH) return IoCompletion{STATUS_BUFFER_TOO_SMALL, 0, 0};
  std::copy_n(answer.bytes.begin(), ACPI_EVAL_OUTPUT_BUFFER_HEADER_LENGTH, output.begin());
  return IoCompletion{STATUS_BUFFER_OVERFLOW, ACPI_EVAL_OUTPUT_BUFFER_HEADER_LENGTH, 0};
}

IoCompletion RawAcpiHandler::device_control(std::uint32_t code, std::span<std::uint8_t>, std::span<std::uint8_t> output,
                                            Ticks, Ticks) {
  if (code != IOCTL_ACPI_EVAL_METHOD_EX) return IoCompletion{STATUS_INVALID_DEVICE_REQUEST, 0, 0};
  ++calls_;
  const std::size_t copied = std::min(answer_.size(), output.size());
  std::copy_n(answer_.begin(), copied, output.begin());
  // The bytes are copied whatever the status, but the completion counts them only when NT_SUCCESS
  // holds; a warning such as STATUS_BUFFER_OVERFLOW therefore reports 0.
  return IoCompletion{status_, NT_SUCCESS(status_) ? copied : 0, 0};
}

}  // namespace sim::acpi
