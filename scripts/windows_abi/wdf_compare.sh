#!/usr/bin/env bash
# Holds platform/wdf.h against the framework's published 1.15 interface, compiled for 32-bit Windows as the
# driver's real home is. The facts are scripts/windows_abi/wdf115_facts.txt (each line names its source: the
# headers of microsoft/Windows-Driver-Frameworks, src/publicinc/wdf/kmdf/1.15/, and the loader's bind records of
# src/framework/shared/inc/private/common/fxldr.h; scripts/windows_abi/wdf115_facts.py regenerates them from a
# checkout). From them this script writes a probe that includes platform/wdf.h, compiles it with
# i686-w64-mingw32-g++ -S (never assembled) and compares what it says with each fact:
# - the function table's length and each service's index (its typed entry's offset in WDF_FUNCTIONS);
# - record sizes, field offsets and field array lengths, enumerator and constant values ("@@ name value" lines);
# - each field's type, each table entry's and each routine type's convention, return and parameter types in
#   order: the platform's type and the type the fact spells (resolved through platform/'s own type names, whose
#   kernel types ddk_compare.sh holds against the genuine kernel headers) must be one type; both are named in
#   the assembly as instances of a template, so a difference is shown with both sides.
# Every difference fails, unless it is listed in KNOWN_DIFFERENCES below with its reason.
#
# Usage: scripts/windows_abi/wdf_compare.sh [OUTPUT_DIR] [FACTS]
#        (defaults build/wdf_compare, scripts/windows_abi/wdf115_facts.txt)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

OUT="${1:-build/wdf_compare}"
FACTS="${2:-scripts/windows_abi/wdf115_facts.txt}"
CXX=i686-w64-mingw32-g++
FILT=i686-w64-mingw32-c++filt

# Differences the platform keeps on purpose, one a line: "kind name|reason". None today.
KNOWN_DIFFERENCES=()

fail() {
  echo "wdf_compare: FAIL: $*" >&2
  exit 1
}

for tool in "${CXX}" "${FILT}"; do
  command -v "${tool}" >/dev/null 2>&1 || fail "${tool} not found; scripts/setup.sh installs g++-mingw-w64-i686"
done
[[ -f "${FACTS}" ]] || fail "the facts file ${FACTS} does not exist"

rm -rf "${OUT}"
mkdir -p "${OUT}"
PROBE="${OUT}/probe.cpp"

# The facts, without comments; each must have four fields and a known kind.
kinds='^(entries|index|size|offset|length|type|value|function|callback)$'
grep -v '^#' "${FACTS}" | grep -v '^[[:space:]]*$' >"${OUT}/facts.txt" || true
[[ -s "${OUT}/facts.txt" ]] || fail "${FACTS} holds no facts"
lineno=0
while IFS='|' read -r kind name value source extra; do
  lineno=$((lineno + 1))
  [[ -n "${kind}" && -n "${name}" && -n "${value}" && -n "${source}" && -z "${extra}" ]] ||
    fail "${FACTS}: fact ${lineno} is not kind|name|value|header: ${kind}|${name}|${value}|${source}"
  [[ "${kind}" =~ ${kinds} ]] || fail "${FACTS}: fact ${lineno}: unknown kind \"${kind}\""
done <"${OUT}/facts.txt"

# A routine type "CONVENTION RETURN(PARAMETERS)" as a C++ pointer type.
routine_type() {
  local convention="${1%% *}" rest="${1#* }"
  local returned="${rest%%(*}" params="(${rest#*(}"
  [[ "${params}" == "(VOID)" ]] && params="()"
  echo "${returned}(__attribute__((${convention}))*)${params}"
}

