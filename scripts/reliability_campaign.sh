#!/usr/bin/env bash
# The campaign at scale: seeded exploration of every example scenario at fault rates 0, 0.02 and 0.06 over a large
# seed range (default a million seeds each), on every processor of this machine or as shards on a cluster
# (scripts/explore_cluster.sh: a Slurm job array or GNU parallel). Not part of ./test.sh: at the default range it
# runs for the better part of an hour on 16 processors. Each failing seed is printed with the command that replays
# it, and any violation fails the script. The last lines are a table: each scenario and rate with its summary line,
# its wall time and seeds per second.
#
#   scripts/reliability_campaign.sh [options] [BUILD]     BUILD: default build/x64
#
# Options:
#   --seeds A..B           seeds per scenario and rate (1..1000000)
#   --backend local|slurm|parallel
#                          local (default): vy3310sim explore --jobs <processors>; slurm or parallel: the shards of
#                          scripts/explore_cluster.sh, merged
#   --shards N             shards per campaign with slurm or parallel (16)
#   --doc FILE             also write the table into FILE between its lines <!-- campaign-table:begin --> and
#                          <!-- campaign-table:end --> (the rest of FILE kept), when no run found a violation
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

fail() {
  echo "reliability_campaign.sh: $*" >&2
  exit 2
}

seeds="1..1000000"
backend=local
shards=16
doc=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --seeds) seeds="${2:?--seeds needs a range A..B}"; shift 2 ;;
    --backend) backend="${2:?--backend needs local, slurm or parallel}"; shift 2 ;;
    --shards) shards="${2:?--shards needs a count}"; shift 2 ;;
    --doc) doc="${2:?--doc needs a file}"; shift 2 ;;
    -*) fail "unknown option $1 (usage: reliability_campaign.sh [--seeds A..B] [--backend local|slurm|parallel] [--shards N] [--doc FILE] [BUILD])" ;;
    *) break ;;
  esac
done
[[ $# -le 1 ]] || fail "one BUILD at most, got: $*"
build="${1:-build/x64}"
tool="${build}/tools/vy3310sim"
[[ -x "${tool}" ]] || fail "${tool} not found; build the ${build##*/} preset first"
[[ "${seeds}" =~ ^([0-9]+)\.\.([0-9]+)$ ]] || fail "--seeds takes A..B, not ${seeds}"
first="${BASH_REMATCH[1]}" last="${BASH_REMATCH[2]}"
(( first <= last )) || fail "--seeds ${seeds}: the range ends before it begins"
count=$(( last - first + 1 ))
case "${backend}" in
  local | slurm | parallel) ;;
  *) fail "--backend is local, slurm or parallel, not ${backend}" ;;
esac
[[ "${shards}" =~ ^[1-9][0-9]*$ ]] || fail "--shards takes a positive count, not ${shards}"
[[ -z "${doc}" ]] || scripts/doc_table.sh --check "${doc}" campaign-table

scenarios=()
for f in scenarios/*.toml; do
  [[ "${f}" == scenarios/scenario_reference.toml ]] && continue
  scenarios+=("${f}")
done

failed=0
rows=()
total_seconds=0
for f in "${scenarios[@]}"; do
  for rate in 0 0.02 0.06; do
    args=(--scenario "${f}" --seeds "${seeds}" --fault-rate "${rate}")
    began=$(date +%s.%N)
    if [[ "${backend}" == local ]]; then
      command="vy3310sim explore ${args[*]} --jobs $(nproc)"
      out="$("${tool}" explore "${args[@]}" --jobs "$(nproc)")" || failed=1
    else
      command="scripts/explore_cluster.sh --backend ${backend} --shards ${shards} -- ${args[*]}"
      # Every node finds the tool and the scenario by the same absolute path.
      out="$(scripts/explore_cluster.sh --backend "${backend}" --shards "${shards}" --tool "$(realpath "${tool}")" \
        -- --scenario "$(realpath "${f}")" "${args[@]:2}")" || failed=1
    fi
    ended=$(date +%s.%N)
    summary="$(echo "${out}" | tail -n 1)"
    [[ "${summary}" == *"; 0 violations in 0 runs" ]] || { failed=1; echo "${out}" | head -n 200; }
    seconds=$(awk -v a="${began}" -v b="${ended}" 'BEGIN { printf "%.3f", b - a }')
    total_seconds=$(awk -v a="${total_seconds}" -v b="${seconds}" 'BEGIN { printf "%.3f", a + b }')
    rate_text=$(awk -v n="${count}" -v s="${seconds}" 'BEGIN { printf "%.0f", (s > 0 ? n / s : 0) }')
    echo "${summary} [$(printf '%.1f' "${seconds}") s, ${rate_text} seeds/s]"
    rows+=("| \`${command}\` | ${summary#*: } | $(printf '%.1f' "${seconds}") | ${rate_text} |")
  done
done

table="$(
  echo "Written by \`scripts/reliability_campaign.sh --seeds ${seeds} --backend ${backend} --doc ${doc:-FILE} ${build}\` on"
  echo "$(date -u +%Y-%m-%d) at commit $(git rev-parse --short HEAD), $(nproc) processors; $(printf '%.0f' "${total_seconds}") s in all."
  echo
  echo "| command | its summary (the last line it printed) | seconds | seeds/s |"
  echo "|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
)"
echo
echo "${table}"
if [[ "${failed}" -ne 0 ]]; then
  echo "reliability_campaign.sh: violations found (above); the table is not written" >&2
  exit 1
fi
if [[ -n "${doc}" ]]; then
  file="$(mktemp)"
  trap 'rm -f "${file}"' EXIT
  echo "${table}" >"${file}"
  scripts/doc_table.sh "${doc}" campaign-table "${file}"
fi
