// Register reads and writes over the I2C connection: the exact records the driver hands the controller, the
// bytes on the bus, and what every failure leaves behind.
#include "bus/register_access.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "platform/spb.h"
#include "tests/support/bus_fixture.h"

namespace {

using sim::i2c::FaultAction;
using sim::i2c::FaultRule;
using sim::i2c::SequenceKind;
using testsupport::BusTest;

class RegisterAccessTest : public BusTest {};

// Checks one read from end to end: the bytes returned, the single bus entry, the time taken and
// the request deleted afterwards.
TEST_F(RegisterAccessTest, ReadIsOneSequenceOfAddressWriteThenBurstRead) {
  const std::uint8_t block[8] = {0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x10};
  // Fills the simulated chip's registers from 0x02 on, so the burst must step through eight
  // consecutive registers to return the block.
  std::memcpy(&registers_->registers()[0x02], block, sizeof(block));
  UCHAR buffer[8] = {};
  NTSTATUS status = -1;
  sim::Ticks before = 0, after = 0;
  run([&] {
    // The clock is read inside run(), right around the call, so time spent elsewhere does not
    // count.
    before = now();
    status = I2CSensorReadRegister(target_, 0x02, buffer, sizeof(buffer));
    after = now();
  });
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(std::vector<UCHAR>(buffer, buffer + 8), std::vector<UCHAR>(block, block + 8));
  auto entries = bus_log_->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].address, testsupport::kChipAddress);
  EXPECT_EQ(entries[0].written, (std::vector<std::uint8_t>{0x02}));
  EXPECT_EQ(entries[0].read.size(), 8u);
  // Ticks are 100 ns, so 2550 is 255 us. The wire carries 11 bytes: the chip address twice, the
  // register and eight data bytes. At 9 bits of 2.5 us each that is 247.5 us, and the START,
  // repeated START and STOP take the rest.
  EXPECT_EQ(after - before, 2550) << "a 1-byte write and an 8-byte read take 255 us at 400 kHz";
  EXPECT_EQ(live_requests(), 0u);
  EXPECT_EQ(debug_text(), "");
}

TEST_F(RegisterAccessTest, WriteIsTheRegisterThenTheValue) {
  UCHAR value = 0x16;
  run([&] {
    EXPECT_EQ(I2CSensorWriteRegister(target_, 0x0A, &value), STATUS_SUCCESS);
    // A null value is a valid argument here, not an error: the register is written with 0x00.
    EXPECT_EQ(I2CSensorWriteRegister(target_, 0x0B, nullptr), STATUS_SUCCESS);
  });
  auto entries = bus_log_->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].written, (std::vector<std::uint8_t>{0x0A, 0x16}));
  EXPECT_TRUE(entries[0].read.empty());
  EXPECT_EQ(entries[1].written, (std::vector<std::uint8_t>{0x0B, 0x00})) << "no value writes 0x00";
  EXPECT_EQ(registers_->registers()[0x0A], 0x16);
  EXPECT_EQ(live_requests(), 0u);
}

// Stands in for the controller to see the records exactly as the driver built them.
class RecordingTarget : public sim::IoTargetHandler {
 public:
  // Copies what it is given, because the spans are views of the caller's memory and the tests look
  // at the record after the call has returned.
  sim::IoCompletion device_control(std::uint32_t code, std::span<std::uint8_t> input, std::span<std::uint8_t> output,
                                   sim::Ticks, sim::Ticks timeout) override {
    code_ = code;
    input_.assign(input.begin(), input.end());
    output_size_ = output.size();
    timeout_ = timeout;
    // The list holds a pointer to the register byte, not the byte, so it is followed now, while
    // the driver's call is still in progress. Shorter input is not read as a list, and
    // address_byte_ then stays empty.
    if (input.size() >= sizeof(SPB_TRANSFER_LIST_AND_ENTRIES<2>)) {
      auto* list = reinterpret_cast<const SPB_TRANSFER_LIST*>(input.data());
      address_byte_ = *static_cast<const std::uint8_t*>(list->Transfers[0].Buffer.Simple.Buffer);
    }
    return {STATUS_SUCCESS, 1, 0};  // reports fewer bytes than asked for
  }
  sim::IoCompletion write(std::span<std::uint8_t> data, sim::Ticks, sim::Ticks timeout) override {
    input_.assign(data.begin(), data.end());
    timeout_ = timeout;
    // Success with zero bytes reported: the write test shows that the driver judges a write by its
    // status, not by the count.
    return {STATUS_SUCCESS, 0, 0};
  }

