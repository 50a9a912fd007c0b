#!/usr/bin/env bash
# How often each planted fault (tests/mutants) is caught: for each mutant, seeded exploration of
# scenarios/default_run.toml over VY_SEEDS seeds (default 1..1000) with no faults and at a 6 % fault rate, judged by
# the tool of each BUILD given (the first BUILD's mutant images are used for all, so two builds of different trees
# compare their judges on the very same driver bits). Prints a markdown table: runs with violations, violations,
# and the invariants they broke.
#
#   scripts/mutant_counts.sh [--doc FILE] BUILD [BUILD...]
#
# --doc FILE also writes the table into FILE between its lines <!-- mutant-table:begin --> and
# <!-- mutant-table:end --> (the rest of FILE kept).
set -euo pipefail

doc=""
if [[ "${1:-}" == --doc ]]; then
  doc="${2:?--doc needs a file}"
  shift 2
  "$(dirname "${BASH_SOURCE[0]}")/doc_table.sh" --check "${doc}" mutant-table
fi
[[ $# -ge 1 ]] || { echo "usage: mutant_counts.sh [--doc FILE] BUILD [BUILD...]" >&2; exit 2; }
seeds="${VY_SEEDS:-1..1000}"
mutants_dir="$1/tests/mutants"
[[ -d "${mutants_dir}" ]] || { echo "mutant_counts.sh: ${mutants_dir}: no mutant images; build $1 first" >&2; exit 2; }
for build in "$@"; do
  [[ -x "${build}/tools/vy3310sim" ]] || { echo "mutant_counts.sh: ${build}/tools/vy3310sim not found" >&2; exit 2; }
done
scenario="$(dirname "${BASH_SOURCE[0]}")/../scenarios/default_run.toml"

header="| mutant | fault rate |"
rule="|---|---|"
for build in "$@"; do
  header+=" ${build}: runs / violations | invariants |"
  rule+="---|---|"
done
lines=("${header}" "${rule}")
printf "%s\n" "${header}" "${rule}"
for image in "${mutants_dir}"/vy3310_mutant_*.so; do
  name="$(basename "${image}" .so)"
  name="${name#vy3310_mutant_}"
  for rate in 0 0.06; do
    row="| ${name} | ${rate} |"
    for build in "$@"; do
      out="$(VY3310_IMAGE="$(realpath "${image}")" "${build}/tools/vy3310sim" explore --scenario "${scenario}" \
        --seeds "${seeds}" --fault-rate "${rate}" || true)"
      summary="$(echo "${out}" | tail -n 1)"
      violations="$(echo "${summary}" | sed -n 's/.*; \([0-9]*\) violations in \([0-9]*\) runs$/\2 \/ \1/p')"
      kinds="$(echo "${out}" | awk '/^    / && !/^    replay: / { sub(/^    /, ""); sub(/ at [0-9.]+ s: .*/, ""); print }' |
        sort | uniq -c | sort -rn |
        awk '{n=$1; $1=""; sub(/^ /, ""); printf "%s%s %d", (NR > 1 ? ", " : ""), $0, n}')"
      row+=" ${violations:-?} | ${kinds:-none} |"
    done
    echo "${row}"
    lines+=("${row}")
  done
done
if [[ -n "${doc}" ]]; then
  table="$(mktemp)"
  trap 'rm -f "${table}"' EXIT
  {
    echo "Written by \`VY_SEEDS=${seeds} scripts/mutant_counts.sh --doc ${doc} $*\` on $(date -u +%Y-%m-%d) at"
    echo "commit $(git -C "$(dirname "${BASH_SOURCE[0]}")" rev-parse --short HEAD)."
    echo
    printf '%s\n' "${lines[@]}"
  } >"${table}"
  "$(dirname "${BASH_SOURCE[0]}")/doc_table.sh" "${doc}" mutant-table "${table}"
fi
