// Compiled only by scripts/windows_abi_check.sh, for 32-bit Windows (i686-w64-mingw32): the base types have the
// sizes the 32-bit x86 build relies on, so platform/layouts.cpp, compiled beside this file, checks the records'
// byte layouts there too.
#include "platform/ntdef.h"

static_assert(PLATFORM_X86 == 1, "the record layout checks of platform/layouts.cpp must be active");
static_assert(sizeof(void*) == 4);
static_assert(sizeof(UCHAR) == 1 && sizeof(CHAR) == 1 && sizeof(BOOLEAN) == 1);
static_assert(sizeof(USHORT) == 2 && sizeof(SHORT) == 2);
static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4 && sizeof(NTSTATUS) == 4);
static_assert(sizeof(LONGLONG) == 8 && sizeof(ULONGLONG) == 8);
static_assert(sizeof(FLOAT) == 4);
static_assert(sizeof(WCHAR) == 2);
static_assert(sizeof(SIZE_T) == 4 && sizeof(ULONG_PTR) == 4 && sizeof(HANDLE) == 4);
static_assert(sizeof(LARGE_INTEGER) == 8);
static_assert(sizeof(UNICODE_STRING) == 8 && sizeof(ANSI_STRING) == 8);
