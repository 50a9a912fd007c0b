/* The compiler's own variable-argument support, for the Windows ABI compile check (scripts/windows_abi_check.sh):
   the only C headers on that compile's include path are these three, written over the compiler's built-ins, so no
   library's header (C library, C++ library, Linux, Windows SDK) can reach the driver there. */
#pragma once

typedef __builtin_va_list va_list;
#define va_start(ap, last) __builtin_va_start(ap, last)
#define va_end(ap) __builtin_va_end(ap)
#define va_arg(ap, type) __builtin_va_arg(ap, type)
#define va_copy(dest, src) __builtin_va_copy(dest, src)
