// Reading the mounting rotation as the board's firmware writes it: each row of the matrix is one short text of
// up to three decimal numbers separated by single spaces, e.g. "0 -1 0" or "0.5 0.866 0".
#pragma once

#include "platform/ntdef.h"

// The longest row text the driver reads, in characters.
constexpr USHORT kRotationEntryMaxLength = 20;

// Reads a decimal number: an optional sign and integer digits (leading white space skipped, as the kernel's
// integer conversion does), then, after the text's first '.', up to three fraction digits; later digits are
// ignored. A minus sign applies to the fraction as well. Texts longer than 20 characters are refused by the
// conversion to Unicode, leaving Value 0.0. STATUS_INVALID_PARAMETER for no text, an empty text or no Value
// (Value is then untouched).
NTSTATUS StringToFloat(PCSTR Text, FLOAT* Value);

// Reads one row of the rotation matrix: up to three numbers, each ended by a single space or the end of the
// text. Every token, empty ones included, takes the next of the three values; a token that cannot be read leaves
// 0.0, and values the text does not reach are 0.0. Tokens after the third are skipped. STATUS_INVALID_PARAMETER
// (Row untouched) for no entry, no row, or an entry longer than 20 characters.
NTSTATUS ParseRotationMatrixEntry(PCANSI_STRING Entry, FLOAT Row[3]);
