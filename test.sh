#!/usr/bin/env bash
# Checks that every C and C++ file is formatted as .clang-format says and that the includes keep to the layering,
# then configures, builds and tests every preset (x86 = 32-bit reference, x64), compiles the driver for 32-bit
# Windows (objects only), runs the whole suite again under the sanitizers (asan = x86 with AddressSanitizer and
# UndefinedBehaviorSanitizer, tsan = x64 with ThreadSanitizer, plus real-time runs of the tool), then builds the
# fuzz targets, replays their seed corpora and fuzzes each for a bounded time, and runs every example scenario, the
# reliability runs, a sharded campaign on a single-node Slurm and the benchmarks' smoke run.
# Ends with the figures of the sanitizer and fuzz runs.
#
# VY_FUZZ_SECONDS: how long each fuzz target runs (default 60); VY_SEEDS: seeds explored per board (default 1000).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

PRESETS=(x86 x64)
SANITIZER_PRESETS=(asan tsan)
FUZZ_TARGETS=(acpi_walk rotation_entry string_to_float)
FUZZ_SECONDS="${VY_FUZZ_SECONDS:-60}"
passed=()
stage_times=()
figures=()
current="setup"
start=${SECONDS}
stage_start=${SECONDS}

on_exit() {
  local rc=$?
  rm -f "${cpu_file:-}"
  local elapsed=$((SECONDS - start))
  if [[ ${rc} -eq 0 ]]; then
    echo "test.sh: PASS - ${#passed[@]} stages passed (${passed[*]}) in ${elapsed}s"
  else
    echo "test.sh: FAIL - stage '${current}' failed (exit ${rc}); passed so far: ${passed[*]:-none}; ${elapsed}s" >&2
  fi
}
trap on_exit EXIT
# Stopped from outside: a failure, never a PASS.
trap 'exit 143' TERM
trap 'exit 130' INT

banner() {
  echo
  echo "=================================================================="
  echo "== $1"
  echo "=================================================================="
  stage_start=${SECONDS}
  read_cpu
  stage_cpu_start=${cpu_now}
}

# cpu_now: the CPU time (user + system, whole seconds) of every program this script has run so far, from bash's
# `times`, which has to run in this shell itself (not in a command substitution) to see them.
cpu_file="${TMPDIR:-/tmp}/vy3310_test_times.$$"
cpu_now=0
read_cpu() {
  times >"${cpu_file}"
  cpu_now="$(tail -n 1 "${cpu_file}" | awk '{
    t = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); t += p[1] * 60 + p[2] }
    printf "%d", t
  }')"
}
stage_cpu_start=0

stage_passed() {
  read_cpu
  passed+=("$1")
  stage_times+=("$1 $((SECONDS - stage_start))s (CPU $((cpu_now - stage_cpu_start))s)")
}

# "N tests" from ctest's closing line ("100% tests passed, 0 tests failed out of N").
tests_run() {
  sed -n 's/.*tests passed, .* tests failed out of \([0-9]*\).*/\1/p' "$1" | tail -n 1
}

./scripts/setup.sh

# Every tracked C and C++ file as clang-format-14 formats it with the repository's .clang-format: a file that
# differs fails the stage, each difference shown (clang-format-14 -i FILE formats it).
banner "format (clang-format-14)"
current="format: git ls-files"
sources_text="$(git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')"
mapfile -t sources <<<"${sources_text}"
current="format: clang-format-14 --dry-run --Werror on ${#sources[@]} files"
[[ -n "${sources_text}" ]] || { echo "test.sh: git ls-files found no C or C++ file" >&2; exit 1; }
clang-format-14 --style=file --dry-run --Werror "${sources[@]}"
stage_passed "format"

# The include rules of the layering (docs/architecture.md): an include against them fails the stage.
banner "layering (scripts/layering_check.sh)"
current="layering: scripts/layering_check.sh"
./scripts/layering_check.sh
stage_passed "layering"

for preset in "${PRESETS[@]}"; do
  banner "build: ${preset}"
  current="${preset}: configure"
  cmake --preset "${preset}"
  current="${preset}: build"
  cmake --build --preset "${preset}"
  current="${preset}: test"
  ctest --preset "${preset}"
  stage_passed "${preset}"
done

# The driver's own sources compiled for 32-bit Windows with mingw-w64: no Linux or library header reaches them, and
# the records keep their 32-bit layouts under that ABI.
banner "windows ABI compile check (i686-w64-mingw32)"
current="windows-abi"
./scripts/windows_abi_check.sh build/windows_abi
stage_passed "windows-abi"

