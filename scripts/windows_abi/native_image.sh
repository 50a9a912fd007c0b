#!/usr/bin/env bash
# Links the driver's 32-bit Windows objects into the native driver image vy3310.sys (PE32, native subsystem), and
# checks what it became:
# - the objects are scripts/windows_abi_check.sh's (no unwind tables, 4-byte incoming stack alignment assumed):
#   the driver, its platform/ sources, the loader stub (platform/image_entry.cpp, entry _FxDriverEntry@8) and the
#   safe-string helpers the image carries itself (platform/native_strings.cpp: a static library in the real kit,
#   not a kernel export);
# - linked as a driver is, an image that is not a library: against mingw-w64's libntoskrnl.a and libhal.a, an
#   import library for the framework loader (wdfldr.sys) made here with dlltool from platform/wdfldr.def, and the
#   compiler's 64-bit division helpers taken from libgcc without their unwind tables; no C runtime, no start files;
# - the image is pei-i386, subsystem native, its entry point the header's (FxDriverEntry), relocatable, exports
#   nothing, has no unwind tables, its header checksum is the file's, and it imports only from ntoskrnl.exe,
#   hal.dll and wdfldr.sys;
# - the stack figure: the deepest chain of the driver's own frames from each entry point (the image's entry, each
#   routine handed to the platform, the worker thread), from the compiler's -fstack-usage sizes over the direct
#   calls of -fcallgraph-info (scripts/windows_abi/stack_depth.awk), printed and held under STACK_BUDGET.
#
# Usage: scripts/windows_abi/native_image.sh [OUTPUT_DIR]   (default build/native_image)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

OUT="${1:-build/native_image}"
LIBDIR=/usr/i686-w64-mingw32/lib
ALLOWED_DLLS=(ntoskrnl.exe hal.dll wdfldr.sys)
# The 32-bit kernel stack is 12 KB, shared by everything on the thread: the I/O manager, the framework and the
# class extension above a callback, and below it the kernel services and the lower drivers (the I2C controller's,
# ACPI's) that the driver's synchronous requests run on the same stack. The driver keeps a quarter of it.
STACK_BUDGET=3072

fail() {
  echo "native_image: FAIL: $*" >&2
  exit 1
}

rm -rf "${OUT}"
mkdir -p "${OUT}"
scripts/windows_abi_check.sh "${OUT}/objects" >"${OUT}/windows_abi_check.log" ||
  fail "the driver does not compile for 32-bit Windows: $(tail -3 "${OUT}/windows_abi_check.log")"
# Made inside the output folder: dlltool names the library's symbols after the path it writes, and the image keeps
# them, so the image does not carry the folder's name.
(cd "${OUT}" && i686-w64-mingw32-dlltool --kill-at --input-def "${OLDPWD}/platform/wdfldr.def" --dllname wdfldr.sys \
  --output-lib libwdfldr.a) || fail "dlltool could not make the framework loader's import library"

# The compiler's 64-bit division helpers, without the unwind tables their library objects carry.
LIBGCC="$(i686-w64-mingw32-gcc -print-libgcc-file-name)"
mkdir -p "${OUT}/libgcc"
(cd "${OUT}/libgcc" && i686-w64-mingw32-ar x "${LIBGCC}" _udivmoddi4.o _umoddi3.o) ||
  fail "the 64-bit division helpers are not in ${LIBGCC}"
