#!/usr/bin/env bash
# Checks scripts/explore_cluster.sh: a campaign run as shards and merged prints byte for byte what the campaign
# prints run in one piece, for a clean driver and for one with a planted bug (tests/mutants), whose failing seeds
# and exit code 1 must come through the merge.
#
#   scripts/explore_cluster_check.sh BUILD_DIR           with GNU parallel
#   scripts/explore_cluster_check.sh BUILD_DIR --slurm   also as a Slurm job array, on a single-node Slurm that the
#                                                        check brings up and takes down (scripts/slurm_single_node.sh)
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
[[ $# -ge 1 ]] || { echo "usage: $0 BUILD_DIR [--slurm]" >&2; exit 2; }
build="$(cd "$1" && pwd)"
backends=(parallel)
[[ "${2:-}" == --slurm ]] && backends+=(slurm)
tool="${build}/tools/vy3310sim"
work="${build}/explore_cluster_check"
rm -rf "${work}"
mkdir -p "${work}"

cleanup() {
  if [[ -f "${work}/slurm/slurm.conf" ]]; then "${repo}/scripts/slurm_single_node.sh" stop "${work}/slurm"; fi
}
trap cleanup EXIT

if [[ " ${backends[*]} " == *" slurm "* ]]; then
  eval "$("${repo}/scripts/slurm_single_node.sh" start "${work}/slurm")"
fi

# campaign NAME IMAGE EXPECTED-EXIT SHARDS EXPLORE-ARGS...
campaign() {
  local name="$1" image="$2" expected="$3" shards="$4"
  shift 4
  local status=0
  VY3310_IMAGE="${image}" "${tool}" explore "$@" --jobs 1 >"${work}/${name}.whole" || status=$?
  [[ ${status} -eq ${expected} ]] || { echo "explore_cluster_check: ${name}: explore exited ${status}, not ${expected}" >&2; exit 1; }
  for backend in "${backends[@]}"; do
    status=0
    VY3310_IMAGE="${image}" "${repo}/scripts/explore_cluster.sh" --backend "${backend}" --shards "${shards}" \
      --cpus-per-task 2 --tool "${tool}" --out "${work}/${name}-${backend}" -- "$@" \
      >"${work}/${name}.${backend}" 2>"${work}/${name}.${backend}.err" || status=$?
    if [[ ${status} -ne ${expected} ]]; then
      echo "explore_cluster_check: ${name} on ${backend}: exit ${status}, not ${expected}" >&2
      cat "${work}/${name}.${backend}.err" >&2
      exit 1
    fi
    if ! cmp -s "${work}/${name}.whole" "${work}/${name}.${backend}"; then
      echo "explore_cluster_check: ${name} on ${backend}: the merged report differs from the whole campaign's:" >&2
      diff "${work}/${name}.whole" "${work}/${name}.${backend}" >&2 || true
      exit 1
    fi
    echo "explore_cluster_check: ${name}: ${shards} shards on ${backend} merged into the whole campaign's report"
  done
}

campaign clean "${build}/driver/vy3310.so" 0 5 \
  --scenario "${repo}/scenarios/default_run.toml" --seeds 1..500 --fault-rate 0.06
campaign planted-bug "${build}/tests/mutants/vy3310_mutant_ignores_stop.so" 1 3 \
  --scenario "${repo}/scenarios/default_run.toml" --seeds 1..60 --fault-rate 0
echo "explore_cluster_check: PASS (${backends[*]})"