# platform/ against the genuine kernel headers and import library of mingw-w64: record layouts, constant and status
# values, each service's calling convention and parameter bytes, and the driver's imports against libntoskrnl.a.
banner "platform/ against the genuine DDK headers (i686-w64-mingw32)"
current="ddk-compare"
./scripts/windows_abi/ddk_compare.sh build/ddk_compare
stage_passed "ddk-compare"

# platform/wdf.h against the framework's published 1.15 interface (scripts/windows_abi/wdf115_facts.txt, from the
# framework maker's headers): the function table's indices and length, record layouts and field types, values,
# and each service's and routine type's convention and parameter types in order.
banner "platform/ against the framework's published 1.15 interface (i686-w64-mingw32)"
current="wdf-compare"
./scripts/windows_abi/wdf_compare.sh build/wdf_compare
stage_passed "wdf-compare"

# The native driver image: the 32-bit Windows objects linked into vy3310.sys against the kernel's import libraries
# and the framework loader's (made from platform/wdfldr.def); it must import from nothing else.
banner "native driver image vy3310.sys (i686-w64-mingw32)"
current="native-image"
./scripts/windows_abi/native_image.sh build/native_image
stage_passed "native-image"

# The shipping image itself on the simulated platform, beside the shared object every test runs: the x86 tool's
# scenarios, seeded exploration with faults, fault sweep, bounded preemption and a counted run give the same output
# on both images, byte for byte outside the image's path and its call sites (scripts/shipping_image_check.sh).
banner "shipping image vy3310.sys on the simulated platform (x86)"
current="shipping-image"
./scripts/shipping_image_check.sh build/x86 build/native_image/vy3310.sys
stage_passed "shipping-image"

# The whole suite under the sanitizers. Every report is fatal to the process that makes it, and is written to a file
# in build/<preset>/sanitizer_reports/ (the presets' options end with $VY_SANITIZER_LOG), so reports of programs the
# tests start count too: any file there fails the stage, with its report shown.
sanitizer_reports() {
  local dir="$1"
  local count
  count=$(find "${dir}" -type f | wc -l)
  if [[ ${count} -gt 0 ]]; then
    echo "test.sh: ${count} sanitizer report(s) in ${dir}:" >&2
    find "${dir}" -type f -exec sh -c 'echo "--- $1"; head -n 80 "$1"' _ {} \; >&2
    return 1
  fi
}

for preset in "${SANITIZER_PRESETS[@]}"; do
  banner "build: ${preset}"
  reports="${PWD}/build/${preset}/sanitizer_reports"
  current="${preset}: configure"
  cmake --preset "${preset}"
  current="${preset}: build"
  cmake --build --preset "${preset}"
  current="${preset}: test"
  rm -rf "${reports}" "build/${preset}/gtest_results"
  mkdir -p "${reports}"
  export VY_SANITIZER_LOG="log_path=${reports}/report"
  ctest --preset "${preset}" 2>&1 | tee "build/${preset}/ctest.log"
  sanitizer_reports "${reports}"
  # The suite runs there in a few processes (tests/CMakeLists.txt): the tests they ran, from their result files,
  # beside the other checks ctest ran.
  checks="$(tests_run "build/${preset}/ctest.log")"
  shards=$(find "build/${preset}/gtest_results" -name 'shard*.json' | wc -l)
  gtests="$(jq -s 'map(.tests) | add' "build/${preset}/gtest_results"/shard*.json)"
  listed="$(build/"${preset}"/tests/vy_tests --gtest_list_tests | grep -c '^  ')"
  if [[ "${gtests}" != "${listed}" ]]; then
    echo "test.sh: ${preset}: the shards ran ${gtests} tests of the suite's ${listed}" >&2
    exit 1
  fi
  count="${gtests} tests (in ${shards} processes) and $((checks - shards)) other check(s)"
  findings=$(find "${reports}" -type f | wc -l)
  if [[ "${preset}" == tsan ]]; then
    # Real time under ThreadSanitizer: OS threads side by side, as on a device (the suite runs mostly in virtual
    # time, where one thread runs at a time). The driver image loaded by the tool, the class extension's calls and
    # the polling worker race for real here.
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:${VY_SANITIZER_LOG}"
    current="tsan: vy3310sim run in real time"
    build/tsan/tools/vy3310sim run --seconds 2
    current="tsan: vy3310sim run in real time at 10 ms"
    build/tsan/tools/vy3310sim run --seconds 1 --interval-ms 10 --format csv >/dev/null
    current="tsan: scenario scenarios/real_time_cycling.toml"
    build/tsan/tools/vy3310sim scenario scenarios/real_time_cycling.toml
    unset TSAN_OPTIONS
    sanitizer_reports "${reports}"
    findings=$(find "${reports}" -type f | wc -l)
    figures+=("tsan (x64, ThreadSanitizer): ${count} run and passed, 3 real-time tool runs; findings ${findings}")
  else
    figures+=("asan (x86, AddressSanitizer + UndefinedBehaviorSanitizer): ${count} run and passed; findings ${findings}")
  fi
  unset VY_SANITIZER_LOG
  stage_passed "${preset}"
