#!/usr/bin/env bash
# Compares platform/ with the genuine kernel headers and import library that Debian's mingw-w64 ships for 32-bit
# Windows (mingw-w64-i686-dev: ddk/wdm.h, ddk/ntddk.h, ddk/ntifs.h, ddk/acpiioct.h, libntoskrnl.a), wherever both
# declare the same thing:
# - record sizes and field offsets, constant and status values: scripts/windows_abi/ddk_probe.cpp compiled once
#   against each, its "@@ name value" lines compared;
# - each service's calling convention and parameter bytes: the decorated import name each compilation gives the
#   service ("_Name@N" stdcall, "@Name@N" fastcall);
# - each service's return and parameter types in order (the probe's VY_SIGNATURES, checked by each compilation
#   against its own header), and each routine type's parameters (a routine of the driver's parameters assigned to
#   it; the genuine compilation with incompatible pointer types as errors), so that two parameters of one size
#   swapped fail too;
# - each service the driver's objects import (scripts/windows_abi_check.sh's list) against libntoskrnl.a's exports.
# Every difference fails, unless it is listed in KNOWN_DIFFERENCES below with its reason.
#
# Usage: scripts/windows_abi/ddk_compare.sh [OUTPUT_DIR]   (default build/ddk_compare)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

OUT="${1:-build/ddk_compare}"
DDK=/usr/share/mingw-w64/include/ddk
NTOSKRNL=/usr/i686-w64-mingw32/lib/libntoskrnl.a
PROBE=scripts/windows_abi/ddk_probe.cpp

# Differences the platform keeps on purpose, one a line: "name|reason". None today.
KNOWN_DIFFERENCES=()

# Imports of the driver's objects that the kernel's import library does not hold, with where they come from.
declare -A NOT_FROM_NTOSKRNL=(
  [_WdfVersionBind@16]="the framework loader (wdfldr.sys): the image's import library is made from platform/wdfldr.def"
  [_WdfVersionUnbind@12]="the framework loader (wdfldr.sys)"
  [_WdfVersionBindClass@12]="the framework loader (wdfldr.sys)"
  [_WdfVersionUnbindClass@12]="the framework loader (wdfldr.sys)"
  [_RtlStringCchPrintfW]="a safe-string helper: a static library in the real kit, so the image carries its own"
  [_RtlUnicodeStringPrintf]="a safe-string helper: a static library in the real kit, so the image carries its own"
  [___umoddi3]="the compiler's 64-bit division helper, linked into the image from libgcc"
  [___udivmoddi4]="the compiler's 64-bit division helper, linked into the image from libgcc"
)

fail() {
  echo "ddk_compare: FAIL: $*" >&2
  exit 1
}

for tool in i686-w64-mingw32-gcc i686-w64-mingw32-g++ i686-w64-mingw32-nm; do
  command -v "${tool}" >/dev/null 2>&1 || fail "${tool} not found; scripts/setup.sh installs g++-mingw-w64-i686"
done
[[ -f "${DDK}/wdm.h" && -f "${NTOSKRNL}" ]] || fail "the genuine headers are missing (${DDK}, ${NTOSKRNL}): Debian's mingw-w64-i686-dev"

rm -rf "${OUT}"
mkdir -p "${OUT}"
# The genuine headers compile as C only with this compiler; platform/ is C++.
i686-w64-mingw32-gcc -x c -std=gnu11 -Wno-multichar -Werror=incompatible-pointer-types -DVY_GENUINE -I"${DDK}" -O0 -S "${PROBE}" -o "${OUT}/genuine.s" ||
  fail "the probe does not compile against the genuine headers"
i686-w64-mingw32-g++ -std=c++20 -ffreestanding -nostdinc -nostdinc++ -fno-exceptions -fno-rtti -I. \
  -Iscripts/windows_abi -O0 -S "${PROBE}" -o "${OUT}/platform.s" ||
  fail "the probe does not compile against platform/ (or a routine type differs from the genuine one)"

