#!/usr/bin/env bash
# Builds a shipping image with one planted fault that only the shipping image can have, for showing that the
# checks which run vy3310.sys catch it (scripts/windows_abi/planted_image_check.sh):
#   convention  a kernel service imported with the wrong convention: KeSetEvent declared without NTAPI (so the
#               driver's calls to it are caller-cleanup) and imported through an import library that names it so
#               (KeSetEvent with no @12), where the kernel's KeSetEvent is stdcall and cleans its 12 bytes itself
#   layout      a record field the Windows compiler lays out differently: the sample record as the 32-bit Linux
#               compiler lays out an 8-byte field after a 4-byte one (4-byte aligned, so without the padding word
#               the platform spells out), given to the Windows compiler by a packing of 4: the image hands the class
#               extension a 52-byte MAG_SAMPLE whose Timestamp is at offset 4, where the platform's is 56 bytes with
#               it at 8 (the compile-time layout checks of the record are taken out of the planted tree, as for a
#               record they do not cover)
#   relocation  a base relocation dropped: the first HIGHLOW entry of the image's .reloc turned into padding (the
#               header's checksum made right again), so one address in the code keeps its preferred base's value
# The first two are built from a copy of the driver's tree with the fault applied (the working tree is not touched);
# the third from the image the build made.
#
#   scripts/windows_abi/planted_image.sh FAULT OUTPUT_DIR [IMAGE]   (IMAGE, for relocation: build/native_image/vy3310.sys)
#
# Writes OUTPUT_DIR/vy3310.sys; fails naming the cause when the fault cannot be planted (the source it patches moved).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

fault="${1:-}"
out="${2:-}"
image="${3:-build/native_image/vy3310.sys}"
fail() {
  echo "planted_image: FAIL: $*" >&2
  exit 1
}
[[ -n "${fault}" && -n "${out}" ]] || fail "usage: planted_image.sh convention|layout|relocation OUTPUT_DIR [IMAGE]"

# A copy of what native_image.sh builds from, with `file` patched by the sed program `edit`; the patch must change it.
copy_tree() {
  tree="$(mktemp -d)"
  trap 'rm -rf "${tree}"' EXIT
  cp -r driver bus chip orientation calibration platform scripts "${tree}/"
}
patch_file() {
  local file="$1" edit="$2"
  cp "${tree}/${file}" "${tree}/${file}.before"
  sed -i -E "${edit}" "${tree}/${file}"
  ! cmp -s "${tree}/${file}" "${tree}/${file}.before" || fail "${fault}: ${file} no longer has what the fault patches (${edit})"
  rm "${tree}/${file}.before"
}
build_tree() {
  mkdir -p "${out}"
  out="$(realpath "${out}")"
  "${tree}/scripts/windows_abi/native_image.sh" "${out}/native_image" >"${out}/native_image.log" 2>&1 ||
    fail "${fault}: the planted image does not build: $(tail -3 "${out}/native_image.log")"
  cp "${out}/native_image/vy3310.sys" "${out}/vy3310.sys"
}

case "${fault}" in
  convention)
    copy_tree
    patch_file platform/kernel.h 's/^LONG NTAPI KeSetEvent\(/LONG KeSetEvent(/'
    mkdir -p "${tree}/planted"
    printf 'LIBRARY ntoskrnl.exe\nEXPORTS\nKeSetEvent\n' >"${tree}/planted/planted.def"
    i686-w64-mingw32-dlltool --input-def "${tree}/planted/planted.def" --dllname ntoskrnl.exe \
      --output-lib "${tree}/planted/libplanted.a" || fail "convention: dlltool could not make the planted import library"
    patch_file scripts/windows_abi/native_image.sh "s|-L\"\\\$\\{OUT\\}\" |-L\"\${OUT}\" -L${tree}/planted |; s| -lntoskrnl | -lplanted -lntoskrnl |"
    build_tree
    ;;
  layout)
    copy_tree
    patch_file platform/sensors_clx.h 's/^typedef struct _MAG_SAMPLE \{/#pragma pack(push, 4)\n&/;
      /^  ULONG Reserved; +\/\/ *$/d;
      s/^\} MAG_SAMPLE, \*PMAG_SAMPLE;/&\n#pragma pack(pop)/'
    patch_file platform/layouts.cpp '/^static_assert\((sizeof|offsetof)\(MAG_SAMPLE/d'
    build_tree
    ;;
  relocation)
    [[ -f "${image}" ]] || fail "relocation: ${image} not found (scripts/windows_abi/native_image.sh makes it)"
    mkdir -p "${out}"
    python3 - "${image}" "${out}/vy3310.sys" <<'PY' || fail "relocation: the image's relocations could not be read"
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
pe = struct.unpack_from("<I", data, 0x3C)[0]
optional = pe + 24
reloc_rva, reloc_size = struct.unpack_from("<II", data, optional + 96 + 5 * 8)
sections = struct.unpack_from("<H", data, pe + 6)[0]
table = optional + struct.unpack_from("<H", data, pe + 20)[0]
for index in range(sections):
    _, vsize, rva, raw_size, raw_at = struct.unpack_from("<8sIIII", data, table + 40 * index)
    if rva <= reloc_rva < rva + max(vsize, raw_size):
        at = raw_at + reloc_rva - rva
        break
else:
    sys.exit("no section holds the relocations")
block_rva, block_size = struct.unpack_from("<II", data, at)
for entry_at in range(at + 8, at + block_size, 2):
    entry = struct.unpack_from("<H", data, entry_at)[0]
    if entry >> 12 == 3:
        struct.pack_into("<H", data, entry_at, 0)
        print(f"planted_image: relocation of {block_rva + (entry & 0xFFF):#x} dropped")
        break
else:
    sys.exit("the first relocation block has no HIGHLOW entry")
checksum_at = optional + 64
struct.pack_into("<I", data, checksum_at, 0)
total = 0
for (word,) in struct.iter_unpack("<H", data + b"\0" * (len(data) % 2)):
    total += word
    total = (total & 0xFFFF) + (total >> 16)
struct.pack_into("<I", data, checksum_at, ((total & 0xFFFF) + (total >> 16)) + len(data))
open(sys.argv[2], "wb").write(data)
PY
    ;;
  *)
    fail "no fault ${fault}: convention, layout or relocation"
    ;;
esac
echo "planted_image: ${out}/vy3310.sys with the ${fault} fault"
