#!/usr/bin/env bash
# Links the driver's 32-bit Windows objects into the native driver image vy3310.sys (PE32, native subsystem), and
# checks what it became:
# - the objects are scripts/windows_abi_check.sh's: the driver, its platform/ sources, the loader stub
#   (platform/image_entry.cpp, entry _DriverEntry@8) and the safe-string helpers the image carries itself
#   (platform/native_strings.cpp: a static library in the real kit, not a kernel export);
# - linked against mingw-w64's libntoskrnl.a and libhal.a, an import library for the framework loader (wdfldr.sys)
#   made here with dlltool from platform/wdfldr.def, and libgcc (the compiler's 64-bit division helpers); no C
#   runtime, no start files;
# - the image is pei-i386, subsystem native, its entry point DriverEntry, relocatable, and it imports only from
#   ntoskrnl.exe, hal.dll and wdfldr.sys.
#
# Usage: scripts/windows_abi/native_image.sh [OUTPUT_DIR]   (default build/native_image)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

OUT="${1:-build/native_image}"
LIBDIR=/usr/i686-w64-mingw32/lib
ALLOWED_DLLS=(ntoskrnl.exe hal.dll wdfldr.sys)

fail() {
  echo "native_image: FAIL: $*" >&2
  exit 1
}

rm -rf "${OUT}"
mkdir -p "${OUT}"
scripts/windows_abi_check.sh "${OUT}/objects" >"${OUT}/windows_abi_check.log" ||
  fail "the driver does not compile for 32-bit Windows: $(tail -3 "${OUT}/windows_abi_check.log")"
i686-w64-mingw32-dlltool --kill-at --input-def platform/wdfldr.def --dllname wdfldr.sys \
  --output-lib "${OUT}/libwdfldr.a" || fail "dlltool could not make the framework loader's import library"

objects=()
for obj in "${OUT}"/objects/*.obj; do
  # Objects with checks only (layouts, base types, the convention cases) hold no code of the image.
  case "$(basename "${obj}")" in scripts_windows_abi_*) continue ;; esac
  objects+=("${obj}")
done
IMAGE="${OUT}/vy3310.sys"
i686-w64-mingw32-g++ -o "${IMAGE}" "${objects[@]}" -shared -nostdlib -nostartfiles \
  -Wl,--subsystem,native -Wl,--entry,_DriverEntry@8 -Wl,--image-base,0x10000 -Wl,--section-alignment,0x1000 \
  -Wl,--file-alignment,0x200 -Wl,--no-insert-timestamp \
  -L"${OUT}" -L"${LIBDIR}" -lntoskrnl -lhal -lwdfldr -lgcc || fail "the image does not link"

i686-w64-mingw32-objdump -p "${IMAGE}" >"${OUT}/headers.txt"
grep -q "file format pei-i386" "${OUT}/headers.txt" || fail "${IMAGE} is not PE32 for i386"
grep -Eq "^Subsystem[[:space:]]+00000001" "${OUT}/headers.txt" || fail "${IMAGE}'s subsystem is not native"
entry="$(awk '$1 == "AddressOfEntryPoint" { print $2 }' "${OUT}/headers.txt")"
base="$(awk '$1 == "ImageBase" { print $2 }' "${OUT}/headers.txt")"
driver_entry="$(i686-w64-mingw32-nm "${IMAGE}" | awk '$3 == "_DriverEntry@8" { print $1 }')"
[[ -n "${driver_entry}" ]] || fail "${IMAGE} has no _DriverEntry@8"
[[ $((16#${base} + 16#${entry})) -eq $((16#${driver_entry})) ]] ||
  fail "the entry point (${base} + ${entry}) is not DriverEntry (${driver_entry})"
i686-w64-mingw32-objdump -h "${IMAGE}" | grep -q " \.reloc " || fail "${IMAGE} has no relocations"

mapfile -t dlls < <(awk '/DLL Name:/ { print $3 }' "${OUT}/headers.txt")
[[ ${#dlls[@]} -gt 0 ]] || fail "${IMAGE} imports nothing"
for dll in "${dlls[@]}"; do
  allowed=0
  for ok in "${ALLOWED_DLLS[@]}"; do [[ "${dll,,}" == "${ok}" ]] && allowed=1; done
  [[ ${allowed} -eq 1 ]] || fail "${IMAGE} imports from ${dll} (a C runtime or user-mode library?); only ${ALLOWED_DLLS[*]}"
done
# Every import by name, per library.
awk '/DLL Name:/ { dll = $3; next } dll != "" && NF == 3 && $1 ~ /^[0-9a-f]+$/ { print dll ": " $3 } /^$/ { dll = "" }' \
  "${OUT}/headers.txt" >"${OUT}/imports.txt"
echo "native_image: ${IMAGE}: PE32 (pei-i386), subsystem native, entry DriverEntry at ${driver_entry}," \
  "$(stat -c %s "${IMAGE}") bytes"
for dll in "${dlls[@]}"; do
  echo "native_image: imports from ${dll}: $(grep "^${dll}: " "${OUT}/imports.txt" | sed "s/^${dll}: //" | tr '\n' ' ')"
done
echo "native_image: PASS"
