#include "orientation/fixed_text.h"

namespace {

constexpr ULONG kLimbBase = 1000000000;  // nine decimal digits a limb
// 2^128 has 39 decimal digits: five limbs hold the integer part of every finite float.
constexpr ULONG kIntegerLimbs = 5;
constexpr ULONG kDecimals = 6;
constexpr ULONGLONG kDecimalScale = 1000000;  // 10^kDecimals

constexpr ULONG kMantissaBits = 23;
constexpr ULONG kExponentMask = 0xFF;
constexpr LONG kExponentBias = 150;  // the exponent of the mantissa's lowest bit is the biased exponent minus this

// The integer part, least significant limb first.
struct DECIMAL_INTEGER {
  ULONG Limbs[kIntegerLimbs];
};

VOID DoubleInteger(DECIMAL_INTEGER* Integer) {
  ULONG Carry = 0;
  for (ULONG Index = 0; Index < kIntegerLimbs; ++Index) {
    const ULONG Doubled = Integer->Limbs[Index] * 2 + Carry;  // below 2 * 10^9 + 1: no overflow
    Carry = Doubled >= kLimbBase ? 1 : 0;
    Integer->Limbs[Index] = Doubled - Carry * kLimbBase;
  }
}

VOID IncrementInteger(DECIMAL_INTEGER* Integer) {
  for (ULONG Index = 0; Index < kIntegerLimbs; ++Index) {
    if (++Integer->Limbs[Index] < kLimbBase) {
      return;
    }
    Integer->Limbs[Index] = 0;
  }
}

// Writes Digits digits of Value, zero-padded on the left; returns the position after them.
ULONG PutDigits(CHAR* Text, ULONG Position, ULONG Value, ULONG Digits) {
  for (ULONG Index = Digits; Index > 0; --Index) {
    Text[Position + Index - 1] = static_cast<CHAR>('0' + Value % 10);
    Value /= 10;
  }
  return Position + Digits;
}

ULONG PutText(CHAR* Text, ULONG Position, PCSTR Word) {
  while (*Word != 0) {
    Text[Position++] = *Word++;
  }
  return Position;
}

ULONG PutInteger(CHAR* Text, ULONG Position, const DECIMAL_INTEGER* Integer) {
  ULONG Top = kIntegerLimbs - 1;
  while (Top > 0 && Integer->Limbs[Top] == 0) {
    --Top;
  }
  ULONG Digits = 1;
  for (ULONG Rest = Integer->Limbs[Top] / 10; Rest != 0; Rest /= 10) {
    ++Digits;
  }
  Position = PutDigits(Text, Position, Integer->Limbs[Top], Digits);
  for (ULONG Index = Top; Index > 0; --Index) {
    Position = PutDigits(Text, Position, Integer->Limbs[Index - 1], 9);
  }
  return Position;
}

}  // namespace

VOID FormatFixedText(const FLOAT* Value, CHAR Text[kFixedTextLength]) {
  const UCHAR* Bytes = reinterpret_cast<const UCHAR*>(Value);
  const ULONG Bits = static_cast<ULONG>(Bytes[0]) | static_cast<ULONG>(Bytes[1]) << 8 |
                     static_cast<ULONG>(Bytes[2]) << 16 | static_cast<ULONG>(Bytes[3]) << 24;
  const ULONG Fraction = Bits & ((1u << kMantissaBits) - 1);
  const ULONG Exponent = (Bits >> kMantissaBits) & kExponentMask;

  ULONG Position = 0;
  if ((Bits >> 31) != 0) {
    Text[Position++] = '-';
  }
  if (Exponent == kExponentMask) {
    Position = PutText(Text, Position, Fraction == 0 ? "inf" : "nan");
    Text[Position] = 0;
    return;
  }

  // Value = Mantissa * 2^Shift, exactly.
  const ULONG Mantissa = Exponent == 0 ? Fraction : Fraction | (1u << kMantissaBits);
  const LONG Shift = (Exponent == 0 ? 1 : static_cast<LONG>(Exponent)) - kExponentBias;

  DECIMAL_INTEGER Integer = {{0, 0, 0, 0, 0}};
  ULONGLONG Decimals = 0;
  if (Shift >= 0) {
    Integer.Limbs[0] = Mantissa;  // below 2^24, one limb
    for (LONG Step = 0; Step < Shift; ++Step) {
      DoubleInteger(&Integer);
    }
  } else {
    // The fraction is Numerator / 2^Bits with Numerator below 2^24, so Numerator * 10^6 stays below 2^44.
    const ULONG FractionBits = static_cast<ULONG>(-Shift);
    ULONGLONG Numerator = Mantissa;
    if (FractionBits < 32) {
      Integer.Limbs[0] = Mantissa >> FractionBits;  // below 2^24, one limb
      Numerator = Mantissa & ((1u << FractionBits) - 1);
    }
    const ULONGLONG Scaled = Numerator * kDecimalScale;
    if (FractionBits < 45) {
      Decimals = Scaled >> FractionBits;
      const ULONGLONG Remainder = Scaled - (Decimals << FractionBits);
      const ULONGLONG Half = 1ull << (FractionBits - 1);
      if (Remainder > Half || (Remainder == Half && (Decimals & 1) != 0)) {
        ++Decimals;
      }
    }
    // Otherwise the fraction is below half a millionth: every decimal is zero.
    if (Decimals == kDecimalScale) {
      Decimals = 0;
      IncrementInteger(&Integer);
    }
  }

  Position = PutInteger(Text, Position, &Integer);
  Text[Position++] = '.';
  Position = PutDigits(Text, Position, static_cast<ULONG>(Decimals), kDecimals);
  Text[Position] = 0;
}
