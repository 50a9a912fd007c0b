// Register reads and writes over the chip's I2C connection. Pure transport: no knowledge of what the
// registers mean. Each call blocks until its transfer completes or the bus time-out passes.
#pragma once

#include "platform/wdf.h"

// Bound on every register access.
constexpr LONGLONG kI2cTransferTimeout = -2500000;  // 250 ms, relative, 100-ns units

// Reads Length consecutive registers from Register on into Buffer, as one sequence: the register address
// written, then Length bytes read. After a failure the buffer's content is not to be used.
NTSTATUS I2CSensorReadRegister(WDFIOTARGET Target, UCHAR Register, PUCHAR Buffer, ULONG Length);

// Writes the byte at Value (0x00 when Value is none) to Register, as one two-byte write.
NTSTATUS I2CSensorWriteRegister(WDFIOTARGET Target, UCHAR Register, const UCHAR* Value);
