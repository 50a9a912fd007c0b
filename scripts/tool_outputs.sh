#!/usr/bin/env bash
# Every command of vy3310sim once, its standard output, standard error, exit code and the files it writes kept
# under OUTDIR, so that two builds of the tool can be compared with `diff -r` (a reorganisation that keeps
# behaviour shows no difference). Runs are in virtual time, where the output is the same byte for byte; the
# commands run in OUTDIR/cwd with the example files linked in, so every path they print is the same for any
# build. The program is started as `vy3310sim` (its help shows that name, not its path) and the folder's own path
# in what the commands print (iasl names its files in full) is written as OUTDIR.
#
# Usage: scripts/tool_outputs.sh OUTDIR TOOL
#   OUTDIR  a folder that does not exist yet (it is never overwritten)
#   TOOL    the vy3310sim program, e.g. build/x64/tools/vy3310sim
set -uo pipefail

if [[ $# -ne 2 ]]; then
  echo "usage: scripts/tool_outputs.sh OUTDIR TOOL" >&2
  exit 2
fi
out="$1"
tool="$(realpath -e "$2")" || { echo "tool_outputs: no such tool: $2" >&2; exit 2; }
source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [[ -e "${out}" ]]; then
  echo "tool_outputs: ${out} exists already; give a new folder" >&2
  exit 2
fi
mkdir -p "${out}/cwd" "${out}/results"
out="$(realpath "${out}")"
ln -s "${source_dir}/scenarios" "${out}/cwd/scenarios"
cd "${out}/cwd" || exit 2

count=0
# case NAME ARGS...: runs the tool with ARGS, keeping NAME.out, NAME.err and NAME.rc.
case_() {
  local name="$1"
  shift
  (exec -a vy3310sim "${tool}" "$@") > "${out}/results/${name}.out" 2> "${out}/results/${name}.err" < /dev/null
  echo $? > "${out}/results/${name}.rc"
  count=$((count + 1))
}

# Help and version.
case_ help --help
case_ version --version
case_ none
case_ unknown fly
for command in run rotm firmware mounting scenario explore merge faults; do
  case_ "help-${command}" "${command}" --help
done

# run: the default board and every example board, the formats, every output.
case_ run-default run --virtual --seconds 1
case_ run-csv run --virtual --seconds 1 --format csv
case_ run-jsonl run --virtual --seconds 1 --format jsonl --interval-ms 50
case_ run-seed run --virtual --seconds 1 --seed 7
case_ run-outputs run --virtual --seconds 0.5 --out run.csv --format csv --bus-log bus.log --debug-log debug.log \
  --bus-vcd bus.vcd
case_ run-jsonl-out run --virtual --seconds 0.5 --out run.jsonl --format jsonl
case_ run-plot run --virtual --seconds 0.5 --plot run.svg
for board in scenarios/boards/*.toml; do
  case_ "run-board-$(basename "${board}" .toml)" run --virtual --seconds 0.5 --board "${board}" \
    --debug-log "debug-$(basename "${board}" .toml).log"
done
# Bad input to run.
case_ run-bad-format run --format xml
case_ run-missing-board run --board /nonexistent/board.toml
case_ run-bad-seconds run --seconds nan
case_ run-bad-interval run --interval-ms 0
case_ run-bad-seed run --seed -1
printf 'name = "x"\n[chip]\nidentty = 0x48\n' > bad_key.toml
case_ run-unknown-key run --virtual --board bad_key.toml
printf 'name = "x"\n[chip\n' > bad_syntax.toml
case_ run-bad-syntax run --virtual --board bad_syntax.toml
printf 'name = 5\n' > bad_type.toml
case_ run-bad-type run --virtual --board bad_type.toml
mkdir -p existing.csv
case_ run-out-is-folder run --virtual --seconds 0.1 --out existing.csv
case_ run-out-no-folder run --virtual --seconds 0.1 --out no/such/folder/run.csv

# rotm and firmware.
case_ rotm-proper rotm "0 -1 0" "1 0 0" "0 0 1"
case_ rotm-proper-json rotm "0 -1 0" "1 0 0" "0 0 1" --json
case_ rotm-reflection rotm "1 0 0" "0 1 0" "0 0 -1"
case_ rotm-bad-text rotm "1 0 x" "0 1 0" "0 0 1"
case_ rotm-bad-text-json rotm "1 0 x" "0 1 0" "0 0 1" --json
case_ rotm-two-rows rotm "1 0 0" "0 1 0"
for asl in scenarios/firmware/*.asl; do
  case_ "firmware-$(basename "${asl}" .asl)" firmware "${asl}"
  case_ "firmware-$(basename "${asl}" .asl)-json" firmware "${asl}" --json
done
case_ firmware-missing firmware /nonexistent.asl

# mounting: a run of the built-in board and of the tilted one, read back in both formats.
case_ mounting-run-csv run --virtual --seconds 20 --format csv --out turning.csv
case_ mounting-run-jsonl run --virtual --seconds 20 --format jsonl --out turning.jsonl
case_ mounting-csv mounting turning.csv
case_ mounting-jsonl mounting turning.jsonl --json
case_ mounting-tilted-run run --virtual --seconds 20 --format csv --out tilted.csv \
  --board scenarios/boards/tilted_chip.toml
case_ mounting-tilted mounting tilted.csv --board scenarios/boards/tilted_chip.toml
case_ mounting-tilted-json mounting tilted.csv --board scenarios/boards/tilted_chip.toml --json
case_ mounting-short mounting run.csv
printf 'time,x\n1,2\n' > bad_run.csv
case_ mounting-bad-run mounting bad_run.csv
case_ mounting-bad-run-json mounting bad_run.csv --json
case_ mounting-bad-board mounting turning.csv --board bad_key.toml

# scenario: every example scenario (the real-time one runs on the steady clock; its output is kept all the same).
for scenario in scenarios/*.toml scenarios/races/*.toml; do
  name="$(basename "${scenario}" .toml)"
  [[ "${name}" == real_time_cycling ]] && continue
  case_ "scenario-${name}" scenario "${scenario}"
done
case_ scenario-vcd scenario scenarios/power_cycling.toml --bus-vcd scenario.vcd
case_ scenario-bad-key scenario bad_key.toml
case_ scenario-vcd-no-folder scenario scenarios/power_cycling.toml --bus-vcd no/such/folder/b.vcd

# explore: seeded, with faults, sharded and merged, bounded, a replayed schedule, traced.
case_ explore-seeds explore --scenario scenarios/default_run.toml --seeds 1..40
case_ explore-faults explore --scenario scenarios/default_run.toml --seeds 1..40 --fault-rate 0.06
case_ explore-one-seed-trace explore --scenario scenarios/default_run.toml --seeds 5 --fault-rate 0.06 --trace
case_ explore-jobs1 explore --scenario scenarios/power_cycling.toml --seeds 1..30 --jobs 1
case_ explore-shard1 explore --scenario scenarios/default_run.toml --seeds 1..60 --shard 1/2 --json a.json
case_ explore-shard2 explore --scenario scenarios/default_run.toml --seeds 1..60 --shard 2/2 --json b.json
case_ merge merge a.json b.json --json merged.json
case_ merge-bad merge bad_key.toml
case_ explore-bounded explore --scenario scenarios/races/power_down_at_grid.toml --preemptions 2
case_ explore-bounded-limit explore --scenario scenarios/races/teardown_during_reading.toml --preemptions 1 --limit 5
case_ explore-switches explore --scenario scenarios/races/power_down_at_grid.toml --switches 4,7 --trace
case_ explore-bad-seeds explore --scenario scenarios/default_run.toml --seeds 9..1
case_ explore-bad-shard explore --scenario scenarios/default_run.toml --seeds 1..10 --shard 3/2
case_ explore-bad-rate explore --scenario scenarios/default_run.toml --fault-rate 2

# faults.
case_ faults-default faults scenarios/default_run.toml
case_ faults-power faults scenarios/power_cycling.toml
case_ faults-bad faults bad_key.toml

grep -rlF "${out}" "${out}/results" | xargs -r sed -i "s|${out}|OUTDIR|g"
echo "tool_outputs: ${count} commands of ${tool} recorded under ${out}"