  std::uint32_t code_ = 0;
  std::vector<std::uint8_t> input_;
  // Not zero, so the expected output size of 0 proves that device_control() ran.
  std::size_t output_size_ = 99;
  sim::Ticks timeout_ = 0;
  std::optional<std::uint8_t> address_byte_;
};

// Opens a second target, served by the recorder, next to the one the bus fixture provides. The
// test shares ownership of the recorder so that it can read what was recorded.
class RegisterRecordTest : public BusTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, and the name must be published before the open that looks it
    // up.
    BusTest::SetUp();
    recorder_ = std::make_shared<RecordingTarget>();
    framework().publish_name(u"\\Device\\Recorder", recorder_);
    run([&] { recorder_target_ = open_target(u"\\Device\\Recorder"); });
    ASSERT_NE(recorder_target_, nullptr);
  }
  std::shared_ptr<RecordingTarget> recorder_;
  WDFIOTARGET recorder_target_ = nullptr;
};

// Checks the record field by field: a one-byte transfer to the device with the register number,
// then a transfer from the device straight into the caller's buffer.
TEST_F(RegisterRecordTest, ReadSequenceRecordIsTheTwoEntryListWithItsOwnHeaderSize) {
  UCHAR buffer[8];
  NTSTATUS status = -1;
  run([&] { status = I2CSensorReadRegister(recorder_target_, 0x02, buffer, 8); });
  EXPECT_EQ(status, STATUS_SUCCESS) << "a send that reports fewer bytes than asked is still a successful read";
  EXPECT_EQ(recorder_->code_, 0x41808u);
  EXPECT_EQ(recorder_->output_size_, 0u);
  EXPECT_EQ(recorder_->timeout_, 2500000) << "250 ms";
  ASSERT_EQ(recorder_->input_.size(), sizeof(SPB_TRANSFER_LIST_AND_ENTRIES<2>));
  // Copied into a properly typed object rather than read in place from the byte vector.
  SPB_TRANSFER_LIST_AND_ENTRIES<2> sequence;
  std::memcpy(&sequence, recorder_->input_.data(), sizeof(sequence));
  EXPECT_EQ(sequence.List.Size, sizeof(SPB_TRANSFER_LIST)) << "the header with one entry, not the whole sequence";
  EXPECT_EQ(sequence.List.Reserved, 0u);
  EXPECT_EQ(sequence.List.TransferCount, 2u);
  const SPB_TRANSFER_LIST_ENTRY& address = sequence.List.Transfers[0];
  // The list type has room for one entry, so the second lies in MoreEntries, directly after it.
  const SPB_TRANSFER_LIST_ENTRY& data = sequence.MoreEntries[0];
  EXPECT_EQ(address.Direction, SpbTransferDirectionToDevice);
  EXPECT_EQ(address.DelayInUs, 0u);
  EXPECT_EQ(address.Buffer.Format, SpbTransferBufferFormatSimple);
  EXPECT_EQ(address.Buffer.Simple.BufferCb, 1u);
  // An empty optional is unequal to any value, so this also fails when the recorder did not see a
  // full list.
  EXPECT_EQ(recorder_->address_byte_, 0x02);
  EXPECT_EQ(data.Direction, SpbTransferDirectionFromDevice);
  EXPECT_EQ(data.DelayInUs, 0u);
  EXPECT_EQ(data.Buffer.Format, SpbTransferBufferFormatSimple);
  // The same address as the caller's buffer: the data is not passed through an intermediate copy.
  EXPECT_EQ(data.Buffer.Simple.Buffer, static_cast<void*>(buffer));
  EXPECT_EQ(data.Buffer.Simple.BufferCb, 8u);
#if PLATFORM_X86
  // With 4-byte pointers an entry takes 20 bytes, so the header with one entry is 32 and the
  // second makes it 52. The literal sizes catch a wrong structure layout, which the sizeof checks
  // above would follow.
  EXPECT_EQ(recorder_->input_.size(), 52u);
  EXPECT_EQ(sequence.List.Size, 32u);
#endif
}

