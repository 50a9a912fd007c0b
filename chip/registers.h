// The VY3310's registers, bits, modes and data block as the driver uses them. Every register is one byte at an
// 8-bit address, as sent on the bus. The chip model keeps its own map, so the two meet only on the wire.
#pragma once

#include "platform/ntdef.h"

constexpr UCHAR VY3310_REG_WIA = 0x00;      // identity; the VY3310 reads VY3310_WIA_VALUE
constexpr UCHAR VY3310_REG_STATUS1 = 0x02;  // first byte of the data block
constexpr UCHAR VY3310_REG_HXL = 0x03;
constexpr UCHAR VY3310_REG_HXH = 0x04;
constexpr UCHAR VY3310_REG_HYL = 0x05;
constexpr UCHAR VY3310_REG_HYH = 0x06;
constexpr UCHAR VY3310_REG_HZL = 0x07;
constexpr UCHAR VY3310_REG_HZH = 0x08;
constexpr UCHAR VY3310_REG_STATUS2 = 0x09;  // last byte of the data block; reading it ends the reading
constexpr UCHAR VY3310_REG_CNTL1 = 0x0A;
constexpr UCHAR VY3310_REG_CNTL2 = 0x0B;
constexpr UCHAR VY3310_REG_ASTC = 0x0C;
constexpr UCHAR VY3310_REG_ASAX = 0x10;  // fuse memory: sensitivity adjustment, readable in fuse-access mode
constexpr UCHAR VY3310_REG_ASAY = 0x11;
constexpr UCHAR VY3310_REG_ASAZ = 0x12;

constexpr UCHAR VY3310_WIA_VALUE = 0x48;

constexpr UCHAR VY3310_STATUS1_DRDY = 0x01;          // bit 0: a new reading is ready
constexpr UCHAR VY3310_STATUS2_OVERFLOW = 0x08;      // bit 3: the field exceeded the range
constexpr UCHAR VY3310_STATUS2_RESOLUTION16 = 0x10;  // bit 4: this reading has 16-bit resolution

constexpr UCHAR VY3310_CNTL1_MODE_MASK = 0x0F;   // bits 0-3: operating mode
constexpr UCHAR VY3310_CNTL1_OUTPUT16 = 0x10;    // bit 4: 16-bit output
constexpr UCHAR VY3310_CNTL1_UPPER_MASK = 0xF0;  // bits 4-7, kept as read across a mode change
constexpr UCHAR VY3310_CNTL1_KEPT_MASK = 0xE0;   // bits 5-7: not used by the driver, never set by it

// Modes, the value of CNTL1 bits 0-3. The chip passes through power-down between any two other modes.
constexpr UCHAR VY3310_CNTL1_POWER_DOWN = 0x00;
constexpr UCHAR VY3310_CNTL1_MEASURE = 0x06;
constexpr UCHAR VY3310_CNTL1_SELF_TEST = 0x08;
constexpr UCHAR VY3310_CNTL1_FUSE_ACCESS = 0x0F;

constexpr UCHAR VY3310_CNTL2_SOFT_RESET = 0x01;  // written 1 to reset; reads 1 until the reset completes

constexpr UCHAR VY3310_ASTC_SELF_FIELD = 0x40;  // bit 6: the chip applies its own test field

// The data block: eight bytes from STATUS1 on, always read in one transfer.
constexpr ULONG VY3310_DATA_BLOCK_LENGTH = 8;
constexpr ULONG VY3310_BLOCK_STATUS1 = 0;
constexpr ULONG VY3310_BLOCK_X = 1;  // each axis: signed 16-bit, low byte first
constexpr ULONG VY3310_BLOCK_Y = 3;
constexpr ULONG VY3310_BLOCK_Z = 5;
constexpr ULONG VY3310_BLOCK_STATUS2 = 7;

constexpr ULONG VY3310_ADJUSTMENT_LENGTH = 3;  // ASAX, ASAY, ASAZ in one transfer

// The data block and the fuse bytes are read in one transfer each, so their registers lie at successive
// addresses; the block offsets and lengths above follow from the addresses.
static_assert(VY3310_REG_HXL == VY3310_REG_STATUS1 + VY3310_BLOCK_X && VY3310_REG_HXH == VY3310_REG_HXL + 1);
static_assert(VY3310_REG_HYL == VY3310_REG_STATUS1 + VY3310_BLOCK_Y && VY3310_REG_HYH == VY3310_REG_HYL + 1);
static_assert(VY3310_REG_HZL == VY3310_REG_STATUS1 + VY3310_BLOCK_Z && VY3310_REG_HZH == VY3310_REG_HZL + 1);
static_assert(VY3310_REG_STATUS2 == VY3310_REG_STATUS1 + VY3310_BLOCK_STATUS2);
static_assert(VY3310_DATA_BLOCK_LENGTH == VY3310_REG_STATUS2 - VY3310_REG_STATUS1 + 1);
static_assert(VY3310_REG_ASAY == VY3310_REG_ASAX + 1 && VY3310_REG_ASAZ == VY3310_REG_ASAY + 1);
static_assert(VY3310_ADJUSTMENT_LENGTH == VY3310_REG_ASAZ - VY3310_REG_ASAX + 1);
// CNTL1: the mode and the upper bits split the byte; the kept bits are the upper ones without OUTPUT16.
static_assert((VY3310_CNTL1_MODE_MASK ^ VY3310_CNTL1_UPPER_MASK) == 0xFF);
static_assert(VY3310_CNTL1_KEPT_MASK == (VY3310_CNTL1_UPPER_MASK & ~VY3310_CNTL1_OUTPUT16));
