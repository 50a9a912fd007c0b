// The VY3310's register file as the chip holds it: the addresses it answers on the bus, and the bits and values
// it stores in them. The chip model is built on these numbers alone, and tests write the bytes they expect on the
// wire with them, so a number the driver gets wrong shows up as a disagreement on the bus.
//
//   0x00        WIA      read-only, the identity
//   0x02..0x09  data     read-only: STATUS1, X, Y, Z (each low byte first), STATUS2
//   0x0A        CNTL1    read-write: the mode and the output width
//   0x0B        CNTL2    soft reset
//   0x0C        ASTC     read-write: the self-test field
//   0x10..0x12  fuse     read-only: ASAX, ASAY, ASAZ, readable in fuse-access mode
//   elsewhere            nothing: reads 0, writes are not taken
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim::chip::vy3310 {

// Addresses.
inline constexpr std::uint8_t kWia = 0x00;
inline constexpr std::uint8_t kStatus1 = 0x02;
inline constexpr std::uint8_t kHxl = 0x03;
inline constexpr std::uint8_t kHxh = 0x04;
inline constexpr std::uint8_t kHyl = 0x05;
inline constexpr std::uint8_t kHyh = 0x06;
inline constexpr std::uint8_t kHzl = 0x07;
inline constexpr std::uint8_t kHzh = 0x08;
inline constexpr std::uint8_t kStatus2 = 0x09;
inline constexpr std::uint8_t kCntl1 = 0x0A;
inline constexpr std::uint8_t kCntl2 = 0x0B;
inline constexpr std::uint8_t kAstc = 0x0C;
inline constexpr std::uint8_t kAsax = 0x10;
inline constexpr std::uint8_t kAsay = 0x11;
inline constexpr std::uint8_t kAsaz = 0x12;

// The data block: STATUS1 to STATUS2, the measurement the chip last stored.
inline constexpr std::uint8_t kDataFirst = kStatus1;
inline constexpr std::uint8_t kDataLast = kStatus2;
inline constexpr std::size_t kDataLength = kDataLast - kDataFirst + 1;

// Where a data register's byte lies in a read of the whole block.
constexpr std::size_t block_offset(std::uint8_t reg) {
  return reg - kDataFirst;
}

// The fuse bytes: ASAX to ASAZ.
inline constexpr std::uint8_t kFuseFirst = kAsax;
inline constexpr std::uint8_t kFuseLast = kAsaz;
inline constexpr std::size_t kFuseLength = kFuseLast - kFuseFirst + 1;

// WIA: what a VY3310 answers.
inline constexpr std::uint8_t kIdentity = 0x48;

// STATUS1 bit 0: a measurement is stored and STATUS2 has not been read since.
inline constexpr std::uint8_t kDrdy = 0x01;

// STATUS2: bit 3, the stored measurement overflowed; bit 4, it was taken at 16 bits.
inline constexpr std::uint8_t kOverflow = 0x08;
inline constexpr std::uint8_t kResolution16 = 0x10;

// CNTL1: bits 0-3 the mode, bit 4 16-bit output; bits 5-7 are stored as written and do nothing.
inline constexpr std::uint8_t kModeMask = 0x0F;
inline constexpr std::uint8_t kOutput16 = 0x10;
inline constexpr std::uint8_t kUpperMask = 0xF0;  // bits 4-7: everything but the mode

// The modes the chip has. Any other value of CNTL1 bits 0-3 is refused.
inline constexpr std::uint8_t kPowerDown = 0x00;
inline constexpr std::uint8_t kMeasure = 0x06;
inline constexpr std::uint8_t kSelfTest = 0x08;
inline constexpr std::uint8_t kFuseAccess = 0x0F;

// CNTL2 bit 0: written 1, starts a soft reset; reads 1 until the reset completes.
inline constexpr std::uint8_t kSoftReset = 0x01;

// ASTC bit 6: the chip applies its own field to the sensor, which a self-test measures.
inline constexpr std::uint8_t kSelfField = 0x40;

}  // namespace sim::chip::vy3310
