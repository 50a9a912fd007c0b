#!/usr/bin/env bash
# Configures, builds and tests every preset (x86 = 32-bit reference, x64).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

PRESETS=(x86 x64)
passed=()
current="setup"
start=${SECONDS}

on_exit() {
  local rc=$?
  local elapsed=$((SECONDS - start))
  if [[ ${rc} -eq 0 ]]; then
    echo "test.sh: PASS - ${#passed[@]} builds configured, built and tested (${passed[*]}) in ${elapsed}s"
  else
    echo "test.sh: FAIL - stage '${current}' failed (exit ${rc}); passed so far: ${passed[*]:-none}; ${elapsed}s" >&2
  fi
}
trap on_exit EXIT

./scripts/setup.sh

for preset in "${PRESETS[@]}"; do
  echo
  echo "=================================================================="
  echo "== build: ${preset}"
  echo "=================================================================="
  current="${preset}: configure"
  cmake --preset "${preset}"
  current="${preset}: build"
  cmake --build --preset "${preset}"
  current="${preset}: test"
  ctest --preset "${preset}"
  passed+=("${preset}")
done
current="done"