for helper in "${OUT}"/libgcc/*.o; do
  i686-w64-mingw32-objcopy --remove-section=.eh_frame "${helper}" || fail "objcopy could not take ${helper}'s unwind table"
done

objects=()
for obj in "${OUT}"/objects/*.obj; do
  # Objects with checks only (layouts, base types, the convention cases) hold no code of the image.
  case "$(basename "${obj}")" in scripts_windows_abi_*) continue ;; esac
  objects+=("${obj}")
done
IMAGE="${OUT}/vy3310.sys"
i686-w64-mingw32-g++ -o "${IMAGE}" "${objects[@]}" "${OUT}"/libgcc/*.o -nostdlib -nostartfiles \
  -Wl,--subsystem,native -Wl,--entry,_FxDriverEntry@8 -Wl,--image-base,0x10000 -Wl,--section-alignment,0x1000 \
  -Wl,--file-alignment,0x200 -Wl,--no-insert-timestamp -Wl,--dynamicbase -Wl,--exclude-all-symbols \
  -L"${OUT}" -L"${LIBDIR}" -lntoskrnl -lhal -lwdfldr || fail "the image does not link"

i686-w64-mingw32-objdump -p "${IMAGE}" >"${OUT}/headers.txt"
grep -q "file format pei-i386" "${OUT}/headers.txt" || fail "${IMAGE} is not PE32 for i386"
grep -Eq "^Subsystem[[:space:]]+00000001" "${OUT}/headers.txt" || fail "${IMAGE}'s subsystem is not native"
entry="$(awk '$1 == "AddressOfEntryPoint" { print $2 }' "${OUT}/headers.txt")"
base="$(awk '$1 == "ImageBase" { print $2 }' "${OUT}/headers.txt")"
driver_entry="$(i686-w64-mingw32-nm "${IMAGE}" | awk '$3 == "_FxDriverEntry@8" { print $1 }')"
[[ -n "${driver_entry}" ]] || fail "${IMAGE} has no _FxDriverEntry@8"
[[ $((16#${base} + 16#${entry})) -eq $((16#${driver_entry})) ]] ||
  fail "the entry point (${base} + ${entry}) is not FxDriverEntry (${driver_entry})"
i686-w64-mingw32-objdump -h "${IMAGE}" >"${OUT}/sections.txt"
grep -q " \.reloc " "${OUT}/sections.txt" || fail "${IMAGE} has no relocations"
characteristics="$(awk '$1 == "Characteristics" { print $2; exit }' "${OUT}/headers.txt")"
(((16#${characteristics#0x} & 0x2000) == 0)) || fail "${IMAGE} is a library (characteristics ${characteristics})"
# No export directory: a driver exports nothing; the loader enters it at the header's entry point.
exports="$(awk '/Export Directory/ { print $3 $4; exit }' "${OUT}/headers.txt")"
[[ "${exports}" == "0000000000000000" ]] || fail "${IMAGE} has an export directory (at ${exports:0:8}, ${exports:8} bytes)"
# No unwind tables: nothing in the kernel reads them.
unwind="$(awk '$2 ~ /^\.(eh_fram|eh_frame|pdata|xdata)$/ { printf "%s (0x%s bytes); ", $2, $3 }' "${OUT}/sections.txt")"
[[ -z "${unwind}" ]] || fail "${IMAGE} carries unwind tables: ${unwind}"
# The header's checksum, as the image loader computes it: the file's 16-bit words summed with their carries
# folded back (the checksum field counting as zero), plus the file's length.
pe_offset="$(od -An -tu4 -j60 -N4 "${IMAGE}" | tr -d ' ')"
size="$(stat -c %s "${IMAGE}")"
computed="$(od -An -v -tu2 -w2 "${IMAGE}" | awk -v field=$(((pe_offset + 88) / 2)) -v size="${size}" '
  NR - 1 == field || NR - 1 == field + 1 { next }
  { sum += $1; sum = (sum % 65536) + int(sum / 65536) }
  END { sum = (sum % 65536) + int(sum / 65536); printf "%08x", sum + size }')"
header_checksum="$(awk '$1 == "CheckSum" { print $2; exit }' "${OUT}/headers.txt")"
[[ "${header_checksum,,}" == "${computed}" ]] ||
  fail "${IMAGE}'s header checksum is ${header_checksum}, the file's is ${computed}"

# The stack figure.
set +e
awk -f scripts/windows_abi/stack_depth.awk "${OUT}"/objects/*.ci >"${OUT}/stack_unsorted.txt" 2>"${OUT}/stack.err"
stack_status=$?
set -e
[[ ${stack_status} -eq 0 ]] || fail "the stack figure cannot be made: $(cat "${OUT}/stack.err")"
sort -rn "${OUT}/stack_unsorted.txt" | i686-w64-mingw32-c++filt -n |
  sed 's/(\([^()]*[A-Za-z.][^()]*\))//g' >"${OUT}/stack.txt"
[[ -s "${OUT}/stack.txt" ]] || fail "the stack figure found no function of the driver (no .ci files in ${OUT}/objects?)"
deepest="$(head -1 "${OUT}/stack.txt")"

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
echo "native_image: ${IMAGE}: PE32 (pei-i386), subsystem native, entry FxDriverEntry at ${driver_entry}," \
  "$(stat -c %s "${IMAGE}") bytes, no exports, no unwind tables, checksum ${computed}"
for dll in "${dlls[@]}"; do
  echo "native_image: imports from ${dll}: $(grep "^${dll}: " "${OUT}/imports.txt" | sed "s/^${dll}: //" | tr '\n' ' ')"
done
echo "native_image: stack: the deepest chain of the driver's own frames from each entry point (-fstack-usage over" \
  "the direct calls of -fcallgraph-info; the platform's frames not counted), budget ${STACK_BUDGET} bytes:"
awk '{ printf "  %5d bytes from %s: ", $1, $2; $1 = ""; $2 = ""; sub(/^  /, ""); print }' "${OUT}/stack.txt"
[[ ${deepest%% *} -le ${STACK_BUDGET} ]] ||
  fail "the driver's deepest chain takes ${deepest%% *} bytes of stack, over its budget of ${STACK_BUDGET}: ${deepest#* }"
echo "native_image: PASS"
