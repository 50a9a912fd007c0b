#!/usr/bin/env bash
# Runs one seeded explore campaign as shards on a cluster scheduler and merges their results into the report the
# whole campaign gives run in one piece (vy3310sim explore --shard K/N --json, then vy3310sim merge).
#
#   scripts/explore_cluster.sh [options] -- --scenario FILE --seeds A..B [--fault-rate P] [--trace]
#
# Options:
#   --backend slurm|parallel  slurm (default): one Slurm job array, sbatch --array=1-N --wait;
#                             parallel: GNU parallel on this machine, the same shards
#   --shards N                shards (8); each runs the K-th of N even slices of the seeds
#   --cpus-per-task C         processors for each shard (1): its explore --jobs, and Slurm's --cpus-per-task
#   --partition P             Slurm partition (default: the cluster's default)
#   --out DIR                 where the shards' results, output and errors go (a new temporary directory)
#   --tool PATH               vy3310sim (build/x64/tools/vy3310sim); it must be reachable by the same path on
#                             every node, as must the scenario file
#
# Prints the merged report; writes DIR/merged.json. Exit code: merge's (0 clean, 1 violations, 2 bad input) or 2
# when a shard left no result (its error output is shown).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
backend=slurm
shards=8
cpus=1
partition=""
out=""
tool="${repo}/build/x64/tools/vy3310sim"

usage() {
  sed -n '2,18p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

while [[ $# -gt 0 ]]; do
  case "$1" in
    --backend) backend="${2:?}"; shift 2 ;;
    --shards) shards="${2:?}"; shift 2 ;;
    --cpus-per-task) cpus="${2:?}"; shift 2 ;;
    --partition) partition="${2:?}"; shift 2 ;;
    --out) out="${2:?}"; shift 2 ;;
    --tool) tool="${2:?}"; shift 2 ;;
    --) shift; break ;;
    *) echo "explore_cluster: unknown option $1" >&2; usage ;;
  esac
done
explore_args=("$@")
[[ ${#explore_args[@]} -gt 0 ]] || { echo "explore_cluster: give explore's options after --" >&2; usage; }
[[ "${shards}" =~ ^[1-9][0-9]*$ ]] || { echo "explore_cluster: --shards takes a whole number, not ${shards}" >&2; exit 2; }
[[ "${cpus}" =~ ^[1-9][0-9]*$ ]] || { echo "explore_cluster: --cpus-per-task takes a whole number, not ${cpus}" >&2; exit 2; }
for arg in "${explore_args[@]}"; do
  case "${arg}" in
    --shard|--shard=*|--json|--json=*|--jobs|--jobs=*)
      echo "explore_cluster: ${arg} is the script's to set; give --shards and --cpus-per-task instead" >&2
      exit 2 ;;
  esac
done
[[ -x "${tool}" ]] || { echo "explore_cluster: ${tool} is not an executable (build it, or give --tool)" >&2; exit 2; }
if [[ -z "${out}" ]]; then
  out="$(mktemp -d "${TMPDIR:-/tmp}/vy3310-explore-XXXXXX")"
else
  mkdir -p "${out}"
  out="$(cd "${out}" && pwd)"
fi
rm -f "${out}"/shard-*.json "${out}"/shard-*.out "${out}"/shard-*.err "${out}"/merged.json

# One shard's command, K given by the scheduler: ${K} in the text, quoted for a shell.
command_text="$(printf '%q ' "${tool}" explore "${explore_args[@]}" --jobs "${cpus}")"
shard_text() {
  echo "${command_text} --shard ${1}/${shards} --json $(printf '%q' "${out}")/shard-${1}.json"
}

case "${backend}" in
  slurm)
    command -v sbatch >/dev/null || { echo "explore_cluster: sbatch is not installed (Debian's slurm-client)" >&2; exit 2; }
    sbatch_args=(--wait --array="1-${shards}" --cpus-per-task="${cpus}" --job-name=vy3310-explore
      --output="${out}/shard-%a.out" --error="${out}/shard-%a.err")
    [[ -n "${partition}" ]] && sbatch_args+=(--partition="${partition}")
    # A shard that finds violations exits 1, which Slurm counts as a failed task: judge by the results instead.
    sbatch "${sbatch_args[@]}" --wrap "$(shard_text '${SLURM_ARRAY_TASK_ID}')" >"${out}/sbatch.txt" || true
    ;;
  parallel)
    command -v parallel >/dev/null || { echo "explore_cluster: GNU parallel is not installed (Debian's parallel)" >&2; exit 2; }
    jobs=$(( $(nproc) / cpus ))
    (( jobs >= 1 )) || jobs=1
    parallel --will-cite --jobs "${jobs}" \
      "$(shard_text '{}') > $(printf '%q' "${out}")/shard-{}.out 2> $(printf '%q' "${out}")/shard-{}.err" \
      ::: $(seq 1 "${shards}") || true
    ;;
  *) echo "explore_cluster: --backend takes slurm or parallel, not ${backend}" >&2; exit 2 ;;
esac

results=()
for k in $(seq 1 "${shards}"); do
  if [[ ! -s "${out}/shard-${k}.json" ]]; then
    echo "explore_cluster: shard ${k}/${shards} left no result; its errors:" >&2
    cat "${out}/shard-${k}.err" >&2 2>/dev/null || true
    exit 2
  fi
  results+=("${out}/shard-${k}.json")
done
status=0
"${tool}" merge "${results[@]}" --json "${out}/merged.json" || status=$?
echo "explore_cluster: ${shards} shards (${backend}) in ${out}" >&2
exit "${status}"
