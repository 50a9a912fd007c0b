// Decimal text of a single-precision value, character for character what the C library's printf gives for "%f"
// with the value passed as a double: the kernel's debug print formats no floating point, so the driver's traces of
// floats carry this text through "%s".
#pragma once

#include "platform/ntdef.h"

// Room for the longest text: a sign, the 39 integer digits of the largest float, the point, six decimals and the
// terminating zero.
constexpr ULONG kFixedTextLength = 48;

// Writes Value as "%f" prints it: "-" when the sign bit is set (also for -0.0 and for values that round to zero),
// the integer part without leading zeros, "." and six decimals rounded to nearest, ties to even, from the value's
// exact binary fraction; "inf" and "nan" as the C library spells them. Integer arithmetic only: the value is read
// through its bit pattern and no floating-point register is touched, so no saved floating-point state is needed.
VOID FormatFixedText(const FLOAT* Value, CHAR Text[kFixedTextLength]);
