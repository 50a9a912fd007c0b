#!/usr/bin/env bash
# The reliability runs of the simulated platform, with the tool of a build (default build/x64): seeded
# exploration with and without faults on each example board, the sweep that fails every fallible call of each
# example scenario once, and bounded preemption over the race windows. Any violation fails the script; each
# failing seed or schedule is printed with the command that replays it. The last lines are a table of figures,
# also written to BUILD/reliability.txt.
#
#   scripts/reliability.sh [--doc FILE] [BUILD]   VY_SEEDS (default 2000) seeds per board and fault rate,
#                                                 VY_PREEMPTIONS (default 3) forced switches at most
#
# --doc FILE also writes the figures as a markdown table into FILE, between its lines
# <!-- reliability-table:begin --> and <!-- reliability-table:end --> (the rest of FILE kept), when no run found a
# violation: VY_SEEDS=2000 scripts/reliability.sh --doc docs/reliability.md build/x64.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

doc=""
if [[ "${1:-}" == --doc ]]; then
  [[ $# -ge 2 ]] || { echo "reliability.sh: --doc needs a file" >&2; exit 2; }
  doc="$2"
  shift 2
fi
[[ "${1:-}" != -* ]] || { echo "reliability.sh: unknown option $1 (usage: reliability.sh [--doc FILE] [BUILD])" >&2; exit 2; }
build="${1:-build/x64}"
tool="${build}/tools/vy3310sim"
seeds="${VY_SEEDS:-2000}"
bound="${VY_PREEMPTIONS:-3}"
if [[ ! -x "${tool}" ]]; then
  echo "reliability.sh: ${tool} not found; build the ${build##*/} preset first" >&2
  exit 2
fi
[[ -z "${doc}" ]] || scripts/doc_table.sh --check "${doc}" reliability-table

# Scenarios whose board brings the chip up, and the wrong-identity board, which the driver must refuse on every
# seed (its script expects the refusal; the other example scenarios share these boards, so their campaigns repeat
# these).
explored=(scenarios/default_run.toml scenarios/bus_stall.toml scenarios/no_rotm.toml scenarios/bring_up_wrong_identity.toml)
swept=()
for f in scenarios/*.toml; do
  [[ "${f}" == scenarios/scenario_reference.toml ]] && continue
  swept+=("${f}")
done
races=(scenarios/races/*.toml)

failed=0
rows=()
commands=()
summaries=()
run() {
  # Runs one command, keeps its last line (the summary) and notes a failure without stopping. For the document's
  # table: the command as typed, and its summary without the scenario it starts with (the command names it).
  local scenario="$1"
  shift
  commands+=("vy3310sim ${*:2}")
  local out
  if ! out="$("$@")"; then
    failed=1
    echo "${out}"
  fi
  echo "${out}" | tail -n 1
  rows+=("$(echo "${out}" | tail -n 1)")
  summaries+=("${rows[-1]#"${scenario}: "}")
}

echo "== seeded exploration: seeds 1..${seeds} per board, without faults and with 6% platform faults and bus bursts"
for f in "${explored[@]}"; do
  run "${f}" "${tool}" explore --scenario "${f}" --seeds "1..${seeds}" --fault-rate 0
  run "${f}" "${tool}" explore --scenario "${f}" --seeds "1..${seeds}" --fault-rate 0.06
done
echo
echo "== systematic faults: every fallible call of each example scenario failed in its own run"
for f in "${swept[@]}"; do
  run "${f}" "${tool}" faults "${f}"
done
echo
echo "== bounded preemption: every schedule with at most ${bound} forced switches"
for f in "${races[@]}"; do
  run "${f}" "${tool}" explore --scenario "${f}" --preemptions "${bound}"
done

{
  echo "reliability figures ($(date -u +%Y-%m-%d), ${tool}):"
  for row in "${rows[@]}"; do echo "  ${row}"; done
} | tee "${build}/reliability.txt"
if [[ ${failed} -ne 0 ]]; then
  echo "reliability.sh: violations found (above, each with its replay command)${doc:+; ${doc} left as it was}" >&2
  exit 1
fi

if [[ -n "${doc}" ]]; then
  commit="$(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
  git diff --quiet HEAD -- . ':!docs' 2>/dev/null || commit="${commit} with local changes"
  table="$(mktemp)"
  trap 'rm -f "${table}"' EXIT
  {
    echo "Written by \`VY_SEEDS=${seeds} VY_PREEMPTIONS=${bound} scripts/reliability.sh --doc ${doc} ${build}\` on"
    echo "$(date -u +%Y-%m-%d) at commit ${commit}."
    echo
    echo "| command | its summary (the last line it printed) |"
    echo "|---|---|"
    for i in "${!rows[@]}"; do
      echo "| \`${commands[i]}\` | ${summaries[i]} |"
    done
  } >"${table}"
  scripts/doc_table.sh "${doc}" reliability-table "${table}"
fi
