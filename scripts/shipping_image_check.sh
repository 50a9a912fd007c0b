#!/usr/bin/env bash
# The shipping image against the shared object: the 32-bit build's tool runs the same commands on both driver
# images (vy3310.so, as every test runs it, and vy3310.sys, the PE32 image scripts/windows_abi/native_image.sh
# links) and their outputs must be the same byte for byte once the image's path is masked (replaced by IMAGE) and
# the line that says the run's image is the PE32 one is taken out. Call sites are compared as they are: both images
# name a site "Function (file.cpp:LINE)" from their own DWARF (the PE image's read from its .debug_* sections,
# sim/loader/pe_debug_info.cpp), so a site named otherwise on one image (code the Windows compiler inlined where
# the Linux one did not, say) is a difference. The commands: every example scenario in virtual time (a real-time
# run differs from itself), seeded exploration with and without faults, the fault sweep of a scenario, bounded
# preemption over the race windows, a traced exploration and a counted virtual run.
#
#   scripts/shipping_image_check.sh [BUILD] [SYS]   (defaults build/x86 and build/native_image/vy3310.sys)
#
# Then scripts/windows_abi/planted_image_check.sh: each fault that only the shipping image can have, planted into
# an image of its own, must fail the quick commands.
#
# VY_SEEDS (default 500) seeds per board and fault rate. VY_QUICK=1 runs only a scenario, a seeded exploration
# with faults and the fault sweep, and no planted faults (what planted_image_check.sh runs on each planted image).
# A difference fails the check and is shown.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

build="${1:-build/x86}"
sys="${2:-build/native_image/vy3310.sys}"
seeds="${VY_SEEDS:-500}"
tool="${build}/tools/vy3310sim"
so="${build}/driver/vy3310.so"
for f in "${tool}" "${so}" "${sys}"; do
  [[ -f "${f}" ]] || { echo "shipping_image_check: ${f} not found (build the x86 preset and run native_image.sh)" >&2; exit 2; }
done
work="$(mktemp -d)"
trap 'rm -rf "${work}"' EXIT

commands=()
if [[ "${VY_QUICK:-0}" == 1 ]]; then
  commands+=("scenario scenarios/default_run.toml")
  commands+=("explore --scenario scenarios/default_run.toml --seeds 1..${seeds} --fault-rate 0.06 --jobs 1")
  commands+=("faults scenarios/power_cycling.toml")
else
  for f in scenarios/*.toml; do
    [[ "${f}" == scenarios/scenario_reference.toml ]] && continue
    grep -Eq '^virtual *= *false' "${f}" && continue
    commands+=("scenario ${f}")
  done
  for f in scenarios/default_run.toml scenarios/bus_stall.toml scenarios/no_rotm.toml; do
    commands+=("explore --scenario ${f} --seeds 1..${seeds} --fault-rate 0 --jobs 1")
    commands+=("explore --scenario ${f} --seeds 1..${seeds} --fault-rate 0.06 --jobs 1")
  done
  commands+=("faults scenarios/power_cycling.toml")
  for f in scenarios/races/*.toml; do
    commands+=("explore --scenario ${f} --preemptions 3")
  done
  commands+=("run --virtual --seconds 600 --format csv")
  commands+=("explore --scenario scenarios/default_run.toml --seeds 1..3 --fault-rate 0.06 --trace --jobs 1")
fi

differ=0
index=0
for command in "${commands[@]}"; do
  index=$((index + 1))
  for image in so sys; do
    path="${so}"
    [[ "${image}" == sys ]] && path="${sys}"
    status=0
    # shellcheck disable=SC2086 # each command is its words
    VY3310_IMAGE="$(realpath "${path}")" "${tool}" ${command} >"${work}/${index}.${image}" 2>&1 || status=$?
    echo "exit ${status}" >>"${work}/${index}.${image}"
    sed -i -E -e "s|$(realpath "${path}")|IMAGE|g" -e "s|${path}|IMAGE|g" \
      -e 's/, driver IMAGE \(the shipping PE32 image\)$/, driver IMAGE/' \
      "${work}/${index}.${image}"
  done
  if ! cmp -s "${work}/${index}.so" "${work}/${index}.sys"; then
    differ=1
    echo "shipping_image_check: DIFFERS: vy3310sim ${command}" >&2
    diff "${work}/${index}.so" "${work}/${index}.sys" | head -20 >&2 || true
  fi
done
[[ ${differ} -eq 0 ]] || { echo "shipping_image_check: FAIL" >&2; exit 1; }
echo "shipping_image_check: ${#commands[@]} commands, the same output byte for byte on vy3310.so and vy3310.sys"
# And the check fails on each fault that only the shipping image can have (the quick commands, each planted image).
if [[ "${VY_QUICK:-0}" != 1 ]]; then
  scripts/windows_abi/planted_image_check.sh "${build}" "${sys}" || { echo "shipping_image_check: FAIL" >&2; exit 1; }
fi