TEST_F(RegisterRecordTest, WriteRecordIsTwoBytesWithTheBusTimeout) {
  UCHAR value = 0x40;
  run([&] { EXPECT_EQ(I2CSensorWriteRegister(recorder_target_, 0x0C, &value), STATUS_SUCCESS); });
  EXPECT_EQ(recorder_->input_, (std::vector<std::uint8_t>{0x0C, 0x40}));
  // In 100 ns ticks, 250 ms again: writes get the same limit as reads.
  EXPECT_EQ(recorder_->timeout_, 2500000);
}

// Arguments the operations refuse before anything is created or sent.
struct InvalidCase {
  const char* name;
  // True calls the read, false the write.
  bool read;
  // False passes a null target, and a false `buffer` likewise passes a null buffer.
  bool target;
  bool buffer;
};

class RegisterInvalidArgumentTest : public BusTest, public ::testing::WithParamInterface<InvalidCase> {};

TEST_P(RegisterInvalidArgumentTest, ReachesNoBusCreatesNoRequestAndPrintsNothing) {
  const InvalidCase& c = GetParam();
  UCHAR buffer[8] = {};
  NTSTATUS status = 0;
  // The fixture may have created requests already, so the test compares the count before and after
  // instead of expecting zero.
  std::uint64_t requests_before = platform().faults().calls(sim::Service::request_create);
  run([&] {
    WDFIOTARGET target = c.target ? target_ : nullptr;
    status = c.read ? I2CSensorReadRegister(target, 0x02, c.buffer ? buffer : nullptr, 8)
                    : I2CSensorWriteRegister(target, 0x0A, c.buffer ? buffer : nullptr);
  });
  EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(platform().faults().calls(sim::Service::request_create), requests_before);
  EXPECT_TRUE(bus_log_->entries().empty());
  EXPECT_EQ(debug_text(), "") << "only the silent exit trace reports it";
}

// No case covers a write that lacks just its buffer, because a null value is allowed there and
// writes 0x00.
INSTANTIATE_TEST_SUITE_P(Arguments, RegisterInvalidArgumentTest,
                         ::testing::Values(InvalidCase{"ReadWithoutTarget", true, false, true},
                                           InvalidCase{"ReadWithoutBuffer", true, true, false},
                                           InvalidCase{"ReadWithNeither", true, false, false},
                                           InvalidCase{"WriteWithoutTarget", false, false, true}),
                         [](const auto& info) { return info.param.name; });

// Failures on the way: each is returned unchanged with its message, and the request is deleted all the same.
struct FailureCase {
  const char* name;
  bool read;
  // Empty when the bus itself behaves, as in the cases where the request cannot be created.
  std::optional<FaultAction> bus_fault;
  bool request_create_fails;
  NTSTATUS status;
  const char* message;
  sim::Ticks elapsed;  // virtual time the call takes
};

class RegisterFailureTest : public BusTest, public ::testing::WithParamInterface<FailureCase> {};

// Faults are set up before run(), and the same checks serve both operations. The elapsed time
// separates the failures: a refused byte ends the call after the bits sent, a stall lasts until
// the time-out, and a failed creation takes no time.
TEST_P(RegisterFailureTest, ReturnsTheStatusUnchangedWithItsMessageAndDeletesTheRequest) {
  const FailureCase& c = GetParam();
  if (c.bus_fault) {
    FaultRule rule;
    rule.action = *c.bus_fault;
    // One second against the driver's 250 ms, so it is the time-out that ends the call.
    rule.hold = sim::seconds(1);  // a stall far past the time-out
    faults_->add_rule(rule);
  }
  if (c.request_create_fails) platform().faults().fail_always(sim::Service::request_create);
  UCHAR buffer[8] = {};
  UCHAR value = 0x01;
  NTSTATUS status = 0;
  sim::Ticks elapsed = 0;
  run([&] {
    sim::Ticks start = now();
    status = c.read ? I2CSensorReadRegister(target_, 0x02, buffer, 8) : I2CSensorWriteRegister(target_, 0x0B, &value);
    elapsed = now() - start;
  });
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(debug_text(), c.message);
  EXPECT_EQ(elapsed, c.elapsed);
  EXPECT_EQ(live_requests(), 0u);
  // Without a request nothing reaches the bus. Otherwise there is exactly one entry, which shows
  // that the failed transfer is logged and not tried again.
  EXPECT_EQ(bus_log_->entries().size(), c.request_create_fails ? 0u : 1u);
}

