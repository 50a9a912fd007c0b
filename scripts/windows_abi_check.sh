#!/usr/bin/env bash
# Compiles the driver's own sources for 32-bit Windows with mingw-w64 (i686-w64-mingw32-g++), objects only, to
# prove that nothing of Linux or of any library reached the driver: no C or C++ library headers (-nostdinc,
# -nostdinc++), freestanding, no exceptions, no RTTI, warnings as errors. The include path holds the repository
# root (for "platform/..." and the driver's own headers) and scripts/windows_abi/, whose stdarg.h, stddef.h and
# stdint.h are written over the compiler's built-ins. platform/layouts.cpp is compiled too, so the records' 32-bit
# byte layouts are checked under the Windows ABI, and scripts/windows_abi/abi_sizes.cpp checks the base types.
# scripts/windows_abi/wrong_convention.cpp then shows, case by case, that a routine handed to the platform must
# have the kernel's calling convention: with it each case compiles, with the default convention each fails.
#
# What is compiled: everything of the driver image (driver/ bus/ chip/ orientation/, the calibration hooks of
# calibration/) and the platform/ sources, the image's loader stub (platform/image_entry.cpp, whose entry is
# _DriverEntry@8 here) and the safe-string helpers the native image carries (platform/native_strings.cpp)
# included: scripts/windows_abi/native_image.sh links these objects into vy3310.sys.
#
# Usage: scripts/windows_abi_check.sh [OUTPUT_DIR]   (default build/windows_abi)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

CXX=i686-w64-mingw32-g++
OUT="${1:-build/windows_abi}"
EXCLUDED=()
# The only headers the driver may take from outside the repository: the three of scripts/windows_abi/, and only
# in platform/.
ALLOWED_SYSTEM_HEADERS=(stdarg.h stddef.h stdint.h)
DRIVER_DIRS=(driver bus chip orientation calibration platform)

fail() {
  echo "windows_abi_check: FAIL: $*" >&2
  exit 1
}

if ! command -v "${CXX}" >/dev/null 2>&1; then
  fail "${CXX} not found; scripts/setup.sh installs it (Debian package g++-mingw-w64-i686)"
fi

# Every #include of the driver's files: <...> only the allowed three, only in platform/; "..." only the driver's
# own folders. A compile error would catch most of these too, but this names each offending line.
bad=()
while IFS= read -r line; do
  file="${line%%:*}"
  rest="${line#*:}"
  lineno="${rest%%:*}"
  text="${rest#*:}"
  if [[ "${text}" =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<([^>]+)\> ]]; then
    header="${BASH_REMATCH[1]}"
    allowed=0
    if [[ "${file}" == platform/* ]]; then
      for ok in "${ALLOWED_SYSTEM_HEADERS[@]}"; do [[ "${header}" == "${ok}" ]] && allowed=1; done
    fi
    [[ ${allowed} -eq 1 ]] || bad+=("${file}:${lineno}: system or library header <${header}>")
  elif [[ "${text}" =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
    header="${BASH_REMATCH[1]}"
    dir="${header%%/*}"
    allowed=0
    for ok in "${DRIVER_DIRS[@]}"; do [[ "${dir}" == "${ok}" && "${header}" == */* ]] && allowed=1; done
    [[ ${allowed} -eq 1 ]] || bad+=("${file}:${lineno}: \"${header}\" is not one of the driver's own headers")
  fi