{
  echo "// Written by scripts/windows_abi/wdf_compare.sh from ${FACTS}; compiled with -S only."
  echo '#include <stddef.h>'
  echo
  echo '#include "platform/wdf.h"'
  echo
  echo '#define VY_VALUE(name, value) __asm__ volatile("\n.ascii \"@@ " name " %c0\"\n" : : "i"((unsigned long)(value)))'
  echo 'template <typename Ours, typename Genuine> struct VySame { static constexpr bool value = false; };'
  echo 'template <typename T> struct VySame<T, T> { static constexpr bool value = true; };'
  echo 'template <typename T> void VyType() {}'
  echo 'extern "C" void VyProbeValues() {'
  types=()
  while IFS='|' read -r kind name value source; do
    record="${name%%.*}"
    field="${name#*.}"
    case "${kind}" in
      entries) echo "  VY_VALUE(\"entries ${name}\", sizeof(WDF_FUNCTIONS) / sizeof(WDFFUNC));" ;;
      index) echo "  VY_VALUE(\"index ${name}\", offsetof(WDF_FUNCTIONS, ${name}) / sizeof(WDFFUNC));" ;;
      size) echo "  VY_VALUE(\"size ${name}\", sizeof(${name}));" ;;
      offset) echo "  VY_VALUE(\"offset ${name}\", offsetof(${record}, ${field}));" ;;
      length) echo "  VY_VALUE(\"length ${name}\", sizeof(((${record}*)nullptr)->${field}) / sizeof(((${record}*)nullptr)->${field}[0]));" ;;
      value) echo "  VY_VALUE(\"value ${name}\", ${name});" ;;
      type)
        genuine="${value}"
        count="$(awk -F'|' -v n="${name}" '$1 == "length" && $2 == n { print $3 }' "${OUT}/facts.txt")"
        [[ -n "${count}" ]] && genuine="${value}[${count}]"
        types+=("type ${name}|decltype(((${record}*)nullptr)->${field})|${genuine}")
        ;;
      function) types+=("function ${name}|decltype(((WDF_FUNCTIONS*)nullptr)->${name})|$(routine_type "${value}")") ;;
      callback) types+=("callback ${name}|${name}|$(routine_type "${value}")") ;;
    esac
  done <"${OUT}/facts.txt"
  for entry in "${types[@]}"; do
    IFS='|' read -r key ours genuine <<<"${entry}"
    echo "  VY_VALUE(\"same ${key}\", (VySame<${ours}, ${genuine}>::value));"
  done
  echo '}'
  echo '// Each type fact: the platform'"'"'s type, then the type the fact spells.'
  echo 'extern "C" const void* const VyProbeTypes[] = {'
  for entry in "${types[@]}"; do
    IFS='|' read -r key ours genuine <<<"${entry}"
    echo "    (const void*)&VyType<${ours}>, (const void*)&VyType<${genuine}>,  // ${key}"
  done
  echo '};'
} >"${PROBE}"

"${CXX}" -std=c++20 -ffreestanding -nostdinc -nostdinc++ -fno-exceptions -fno-rtti -I. -Iscripts/windows_abi -O0 \
  -S "${PROBE}" -o "${OUT}/probe.s" 2>"${OUT}/probe.err" ||
  fail "the probe does not compile against platform/ (a name the facts give that platform/ does not declare?):
$(grep -m 8 'error' "${OUT}/probe.err")"

grep -o '@@ [^"]*' "${OUT}/probe.s" | sed 's/^@@ //' >"${OUT}/platform_values.txt"
awk '/^_VyProbeTypes:/ { on = 1; next } on && /^\t\.long/ { print $2; next } on { exit }' "${OUT}/probe.s" \
  >"${OUT}/type_symbols.txt"

is_known() {
  local name="$1" entry
  for entry in "${KNOWN_DIFFERENCES[@]+"${KNOWN_DIFFERENCES[@]}"}"; do
    [[ "${entry%%|*}" == "${name}" ]] && return 0
  done
  return 1
}
ours_of() { awk -v key="$1" '{ v = $NF; $NF = ""; sub(/ $/, ""); if ($0 == key) { print v; exit } }' "${OUT}/platform_values.txt"; }

differences=()
checked=0
while IFS='|' read -r kind name value source; do
  case "${kind}" in
    type | function | callback) continue ;;
  esac
  checked=$((checked + 1))
  ours="$(ours_of "${kind} ${name}")"
  if [[ "${ours}" != "${value}" ]]; then
    is_known "${kind} ${name}" || differences+=("${kind} ${name}: platform/ ${ours:-missing}, genuine ${value} (${source})")
  fi
done <"${OUT}/facts.txt"

# Type facts in the probe's order; their template instances two by two.
index=0
for entry in "${types[@]}"; do
  IFS='|' read -r key ours genuine <<<"${entry}"
  checked=$((checked + 1))
  same="$(ours_of "same ${key}")"
  ours_symbol="$(sed -n "$((2 * index + 1))p" "${OUT}/type_symbols.txt")"
  genuine_symbol="$(sed -n "$((2 * index + 2))p" "${OUT}/type_symbols.txt")"
  index=$((index + 1))
  [[ "${same}" == "1" ]] && continue
  source="$(awk -F'|' -v k="${key}" '($1 " " $2) == k { print $4; exit }' "${OUT}/facts.txt")"
  spelled="$(awk -F'|' -v k="${key}" '($1 " " $2) == k { print $3; exit }' "${OUT}/facts.txt")"
  show() { "${FILT}" "$1" | sed 's/^void VyType<\(.*\)>()$/\1/'; }
  is_known "${key}" ||
    differences+=("${key}: platform/ $(show "${ours_symbol}"), genuine ${spelled} = $(show "${genuine_symbol}") (${source})")
done

if [[ ${#differences[@]} -gt 0 ]]; then
  printf '  %s\n' "${differences[@]}" >&2
  fail "${#differences[@]} difference(s) between platform/ and the framework's published 1.15 interface (${FACTS})"
fi
echo "wdf_compare: ${checked} facts of the framework's published 1.15 interface hold for platform/ (i686):" \
  "$(cut -d'|' -f1 "${OUT}/facts.txt" | sort | uniq -c | awk '{ printf "%s%s %s", sep, $1, $2; sep = ", " }')"
for entry in "${KNOWN_DIFFERENCES[@]+"${KNOWN_DIFFERENCES[@]}"}"; do echo "wdf_compare: kept on purpose: ${entry}"; done
echo "wdf_compare: PASS"
