/*
 * Checks raw SPB request buffers and describes them as Transfer values. A list has its header and
 * total length checked before an entry is read, then its entries are decoded in two passes, the
 * first to reject and the second to fill. Plain reads and writes share a single-transfer path.
 */
#include "sim/i2c/spb_decode.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/spb.h"

namespace sim::i2c {

namespace {

// The list is read with memcpy: a controller cannot rely on the caller's alignment.
template <typename T>
T read_at(const void* buffer, std::size_t offset) {
  // T must be trivially copyable, and the caller must have checked that offset + sizeof(T) lies
  // within the buffer, as nothing is checked here.
  T value;
  std::memcpy(&value, static_cast<const std::uint8_t*>(buffer) + offset, sizeof(T));
  return value;
}

// Returns nullopt rather than a status, so the caller turns a bad direction, format or buffer into
// the same error.
std::optional<Transfer> decode_entry(const SPB_TRANSFER_LIST_ENTRY& entry) {
  Direction direction;
  switch (entry.Direction) {
    case SpbTransferDirectionFromDevice:
      direction = Direction::read;
      break;
    case SpbTransferDirectionToDevice:
      direction = Direction::write;
      break;
    default:
      return std::nullopt;
  }
  if (entry.Buffer.Format != SpbTransferBufferFormatSimple) return std::nullopt;
  if (entry.Buffer.Simple.Buffer == nullptr || entry.Buffer.Simple.BufferCb == 0) return std::nullopt;
  return Transfer{
      direction,
      std::span<std::uint8_t>(static_cast<std::uint8_t*>(entry.Buffer.Simple.Buffer), entry.Buffer.Simple.BufferCb),
      static_cast<Ticks>(entry.DelayInUs) * kTicksPerMicrosecond};
}

NTSTATUS decode_single(Direction direction, const void* buffer, std::size_t length, std::vector<Transfer>& out) {
  if (buffer == nullptr || length == 0) return STATUS_INVALID_PARAMETER;
  // A write transfer's data is only read; the span is mutable because reads share the type.
  auto* bytes = static_cast<std::uint8_t*>(const_cast<void*>(buffer));
  // Replaces whatever `out` held; a rejected request returns earlier and leaves it alone.
  out.assign(1, Transfer{direction, std::span<std::uint8_t>(bytes, length), 0});
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS decode_spb_sequence(const void* buffer, std::size_t length, std::vector<Transfer>& out) {
  if (buffer == nullptr || length < sizeof(SPB_TRANSFER_LIST)) return STATUS_INVALID_PARAMETER;
  const ULONG size = read_at<ULONG>(buffer, offsetof(SPB_TRANSFER_LIST, Size));
  const ULONG reserved = read_at<ULONG>(buffer, offsetof(SPB_TRANSFER_LIST, Reserved));
  const ULONG count = read_at<ULONG>(buffer, offsetof(SPB_TRANSFER_LIST, TransferCount));
  // Rejecting a zero count here also keeps count - 1 below from wrapping.
  if (size != sizeof(SPB_TRANSFER_LIST) || reserved != 0 || count == 0) return STATUS_INVALID_PARAMETER;
  // Size already includes the first entry, so three transfers need Size plus two entries. The
  // 64-bit arithmetic keeps a huge count from wrapping to a small total that would pass the check.
  const std::uint64_t needed =
      std::uint64_t{size} + (std::uint64_t{count} - 1) * std::uint64_t{sizeof(SPB_TRANSFER_LIST_ENTRY)};
  // A longer buffer is accepted; the surplus is not read.
  if (needed > length) return STATUS_INVALID_PARAMETER;

  auto entry = [&](std::size_t index) {
    const std::size_t offset = offsetof(SPB_TRANSFER_LIST, Transfers) + index * sizeof(SPB_TRANSFER_LIST_ENTRY);
    return decode_entry(read_at<SPB_TRANSFER_LIST_ENTRY>(buffer, offset));
  };
  // Every entry is checked before `out` is touched; then `out` is filled in place, its capacity reused.
  for (std::size_t index = 0; index < count; ++index) {
    if (!entry(index)) return STATUS_INVALID_PARAMETER;
  }
  out.clear();
  for (std::size_t index = 0; index < count; ++index) out.push_back(*entry(index));
  return STATUS_SUCCESS;
}

NTSTATUS decode_write(const void* buffer, std::size_t length, std::vector<Transfer>& out) {
  return decode_single(Direction::write, buffer, length, out);
}

NTSTATUS decode_read(void* buffer, std::size_t length, std::vector<Transfer>& out) {
  return decode_single(Direction::read, buffer, length, out);
}

}  // namespace sim::i2c
