#!/usr/bin/env bash
# Fuzzes one libFuzzer target for a bounded time, from a scratch copy of its seed corpus (fuzz/corpus/<target>/
# is never written), and appends a one-line summary to <build>/fuzz_stats.txt. A crash, a failed check, a leak or
# a hang fails the run; the input that caused it is left in <build>/fuzz_findings/<target>/.
#
# Usage: scripts/fuzz_bounded.sh BUILD_DIR TARGET SECONDS     e.g. scripts/fuzz_bounded.sh build/fuzz acpi_walk 60
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

if [[ $# -ne 3 ]]; then
  echo "usage: $0 BUILD_DIR TARGET SECONDS" >&2
  exit 2
fi
build="$1"
target="$2"
seconds="$3"
binary="${build}/fuzz/${target}"
seeds="fuzz/corpus/${target}"
corpus="${build}/fuzz_corpus/${target}"
findings="${build}/fuzz_findings/${target}"
log="${build}/fuzz_logs/${target}.log"
stats="${build}/fuzz_stats.txt"

[[ -x "${binary}" ]] || { echo "fuzz_bounded: ${binary} is not built" >&2; exit 1; }
[[ -d "${seeds}" ]] || { echo "fuzz_bounded: no seed corpus ${seeds}" >&2; exit 1; }

rm -rf "${corpus}" "${findings}"
mkdir -p "${corpus}" "${findings}" "$(dirname "${log}")"
cp -r "${seeds}/." "${corpus}/"
seed_count=$(find "${corpus}" -type f | wc -l)

echo "fuzz_bounded: ${target} for ${seconds} s from ${seed_count} seeds (scratch corpus ${corpus})"
# -timeout: an input that runs longer than 10 s is a hang. The log keeps libFuzzer's whole output.
set +e
"${binary}" -max_total_time="${seconds}" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="${findings}/" "${corpus}" >"${log}" 2>&1
rc=$?
set -e

stat() { sed -n "s/^stat::$1: *//p" "${log}" | tail -n 1; }
executions="$(stat number_of_executed_units)"
per_second="$(stat average_exec_per_sec)"
new_units="$(stat new_units_added)"
corpus_count=$(find "${corpus}" -type f | wc -l)
artifacts=("${findings}"/*)
[[ -e "${artifacts[0]}" ]] || artifacts=()

if [[ ${rc} -ne 0 || ${#artifacts[@]} -gt 0 ]]; then
  tail -n 60 "${log}" >&2
  echo "${target} seconds=${seconds} executions=${executions:-?} result=FAIL exit=${rc}" >>"${stats}"
  echo >&2
  echo "fuzz_bounded: FAIL - ${target} found a failing input (libFuzzer exit ${rc}); the whole log is ${log}" >&2
  for a in "${artifacts[@]}"; do
    echo "fuzz_bounded:   input: ${a}" >&2
  done
  echo "fuzz_bounded: fix the cause, then add the input to fuzz/corpus/${target}/ and a regression test in" \
    "tests/orientation/" >&2
  exit 1
fi
if [[ -z "${executions}" ]]; then
  echo "fuzz_bounded: FAIL - ${target} printed no final statistics; the log is ${log}" >&2
  exit 1
fi

line="${target} seconds=${seconds} executions=${executions} exec_per_sec=${per_second} new_units=${new_units}"
line+=" corpus=${seed_count}->${corpus_count} result=ok"
echo "${line}" >>"${stats}"
echo "fuzz_bounded: ${line}"