done < <(for dir in "${DRIVER_DIRS[@]}"; do grep -nE '^[[:space:]]*#[[:space:]]*include' /dev/null "${dir}"/*.h "${dir}"/*.cpp; done)
if [[ ${#bad[@]} -gt 0 ]]; then
  printf '  %s\n' "${bad[@]}" >&2
  fail "${#bad[@]} include(s) from outside the driver and platform/ (the driver includes only platform/ and its own headers)"
fi

sources=()
for dir in "${DRIVER_DIRS[@]}"; do
  for f in "${dir}"/*.cpp; do
    skip=0
    for x in "${EXCLUDED[@]+"${EXCLUDED[@]}"}"; do [[ "${f}" == "${x}" ]] && skip=1; done
    [[ ${skip} -eq 1 ]] || sources+=("${f}")
  done
done
sources+=(scripts/windows_abi/abi_sizes.cpp)

# As the kernel expects of a driver: no unwind tables (nothing in the kernel reads them), and nothing assumed of
# the stack's alignment beyond the 4 bytes the 32-bit kernel guarantees at every entry (-mincoming-stack-boundary=2;
# a function that needs more, such as one with an 8-byte aligned local, realigns its own frame), with the
# driver's own frames kept to that alignment too (-mpreferred-stack-boundary=2), as the kernel's own code is.
# -fstack-usage and -fcallgraph-info leave each object's frame sizes and direct calls beside it (.su, .ci), for
# the stack figure of scripts/windows_abi/native_image.sh. -g writes the DWARF (it changes no code) that the
# simulation names the shipping image's call sites from, as it names the shared object's; its paths are the
# repository's own (-fdebug-prefix-map): built into the same output folder, the image is the same from any
# checkout.
FLAGS=(-std=c++20 -ffreestanding -fno-exceptions -fno-rtti -nostdinc -nostdinc++
  -msse2 -mfpmath=sse -O2 -g -fdebug-prefix-map="${PWD}"=. -Wall -Wextra -Werror
  -fno-asynchronous-unwind-tables -fno-unwind-tables -mincoming-stack-boundary=2 -mpreferred-stack-boundary=2
  -fstack-usage -fcallgraph-info=su
  -I. -Iscripts/windows_abi)

rm -rf "${OUT}"
mkdir -p "${OUT}"
echo "windows_abi_check: ${CXX} ($("${CXX}" -dumpversion)) ${FLAGS[*]} -c"
# The driver's floating-point work is kept to these files. Everything else is compiled with
# -mgeneral-regs-only: no x87 or SSE register at all, so on the real kernel it needs no saved floating-point state.
# A file outside the list that computes in floating point then needs the compiler's soft-float helpers, which
# fails the check below.
FLOAT_FILES=(chip/hardware_init.cpp chip/reading.cpp chip/self_test.cpp orientation/rotation_entry.cpp)
is_float_file() {
  local x
  for x in "${FLOAT_FILES[@]}"; do [[ "$1" == "${x}" ]] && return 0; done
  return 1
}
failed=()
for f in "${sources[@]}"; do
  obj="${OUT}/${f//\//_}"
  obj="${obj%.cpp}.obj"
  extra=(-mgeneral-regs-only)
  if is_float_file "${f}"; then extra=(); fi
  if ! "${CXX}" "${FLAGS[@]}" "${extra[@]+"${extra[@]}"}" -c "${f}" -o "${obj}"; then
    failed+=("${f}")
  fi
done
if [[ ${#failed[@]} -gt 0 ]]; then
  fail "${#failed[@]} of ${#sources[@]} source(s) do not compile for 32-bit Windows: ${failed[*]}"
fi

# Soft-float helpers are what a file compiled without floating-point registers needs when it computes in floating
# point anyway.
soft_float=()
for f in "${sources[@]}"; do
  is_float_file "${f}" && continue
  obj="${OUT}/${f//\//_}"
  obj="${obj%.cpp}.obj"
  helpers="$(i686-w64-mingw32-nm -u "${obj}" | awk '{ print $2 }' |
    grep -E '^___((add|sub|mul|div|neg|extend|trunc|fix|fixuns|float|floatun|cmp|eq|ne|lt|le|gt|ge|unord)[a-z]*[sdxt]f[0-9a-z]*)$' |
    tr '\n' ' ' || true)"
  [[ -z "${helpers}" ]] || soft_float+=("${f}: ${helpers}")
done
if [[ ${#soft_float[@]} -gt 0 ]]; then
  printf '  %s\n' "${soft_float[@]}" >&2
  fail "floating point outside the driver's float files (${FLOAT_FILES[*]}): move it there"
fi
echo "windows_abi_check: floating point only in ${FLOAT_FILES[*]}; every other file compiled with -mgeneral-regs-only"

# Each object is 32-bit PE/COFF.
for obj in "${OUT}"/*.obj; do
  format="$(i686-w64-mingw32-objdump -f "${obj}" | sed -n 's/.*file format //p')"
  [[ "${format}" == "pe-i386" ]] || fail "${obj} is ${format:-unreadable}, not pe-i386"
done

# What the objects need from outside themselves: the platform's services (and the compiler's helpers).
i686-w64-mingw32-nm -u "${OUT}"/*.obj | awk 'NF == 2 { print $2 }' | sort -u >"${OUT}/undefined.txt"
i686-w64-mingw32-nm --defined-only "${OUT}"/*.obj | awk 'NF == 3 { print $3 }' | sort -u >"${OUT}/defined.txt"
comm -23 "${OUT}/undefined.txt" "${OUT}/defined.txt" >"${OUT}/imports.txt"
echo "windows_abi_check: external symbols of the objects: $(tr '\n' ' ' <"${OUT}/imports.txt")"
# The platform's routine types carry the kernel's convention: a routine of the right one converts, a routine of the
# compiler's default (caller-pops) convention does not compile, case by case (scripts/windows_abi/wrong_convention.cpp).
CONVENTION_CASES=8
for case in $(seq 1 "${CONVENTION_CASES}"); do
  probe=(scripts/windows_abi/wrong_convention.cpp -o "${OUT}/convention_${case}.obj" -DVY_CASE="${case}")
  "${CXX}" "${FLAGS[@]}" -c -DVY_CONVENTION=NTAPI "${probe[@]}" ||
    fail "convention case ${case}: a routine of the kernel's convention does not compile"
  if "${CXX}" "${FLAGS[@]}" -c -DVY_CONVENTION= "${probe[@]}" 2>"${OUT}/convention_${case}.err"; then
    fail "convention case ${case}: a routine of the default convention compiles where the kernel's is required"
  fi
  grep -q "stdcall" "${OUT}/convention_${case}.err" ||
    fail "convention case ${case}: refused, but not for its convention: $(head -3 "${OUT}/convention_${case}.err")"
done
rm -f "${OUT}"/convention_*.obj "${OUT}"/convention_*.ci "${OUT}"/convention_*.su
echo "windows_abi_check: ${CONVENTION_CASES} routines of the wrong convention refused (thread start, unload, entry, device add, cleanup, three class-extension callbacks)"

echo "windows_abi_check: PASS - ${#sources[@]} sources compiled for i686-w64-mingw32 into ${OUT}"