// Bus times at 400 kHz: 2.5 us a bit, SCL low 1.3 us, so a hold or set-up lasts the 1.2 us high phase; a START is
// 10 ns + 1.2 us, a STOP 1.3 + 1.2 us, a byte 9 bits, the whole rounded up to 100 ns. A refused register byte:
// START, address and register byte, STOP = 1.21 + 45 + 2.5 = 48.71 us. A refused write of two bytes: 1.21 + 67.5 +
// 2.5 = 71.21 us.
constexpr sim::Ticks kStart10ns = 1 + 120;  // in 10-ns units
constexpr sim::Ticks kStop10ns = 130 + 120;
// Rounds up to whole 100 ns ticks: 4871 units, the refused read, become 488 ticks, and 7121 units,
// the refused write, become 713.
constexpr sim::Ticks ticks_of_10ns(sim::Ticks units) {
  return (units + 9) / 10;
}

// The factor is the bits sent before the refusal: 18 for the address and register bytes, 27 when
// the value follows. The texts are compared exactly, including the case of the hex digits: reads
// print the status as 0xc0000186, writes as 0XC0000186.
INSTANTIATE_TEST_SUITE_P(
    Failures, RegisterFailureTest,
    ::testing::Values(FailureCase{"ReadNak", true, FaultAction::data_nak, false, STATUS_DEVICE_PROTOCOL_ERROR,
                                  "Error: I2C IOCTL_SPB_EXECUTE_SEQUENCE Failed. 0xc0000186\n",
                                  ticks_of_10ns(kStart10ns + 18 * 250 + kStop10ns)},
                      FailureCase{"ReadTimesOut", true, FaultAction::stall, false, STATUS_IO_TIMEOUT,
                                  "Error: I2C IOCTL_SPB_EXECUTE_SEQUENCE Failed. 0xc00000b5\n", sim::milliseconds(250)},
                      FailureCase{"ReadRequestCreateFails", true, std::nullopt, true, STATUS_INSUFFICIENT_RESOURCES,
                                  "Error: WdfRequestCreate failed. 0xc000009a\n", 0},
                      FailureCase{"WriteNak", false, FaultAction::data_nak, false, STATUS_DEVICE_PROTOCOL_ERROR,
                                  "I2CSensorWriteRegister Error! I2C Send Failed. 0XC0000186\n",
                                  ticks_of_10ns(kStart10ns + 27 * 250 + kStop10ns)},
                      FailureCase{"WriteTimesOut", false, FaultAction::stall, false, STATUS_IO_TIMEOUT,
                                  "I2CSensorWriteRegister Error! I2C Send Failed. 0XC00000B5\n",
                                  sim::milliseconds(250)},
                      FailureCase{"WriteRequestCreateFails", false, std::nullopt, true, STATUS_INSUFFICIENT_RESOURCES,
                                  "I2CSensorWriteRegister Error! WdfRequestCreate failed. 0XC000009A\n", 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(RegisterAccessTest, PlatformInjectedBusFailureIsReturnedUnchanged) {
  // Fails the first bus transfer by its number, which relies on the set-up having made none. The
  // status differs from those of the bus faults above, so it can be recognised when it comes back.
  platform().faults().fail_call(sim::Service::bus_transfer, 1, STATUS_DEVICE_NOT_READY);
  UCHAR buffer[8];
  NTSTATUS first = 0, second = 0;
  run([&] {
    // Two identical calls: the injected failure applies to the first alone, so a hidden retry
    // would turn `first` into a success.
    first = I2CSensorReadRegister(target_, 0x02, buffer, 8);
    second = I2CSensorReadRegister(target_, 0x02, buffer, 8);
  });
  EXPECT_EQ(first, STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(second, STATUS_SUCCESS) << "no retry inside the operation, and the next call goes through";
  EXPECT_EQ(live_requests(), 0u);
}

}  // namespace
