#!/usr/bin/env bash
# The planted faults that only the shipping image can have fail the shipping-image check: each of
# scripts/windows_abi/planted_image.sh's faults (a service imported with the wrong convention, a record field laid
# out differently, a relocation dropped) is planted into its own image, and scripts/shipping_image_check.sh (its
# quick commands) must find that image's outputs different from the shared object's. The unplanted image must pass
# the same commands first, so a failure is the fault's. The last step of scripts/shipping_image_check.sh (the
# shipping-image stage of ./test.sh).
#
#   scripts/windows_abi/planted_image_check.sh [BUILD] [SYS]   (defaults build/x86 and BUILD/native_image/vy3310.sys)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

build="$(realpath "${1:-build/x86}")"
sys="$(realpath "${2:-${build}/native_image/vy3310.sys}")"
work="$(mktemp -d)"
trap 'rm -rf "${work}"' EXIT
fail() {
  echo "planted_image_check: FAIL: $*" >&2
  exit 1
}

quick_check() {
  VY_QUICK=1 VY_SEEDS=20 scripts/shipping_image_check.sh "${build}" "$1" >"$2" 2>&1
}

quick_check "${sys}" "${work}/clean.log" ||
  fail "the unplanted image ${sys} does not pass the check: $(tail -5 "${work}/clean.log")"
for fault in convention layout relocation; do
  scripts/windows_abi/planted_image.sh "${fault}" "${work}/${fault}" "${sys}" >"${work}/${fault}.plant.log" 2>&1 ||
    fail "${fault}: $(tail -3 "${work}/${fault}.plant.log")"
  status=0
  quick_check "${work}/${fault}/vy3310.sys" "${work}/${fault}.log" || status=$?
  if [[ ${status} -ne 1 ]] || ! grep -q "^shipping_image_check: DIFFERS: " "${work}/${fault}.log"; then
    fail "${fault}: the check did not find the planted fault (exit ${status}): $(tail -5 "${work}/${fault}.log")"
  fi
  echo "planted_image_check: ${fault}: caught, $(grep -c "^shipping_image_check: DIFFERS: " "${work}/${fault}.log") of 3 commands differ" \
    "(first: $(grep -m1 "^shipping_image_check: DIFFERS: " "${work}/${fault}.log" | sed 's/^shipping_image_check: DIFFERS: //'))"
done
echo "planted_image_check: PASS - each planted fault fails the shipping-image check"
