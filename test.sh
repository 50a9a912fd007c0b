#!/usr/bin/env bash
# Configures, builds and tests every preset (x86 = 32-bit reference, x64), then builds the fuzz targets and
# replays their seed corpora.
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

# The fuzz build (clang-14, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer), then each fuzz target
# replays its seed corpus: a crash or a failed check on any file fails the step.
echo
echo "=================================================================="
echo "== build: fuzz"
echo "=================================================================="
current="fuzz: find clang++-14"
if ! command -v clang++-14 >/dev/null 2>&1; then
  echo "test.sh: clang++-14 not found; the fuzz build needs clang-14 and libclang-rt-14-dev (scripts/setup.sh installs them)" >&2
  exit 1
fi
current="fuzz: configure"
cmake --preset fuzz
current="fuzz: build"
cmake --build --preset fuzz
for target in acpi_walk rotation_entry string_to_float; do
  current="fuzz: replay ${target}"
  "build/fuzz/fuzz/${target}" "fuzz/corpus/${target}"/*
done
passed+=("fuzz")

# Every example scenario, run with the x64 tool: a failed step or expectation (or a bad file) fails the step.
echo
echo "=================================================================="
echo "== scenarios"
echo "=================================================================="
for f in scenarios/*.toml; do
  [[ "${f}" == scenarios/scenario_reference.toml ]] && continue
  current="scenario: ${f}"
  build/x64/tools/vy3310sim scenario "${f}"
done
current="done"