values() { grep -o '@@ [^"]*' "$1" | sed 's/^@@ //' | awk '{ v = $NF; if (v < 0) v += 4294967296; $NF = sprintf("0x%08X", v); print }'; }
services() { awk '/^_VyProbeServices:/ { on = 1; next } on && /^\t\.long/ { print $2; next } on { exit }' "$1"; }
values "${OUT}/genuine.s" >"${OUT}/genuine_values.txt"
values "${OUT}/platform.s" >"${OUT}/platform_values.txt"
services "${OUT}/genuine.s" >"${OUT}/genuine_services.txt"
services "${OUT}/platform.s" >"${OUT}/platform_services.txt"

is_known() {
  local name="$1" entry
  for entry in "${KNOWN_DIFFERENCES[@]+"${KNOWN_DIFFERENCES[@]}"}"; do
    [[ "${entry%%|*}" == "${name}" ]] && return 0
  done
  return 1
}

differences=()
while IFS= read -r line; do
  name="${line% *}"
  theirs="$(awk -v key="${name}" '{ value = $NF; $NF = ""; sub(/ $/, ""); if ($0 == key) { print key " " value; exit } }' \
    "${OUT}/genuine_values.txt")"
  if [[ "${line}" != "${theirs}" ]]; then
    is_known "${name}" || differences+=("${name}: platform/ ${line##* }, genuine ${theirs##* }")
  fi
done <"${OUT}/platform_values.txt"
count_values="$(wc -l <"${OUT}/platform_values.txt")"
[[ "${count_values}" -eq "$(wc -l <"${OUT}/genuine_values.txt")" ]] || differences+=("the probes wrote different numbers of values")

paste -d' ' "${OUT}/platform_services.txt" "${OUT}/genuine_services.txt" >"${OUT}/services.txt"
while read -r ours theirs; do
  [[ "${ours}" == "${theirs}" ]] || differences+=("service ${ours}: genuine ${theirs:-missing}")
done <"${OUT}/services.txt"
count_services="$(wc -l <"${OUT}/services.txt")"

# The driver's own imports, as scripts/windows_abi_check.sh lists them, against the kernel's import library.
if [[ ! -f build/windows_abi/imports.txt ]]; then
  scripts/windows_abi_check.sh build/windows_abi >/dev/null
fi
i686-w64-mingw32-nm "${NTOSKRNL}" 2>/dev/null | awk '$2 == "T" || $2 == "I" { print $3 }' | sort -u >"${OUT}/ntoskrnl_exports.txt"
not_exported=()
while IFS= read -r symbol; do
  if grep -qxF -- "${symbol}" "${OUT}/ntoskrnl_exports.txt"; then continue; fi
  if [[ -n "${NOT_FROM_NTOSKRNL[${symbol}]+set}" ]]; then
    not_exported+=("${symbol}: ${NOT_FROM_NTOSKRNL[${symbol}]}")
  else
    differences+=("the driver imports ${symbol}, which libntoskrnl.a does not export")
  fi
done <build/windows_abi/imports.txt

if [[ ${#differences[@]} -gt 0 ]]; then
  printf '  %s\n' "${differences[@]}" >&2
  fail "${#differences[@]} difference(s) between platform/ and the genuine headers"
fi
echo "ddk_compare: ${count_values} sizes, offsets and values equal (${OUT}/platform_values.txt)"
echo "ddk_compare: ${count_services} services with the same convention and parameter bytes: $(tr '\n' ' ' <"${OUT}/platform_services.txt")"
echo "ddk_compare: the driver's imports not from libntoskrnl.a, each for its reason:"
printf '  %s\n' "${not_exported[@]}"
for entry in "${KNOWN_DIFFERENCES[@]+"${KNOWN_DIFFERENCES[@]}"}"; do echo "ddk_compare: kept on purpose: ${entry}"; done
echo "ddk_compare: PASS"
