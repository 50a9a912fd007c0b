// The bounded wide-string formatting of the native image, which carries the kit's safe-string helpers itself
// (platform/native_strings.cpp defines RtlStringCchPrintfW and RtlUnicodeStringPrintf over these for Windows;
// the simulated platform defines them over these too, sim/kernel/strings.cpp).
#pragma once

#include "platform/ntdef.h"

// As RtlStringCchPrintfW and RtlUnicodeStringPrintf (platform/kernel.h), over an argument list.
NTSTATUS NativeStringCchVPrintfW(PWSTR Destination, SIZE_T DestinationCharacters, PCWSTR Format, va_list Arguments);
NTSTATUS NativeUnicodeStringVPrintf(PUNICODE_STRING Destination, PCWSTR Format, va_list Arguments);
