/*
 * Checks that decoding an SPB transfer list, or a plain read or write request, gives transfers
 * that point straight at the caller's buffers, and that bad input is refused without touching the
 * output. RegisterRead builds one valid two-entry list, and each malformed case spoils one thing
 * in it or shortens the length passed, so a failure points at a single rule. One test carries the
 * decoded transfers on through a Controller to a register device, where the bytes must arrive in
 * the driver's buffer and the entry's delay must show in the duration.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/spb.h"
#include "sim/i2c/controller.h"
#include "sim/i2c/register_device.h"
#include "sim/i2c/spb_decode.h"

namespace sim::i2c {
namespace {

using TwoEntries = SPB_TRANSFER_LIST_AND_ENTRIES<2>;

// A register read as a driver builds it on its stack: write the register address, then read eight bytes.
struct RegisterRead {
  std::uint8_t reg = 0x10;
  std::array<std::uint8_t, 8> data{};
  TwoEntries list{};

  // The list stores the addresses of reg and data in this same object. A copy would still point
  // into the original, so the tests keep the request as a local and pass it by reference.
  RegisterRead() {
    // Size covers the header with its one built-in entry, however many entries follow; the
    // size_of_the_whole_list case shows that the larger value is refused.
    list.List.Size = sizeof(SPB_TRANSFER_LIST);
    list.List.TransferCount = 2;
    SPB_TRANSFER_LIST_ENTRY& write = list.List.Transfers[0];
    write.Direction = SpbTransferDirectionToDevice;
    write.Buffer.Format = SpbTransferBufferFormatSimple;
    write.Buffer.Simple.Buffer = &reg;
    write.Buffer.Simple.BufferCb = 1;
    // The second entry lies in MoreEntries, directly behind Transfers[0], which is the last
    // element the header itself declares.
    SPB_TRANSFER_LIST_ENTRY& read = list.MoreEntries[0];
    read.Direction = SpbTransferDirectionFromDevice;
    read.DelayInUs = 15;
    read.Buffer.Format = SpbTransferBufferFormatSimple;
    read.Buffer.Simple.Buffer = data.data();
    read.Buffer.Simple.BufferCb = data.size();
  }
};

TEST(SpbDecode, ListSizesMatchTheTargetsLayout) {
  if (PLATFORM_X86) {
    EXPECT_EQ(sizeof(SPB_TRANSFER_LIST), 32u);
    EXPECT_EQ(sizeof(TwoEntries), 52u);
  }
  // Holds on every target: there is no padding between the header and the extra entry, so the
  // entries can be walked as one array. On x86 this is 52 = 32 + 20.
  EXPECT_EQ(sizeof(TwoEntries), sizeof(SPB_TRANSFER_LIST) + sizeof(SPB_TRANSFER_LIST_ENTRY));
}

TEST(SpbDecode, TwoEntryListBecomesTransfersOnTheCallersBuffers) {
  RegisterRead request;
  std::vector<Transfer> transfers;

  ASSERT_EQ(decode_spb_sequence(&request.list, sizeof(request.list), transfers), STATUS_SUCCESS);

  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[0].direction, Direction::write);
  // Comparing addresses rather than bytes proves that the data was not copied.
  EXPECT_EQ(transfers[0].data.data(), &request.reg);
  EXPECT_EQ(transfers[0].data.size(), 1u);
  EXPECT_EQ(transfers[0].delay_before, 0);
  EXPECT_EQ(transfers[1].direction, Direction::read);
  EXPECT_EQ(transfers[1].data.data(), request.data.data());
  EXPECT_EQ(transfers[1].data.size(), 8u);
  EXPECT_EQ(transfers[1].delay_before, microseconds(15));
}

TEST(SpbDecode, DecodedReadFillsTheDriversBuffer) {
  RegisterRead request;
  auto device = std::make_shared<RegisterDevice>();
  // Fills registers 0x10 to 0x17 with 0xC0 to 0xC7; 0x10 is the address that RegisterRead writes
  // by default.
  for (std::uint8_t index = 0; index < 8; ++index) device->registers()[0x10 + index] = 0xC0 + index;
  Controller controller("i2c0", 400'000);
  controller.attach(0x0C, device);
  std::vector<Transfer> transfers;
  ASSERT_EQ(decode_spb_sequence(&request.list, sizeof(request.list), transfers), STATUS_SUCCESS);

  const auto result = controller.execute(0x0C, transfers, 0, 0);

  EXPECT_EQ(result.status, STATUS_SUCCESS);
  // The second entry's delay of 15 microseconds comes on top of the 2,550 ticks expected for the
  // rest of the sequence.
  EXPECT_EQ(result.duration, 2'550 + microseconds(15));
  EXPECT_EQ(request.data, (std::array<std::uint8_t, 8>{0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7}));
}

struct MalformedCase {
  std::string name;
  std::function<void(RegisterRead&)> spoil;
  // Cases that spoil the list keep the full length, so the length is never a second reason for the
  // refusal.
  std::size_t length = sizeof(TwoEntries);
};

class SpbDecodeMalformed : public testing::TestWithParam<MalformedCase> {};

TEST_P(SpbDecodeMalformed, IsAnInvalidParameterAndLeavesTheOutputAlone) {
  RegisterRead request;
  GetParam().spoil(request);
  std::uint8_t sentinel = 0;
  // The output starts with one recognisable transfer. A decoder that cleared the vector first, or
  // appended good entries before meeting the bad one, would change it.
  std::vector<Transfer> transfers{{Direction::read, {&sentinel, 1}, 7}};

  EXPECT_EQ(decode_spb_sequence(&request.list, GetParam().length, transfers), STATUS_INVALID_PARAMETER);

  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].data.data(), &sentinel);
  EXPECT_EQ(transfers[0].delay_before, 7);
}

// Stands in where only the length is wrong; calling an empty std::function would throw instead.
void no_change(RegisterRead&) {}
// Spoiling the second entry leaves the first one valid, so these cases also catch output written
// before the whole list has been checked.
SPB_TRANSFER_LIST_ENTRY& second(RegisterRead& request) {
  return request.list.MoreEntries[0];
}

// The lengths sit one byte below what is needed, to test the exact limits. A count of 3 asks for
// one entry more than the buffer holds; with 0xFFFFFFFF the size of the entries no longer fits in
// 32 bits, and the list must still be refused.
INSTANTIATE_TEST_SUITE_P(
    Lists, SpbDecodeMalformed,
    testing::Values(
        MalformedCase{"size_of_the_whole_list", [](auto& r) { r.list.List.Size = sizeof(TwoEntries); }},
        MalformedCase{"size_zero", [](auto& r) { r.list.List.Size = 0; }},
        MalformedCase{"reserved_set", [](auto& r) { r.list.List.Reserved = 1; }},
        MalformedCase{"count_zero", [](auto& r) { r.list.List.TransferCount = 0; }},
        MalformedCase{"count_larger_than_the_buffer", [](auto& r) { r.list.List.TransferCount = 3; }},
        MalformedCase{"count_that_overflows", [](auto& r) { r.list.List.TransferCount = 0xFFFFFFFF; }},
        MalformedCase{"length_shorter_than_the_header", no_change, sizeof(SPB_TRANSFER_LIST) - 1},
        MalformedCase{"length_cutting_the_second_entry", no_change, sizeof(TwoEntries) - 1},
        MalformedCase{"direction_none", [](auto& r) { second(r).Direction = SpbTransferDirectionNone; }},
        MalformedCase{"direction_unknown",
                      [](auto& r) { second(r).Direction = static_cast<SPB_TRANSFER_DIRECTION>(3); }},
        MalformedCase{"format_invalid", [](auto& r) { second(r).Buffer.Format = SpbTransferBufferFormatInvalid; }},
        MalformedCase{"format_list", [](auto& r) { second(r).Buffer.Format = SpbTransferBufferFormatList; }},
        MalformedCase{"format_simple_non_paged",
                      [](auto& r) { second(r).Buffer.Format = SpbTransferBufferFormatSimpleNonPaged; }},
        MalformedCase{"format_mdl", [](auto& r) { second(r).Buffer.Format = SpbTransferBufferFormatMdl; }},
        MalformedCase{"null_buffer", [](auto& r) { second(r).Buffer.Simple.Buffer = nullptr; }},
        MalformedCase{"zero_length_first_entry", [](auto& r) { r.list.List.Transfers[0].Buffer.Simple.BufferCb = 0; }}),
    [](const auto& info) { return info.param.name; });

TEST(SpbDecode, NullListIsAnInvalidParameter) {
  std::vector<Transfer> transfers;
  // The length is that of a valid list, so the null pointer is the only thing wrong.
  EXPECT_EQ(decode_spb_sequence(nullptr, sizeof(TwoEntries), transfers), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(transfers.empty());
}

TEST(SpbDecode, OneEntryListNeedsOnlyTheHeader) {
  RegisterRead request;
  request.list.List.TransferCount = 1;
  std::vector<Transfer> transfers;

  // The header already contains the first entry, so a count of 1 fits in its size. The second
  // entry is still in memory but must not be decoded.
  EXPECT_EQ(decode_spb_sequence(&request.list, sizeof(SPB_TRANSFER_LIST), transfers), STATUS_SUCCESS);
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].direction, Direction::write);
}

struct PlainCase {
  std::string name;
  bool null_buffer;
  std::size_t length;
  NTSTATUS status;
};

class PlainRequest : public testing::TestWithParam<PlainCase> {};

TEST_P(PlainRequest, IsOneTransferOnTheCallersBuffer) {
  std::array<std::uint8_t, 4> buffer{0x31, 0x08, 0, 0};
  // The null case keeps a length of 2 and the zero-length case keeps a real buffer, so each has
  // one fault only.
  void* pointer = GetParam().null_buffer ? nullptr : buffer.data();
  std::vector<Transfer> writes, reads;

  EXPECT_EQ(decode_write(pointer, GetParam().length, writes), GetParam().status);
  EXPECT_EQ(decode_read(pointer, GetParam().length, reads), GetParam().status);

  if (GetParam().status != STATUS_SUCCESS) {
    EXPECT_TRUE(writes.empty());
    EXPECT_TRUE(reads.empty());
    // A refused request leaves nothing to index, so the case ends here.
    return;
  }
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].direction, Direction::write);
  EXPECT_EQ(writes[0].data.data(), buffer.data());
  // Two of the array's four bytes: the size comes from the request.
  EXPECT_EQ(writes[0].data.size(), GetParam().length);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].direction, Direction::read);
  EXPECT_EQ(reads[0].data.data(), buffer.data());
}

INSTANTIATE_TEST_SUITE_P(Buffers, PlainRequest,
                         testing::Values(PlainCase{"two_bytes", false, 2, STATUS_SUCCESS},
                                         PlainCase{"null_buffer", true, 2, STATUS_INVALID_PARAMETER},
                                         PlainCase{"zero_length", false, 0, STATUS_INVALID_PARAMETER}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace sim::i2c
