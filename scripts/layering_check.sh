#!/usr/bin/env bash
# The include rules of the layering (docs/architecture.md): the files of each folder below the programs may
# include, besides their own folder's headers, only what the table below gives them. Any other project include
# fails the check, named by file and line. (Library and system headers are scripts/windows_abi_check.sh's
# business for the driver; sim/ and harness/ may use any.) tests/ bench/ fuzz/ are programs over all of it; so is
# the tool, but within itself in wings by layer, each including only the wings before it: files/ (the formats it
# reads and writes), board/ (a board assembled from its description), runs/ (starting, stepping and watching a
# run), judging/ (what a run found), commands/ (the command line). No source file sits at tools/ itself.
#
# Usage: scripts/layering_check.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# Each folder: the folders (ending in /) and single headers its files may include from outside the folder.
declare -A ALLOWED=(
  [platform]=""
  [bus]="platform/"
  [orientation]="platform/"
  [calibration]="platform/ driver/device_context.h"
  [chip]="platform/ bus/ calibration/ driver/device_context.h"
  [driver]="platform/ bus/ chip/ orientation/ calibration/"
  [sim]="platform/"
  [harness]="platform/ sim/"
  [tools/files]="platform/ sim/"
  [tools/board]="platform/ sim/ driver/device_context.h tools/files/"
  [tools/runs]="platform/ sim/ tools/files/ tools/board/"
  [tools/judging]="platform/ sim/ harness/ orientation/ tools/files/ tools/board/ tools/runs/"
  [tools/commands]="platform/ sim/ tools/files/ tools/board/ tools/runs/ tools/judging/"
)
# One file with one include beyond its folder's rule, and why.
declare -A EXCEPTIONS=(
  # The image's loader stub: it binds the driver and runs the driver's own entry.
  [platform/image_entry.cpp]="driver/entry.h"
)

# The folder whose rule a file keeps: a wing of tools/ (tools/WING), else the file's first folder.
folder_of() {
  local file="$1"
  if [[ "${file}" == tools/*/* ]]; then
    local rest="${file#tools/}"
    echo "tools/${rest%%/*}"
  else
    echo "${file%%/*}"
  fi
}

allowed() {
  local file="$1" header="$2" folder
  folder="$(folder_of "$1")"
  [[ "${header}" == "${folder}/"* ]] && return 0
  local rule
  for rule in ${ALLOWED[${folder}]} ${EXCEPTIONS[${file}]:-}; do
    if [[ "${rule}" == */ ]]; then
      [[ "${header}" == "${rule}"* ]] && return 0
    else
      [[ "${header}" == "${rule}" ]] && return 0
    fi
  done
  return 1
}

mapfile -t folders < <(printf '%s\n' "${!ALLOWED[@]}" | sort)
bad=()
checked=0
while IFS= read -r file; do
  [[ "${file}" == tools/*/* ]] || bad+=("${file}: a source file at tools/ itself; it belongs in one of the wings")
done < <(git ls-files 'tools/*.h' 'tools/*.cpp')
for folder in "${folders[@]}"; do
  while IFS= read -r file; do
    checked=$((checked + 1))
    while IFS= read -r line; do
      lineno="${line%%:*}"
      text="${line#*:}"
      [[ "${text}" =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]] || continue
      header="${BASH_REMATCH[1]}"
      allowed "${file}" "${header}" || bad+=("${file}:${lineno}: includes \"${header}\"; ${folder}/ may include only: ${ALLOWED[${folder}]:-nothing outside itself}")
    done < <(grep -n '#[[:space:]]*include' "${file}" || true)
  done < <(git ls-files "${folder}/*.h" "${folder}/*.cpp")
done

if [[ ${#bad[@]} -gt 0 ]]; then
  printf '  %s\n' "${bad[@]}" >&2
  echo "layering_check: FAIL: ${#bad[@]} include(s) or file(s) against the layering" >&2
  exit 1
fi
echo "layering_check: PASS - the includes of ${checked} files (${folders[*]}) keep to the layering"
