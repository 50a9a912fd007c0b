// Turns what a driver hands an SPB controller into transfers for the simulated bus, checking it the way a
// controller would. The transfers point straight into the caller's buffers: reads fill them directly, so the
// buffers must outlive the transfers.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/ntdef.h"
#include "sim/i2c/transfer.h"

namespace sim::i2c {

// An SPB_TRANSFER_LIST of `length` bytes (IOCTL_SPB_EXECUTE_SEQUENCE). STATUS_INVALID_PARAMETER, with `out`
// untouched, unless: length >= sizeof(SPB_TRANSFER_LIST); Size == sizeof(SPB_TRANSFER_LIST); Reserved == 0;
// TransferCount >= 1 and length >= Size + (TransferCount - 1) * sizeof(SPB_TRANSFER_LIST_ENTRY); and every entry
// has Direction FromDevice or ToDevice, Buffer.Format Simple, a non-null Simple.Buffer and BufferCb > 0.
// DelayInUs becomes delay_before. On success `out` holds exactly the list's transfers.
NTSTATUS decode_spb_sequence(const void* buffer, std::size_t length, std::vector<Transfer>& out);

// A plain write or read request: one transfer. A null buffer or a zero length: STATUS_INVALID_PARAMETER.
NTSTATUS decode_write(const void* buffer, std::size_t length, std::vector<Transfer>& out);
NTSTATUS decode_read(void* buffer, std::size_t length, std::vector<Transfer>& out);

}  // namespace sim::i2c
