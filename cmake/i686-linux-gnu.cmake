# Toolchain file for the 32-bit x86 reference build.
#
# Uses the host GCC in multilib mode (-m32; needs Debian's g++-multilib).
# CMAKE_SYSTEM_NAME is deliberately not set: the 32-bit binaries run natively
# on the x86-64 host, so this is not treated as a cross build and tests
# (including gtest_discover_tests) run directly.
#
# The *_INIT variables seed CMAKE_<LANG>_FLAGS / CMAKE_*_LINKER_FLAGS before
# compiler detection, so every target, try_compile check and GoogleTest
# itself is compiled and linked for 32-bit.

# Floating point in SSE registers, as the reference target's compilers do: single- and double-precision results
# are rounded where the code says, never held in the x87's 80-bit registers.
set(CMAKE_C_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_ASM_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# Look for 32-bit libraries in Debian's multiarch directory.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