done

# The fuzz build (clang-14, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer), then each fuzz target
# replays its seed corpus: a crash or a failed check on any file fails the step. Then each fuzzes for
# FUZZ_SECONDS from a scratch copy of its corpus; a failing input is left in build/fuzz/fuzz_findings/<target>/,
# and build/fuzz/fuzz_stats.txt gets one line per target.
banner "build: fuzz"
current="fuzz: find clang++-14"
if ! command -v clang++-14 >/dev/null 2>&1; then
  echo "test.sh: clang++-14 not found; the fuzz build needs clang-14 and libclang-rt-14-dev (scripts/setup.sh installs them)" >&2
  exit 1
fi
current="fuzz: configure"
cmake --preset fuzz
current="fuzz: build"
cmake --build --preset fuzz
for target in "${FUZZ_TARGETS[@]}"; do
  current="fuzz: replay ${target}"
  "build/fuzz/fuzz/${target}" "fuzz/corpus/${target}"/*
done
rm -f build/fuzz/fuzz_stats.txt
for target in "${FUZZ_TARGETS[@]}"; do
  current="fuzz: fuzz ${target} for ${FUZZ_SECONDS} s"
  ./scripts/fuzz_bounded.sh build/fuzz "${target}" "${FUZZ_SECONDS}"
done
while read -r line; do
  figures+=("fuzz: ${line}")
done <build/fuzz/fuzz_stats.txt
stage_passed "fuzz"

# Every example scenario, run with the x64 tool: a failed step or expectation (or a bad file) fails the step.
banner "scenarios"
for f in scenarios/*.toml; do
  [[ "${f}" == scenarios/scenario_reference.toml ]] && continue
  current="scenario: ${f}"
  build/x64/tools/vy3310sim scenario "${f}"
done
stage_passed "scenarios"

# Seeded exploration with and without faults, every fallible call of each example scenario failed in its own run,
# and bounded preemption over the race windows (scripts/reliability.sh): a violation fails the stage, with the
# command that replays it.
banner "exploration and systematic faults"
current="reliability: scripts/reliability.sh"
VY_SEEDS="${VY_SEEDS:-1000}" ./scripts/reliability.sh build/x64
while read -r line; do
  figures+=("${line}")
done <build/x64/reliability.txt
stage_passed "exploration"

# A campaign's shards as a Slurm job array on a single-node Slurm that the check brings up here (munged, slurmctld
# and slurmd of its own, scripts/slurm_single_node.sh) and as GNU parallel jobs: each merged report must be the
# whole campaign's, byte for byte (scripts/explore_cluster_check.sh). Slurm's daemons need root; without it, only
# GNU parallel.
banner "cluster shards (Slurm job array, GNU parallel)"
current="cluster: scripts/explore_cluster_check.sh"
if [[ "$(id -u)" -eq 0 ]]; then
  ./scripts/explore_cluster_check.sh build/x64 --slurm
else
  echo "test.sh: not root: the cluster check runs with GNU parallel only (Slurm's daemons need root)"
  ./scripts/explore_cluster_check.sh build/x64
fi
stage_passed "cluster"

# The benchmarks' smoke run: every benchmark, cyclictest, callgrind and the table script, with durations too short
# for the figures to mean anything; only that they run is checked (scripts/bench.sh for the full table).
banner "benchmarks (smoke)"
current="bench: scripts/bench.sh --smoke"
./scripts/bench.sh --smoke --build-dir build/x64 >build/x64/bench-smoke.md
stage_passed "bench smoke"

current="figures"
echo
echo "=================================================================="
echo "== figures"
echo "=================================================================="
printf '%s\n' "${figures[@]}"
echo "stage wall times (CPU time of their programs, user + system):"
printf '  %s\n' "${stage_times[@]}"
current="done"
