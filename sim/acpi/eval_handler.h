// The ACPI driver below a device: answers IOCTL_ACPI_EVAL_METHOD_EX from the device's firmware. Installed as the
// device's lower device: framework().set_lower_device(device, handler).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/acpi/firmware.h"
#include "sim/framework/io_target.h"

namespace sim {
class Platform;
}

namespace sim::acpi {

// One evaluation request as it arrived, for tests.
struct EvaluationRecord {
  std::string method;  // empty when the input record was refused
  std::size_t input_length = 0;
  std::size_t output_length = 0;
  NTSTATUS status = STATUS_SUCCESS;
};

// Checks the input record (at least the whole 260-byte ACPI_EVAL_INPUT_BUFFER_EX, signature "AeiA", a method
// name of 1 to 255 characters ending with a zero within its 256 bytes); a bad record is STATUS_INVALID_PARAMETER
// and a "record.acpi_input" finding. Then Service::acpi_evaluate may fail the evaluation with the injected
// status. A method the firmware does not have is STATUS_OBJECT_NAME_NOT_FOUND. An answer that does not fit the
// output buffer is STATUS_BUFFER_OVERFLOW with only the 12-byte header written (when the header fits; else
// STATUS_BUFFER_TOO_SMALL and nothing written). Bytes of the output buffer beyond the answer are left as they are.
class AcpiEvalHandler : public IoTargetHandler {
 public:
  AcpiEvalHandler(Platform& platform, Firmware firmware) : platform_(platform), firmware_(std::move(firmware)) {}

  IoCompletion device_control(std::uint32_t code, std::span<std::uint8_t> input, std::span<std::uint8_t> output,
                              Ticks now, Ticks timeout) override;
  std::string describe() const override { return "ACPI"; }

  const Firmware& firmware() const { return firmware_; }
  const std::vector<EvaluationRecord>& evaluations() const { return evaluations_; }

 private:
  IoCompletion evaluate(std::span<std::uint8_t> input, std::span<std::uint8_t> output, EvaluationRecord& record);

  Platform& platform_;
  Firmware firmware_;
  std::vector<EvaluationRecord> evaluations_;
};

// Answers every IOCTL_ACPI_EVAL_METHOD_EX with fixed bytes, whatever the input: as many as fit the output buffer
// are copied. For answers no firmware would give (hand-crafted headers, fuzzing).
class RawAcpiHandler : public IoTargetHandler {
 public:
  explicit RawAcpiHandler(std::vector<std::uint8_t> answer, NTSTATUS status = STATUS_SUCCESS)
      : answer_(std::move(answer)), status_(status) {}

  IoCompletion device_control(std::uint32_t code, std::span<std::uint8_t> input, std::span<std::uint8_t> output,
                              Ticks now, Ticks timeout) override;
  std::string describe() const override { return "ACPI (raw answer)"; }

  void set_answer(std::vector<std::uint8_t> answer) { answer_ = std::move(answer); }
  std::size_t calls() const { return calls_; }

 private:
  std::vector<std::uint8_t> answer_;
  NTSTATUS status_;
  std::size_t calls_ = 0;
};

}  // namespace sim::acpi
