#!/usr/bin/env bash
# Builds vy3310bench (the x64 preset, into its own folder), runs every benchmark beside its reference in the same
# run, and prints one markdown table: figure, value, reference or goal, and the command that measures it.
#
#   scripts/bench.sh            the full run (30 s real-time runs, one to a hundred simulated hours; ~4 minutes)
#   scripts/bench.sh --smoke    the same with short durations: checks that everything runs, measures nothing
#
# Options: --build-dir DIR (default build/bench), --x86-build DIR (the 32-bit build whose tool runs the shipping
# image beside the shared object, default build/x86; its tool and both images are built there), --keep DIR (leave
# the raw results there), --doc FILE (also write the table into FILE between its lines <!-- bench-table:begin -->
# and <!-- bench-table:end -->, the rest of FILE kept: scripts/bench.sh --build-dir build/x64 --doc
# docs/benchmarks.md; checked before the run, written after it).
# Needs what scripts/setup.sh installs: Google Benchmark, valgrind (callgrind), rt-tests (cyclictest), jq.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

invocation="scripts/bench.sh${*:+ $*}"
smoke=0
build=build/bench
x86_build=build/x86
keep=""
doc=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --smoke) smoke=1 ;;
    --build-dir) build="$2"; shift ;;
    --x86-build) x86_build="$2"; shift ;;
    --keep) keep="$2"; shift ;;
    --doc) doc="$2"; shift ;;
    *) echo "bench.sh: unknown option $1 (--smoke, --build-dir DIR, --x86-build DIR, --keep DIR, --doc FILE)" >&2; exit 2 ;;
  esac
  shift
done

[[ -z "${doc}" ]] || scripts/doc_table.sh --check "${doc}" bench-table

for tool in cmake valgrind cyclictest jq /usr/bin/time; do
  if ! command -v "${tool}" >/dev/null 2>&1; then
    echo "bench.sh: ${tool} not found; run scripts/setup.sh" >&2
    exit 1
  fi
done

echo "bench.sh: building vy3310bench in ${build}" >&2
cmake --preset x64 -B "${build}" >"${build}.configure.log" 2>&1 || { cat "${build}.configure.log" >&2; exit 1; }
cmake --build "${build}" --target vy3310bench callgrind_objects vy3310 vy3310sim >"${build}.build.log" 2>&1 ||
  { tail -50 "${build}.build.log" >&2; exit 1; }
bench="${build}/bench/vy3310bench"
objects="${build}/bench/callgrind_objects"
if [[ ! -x "${bench}" ]]; then
  echo "bench.sh: ${bench} was not built (is Google Benchmark installed? see scripts/setup.sh)" >&2
  exit 1
fi

# The shipping image runs only in the 32-bit build: its tool, the shared object and vy3310.sys (linked by the build
# with mingw-w64).
echo "bench.sh: building the 32-bit tool and both driver images in ${x86_build}" >&2
cmake --preset x86 -B "${x86_build}" >"${x86_build}.configure.log" 2>&1 || { cat "${x86_build}.configure.log" >&2; exit 1; }
cmake --build "${x86_build}" --target vy3310sim vy3310 vy3310_sys >"${x86_build}.build.log" 2>&1 ||
  { tail -50 "${x86_build}.build.log" >&2; exit 1; }
x86_tool="${x86_build}/tools/vy3310sim"
x86_so="${x86_build}/driver/vy3310.so"
x86_sys="${x86_build}/native_image/vy3310.sys"

load_at_start="$(cut -d' ' -f1-3 /proc/loadavg)"
out="$(mktemp -d)"
trap '[[ -n "${keep}" ]] && { mkdir -p "${keep}"; cp -r "${out}"/. "${keep}"; }; rm -rf "${out}"' EXIT

# The benchmarks by the durations of this mode: a reference run and runs with N times the devices or the time.
if [[ ${smoke} -eq 1 ]]; then
  mode=(--smoke)
  rt_seconds=1
  base="devices:1/sim_s:10" dev_a="devices:2/sim_s:10" dev_b="devices:4/sim_s:10"
  time_a="devices:1/sim_s:20" time_b="devices:1/sim_s:40" kept="devices:1/sim_s:10/kept"
  cost_a=10 cost_b=20 cost=10
  tool_hours=(60 600 6000)  # seconds of virtual time for vy3310sim run's peak memory
  tool_seconds=60 explore_seeds=200
  image_runs=1
else
  mode=()
  rt_seconds=30
  base="devices:1/sim_s:3600" dev_a="devices:8/sim_s:3600" dev_b="devices:64/sim_s:360"
  time_a="devices:1/sim_s:36000" time_b="devices:1/sim_s:360000"
  kept="devices:1/sim_s:3600/kept"
  cost_a=60 cost_b=120 cost=600
  tool_hours=(3600 36000 360000)
  tool_seconds=3600 explore_seeds=20000
  image_runs=5
fi
sim_tool="${build}/tools/vy3310sim"
processors="$(nproc)"

# A command's wall time in seconds, into ${out}/NAME.wall; its standard output into ${out}/NAME.out. Exit code 1
# (the run found a failure: explore's violations) is a result too; 2 and up stop the run.
timed() {
  local name="$1"
  shift
  local began ended status=0
  began="$(date +%s.%N)"
  "$@" >"${out}/${name}.out" 2>"${out}/${name}.err" || status=$?
  (( status <= 1 )) || { cat "${out}/${name}.err" >&2; return 1; }
  ended="$(date +%s.%N)"
  awk -v a="${began}" -v b="${ended}" 'BEGIN { printf "%.3f", b - a }' >"${out}/${name}.wall"
}
bench_cmd="${bench}${mode:+ ${mode[*]}}"

# One benchmark into its own JSON file; any error it reports stops the run.
run_bench() {
  local name="$1" filter="$2"
  shift 2
  local repeat=()
  if [[ "${1:-}" == env && "${2:-}" == VY_BENCH_REPETITIONS=* ]]; then
    repeat=(--benchmark_repetitions="${2#*=}")
    shift 2
  fi
  "$@" "${bench}" "${mode[@]}" "${repeat[@]}" --benchmark_filter="${filter}" --benchmark_out="${out}/${name}.json" \
    --benchmark_out_format=json >"${out}/${name}.log" 2>&1 || { cat "${out}/${name}.log" >&2; return 1; }
  if jq -e '[.benchmarks[] | select(.error_occurred == true)] | length > 0' "${out}/${name}.json" >/dev/null; then
    jq -r '.benchmarks[] | select(.error_occurred == true) | "\(.name): \(.error_message)"' "${out}/${name}.json" >&2
    return 1
  fi
  if ! jq -e '.benchmarks | length > 0' "${out}/${name}.json" >/dev/null; then
    echo "bench.sh: no benchmark matched ${filter}" >&2
    return 1
  fi
}
# A counter of the one benchmark in a result file (the median of its repetitions when it was repeated).
get() { jq -r "([.benchmarks[] | select(.aggregate_name == \"median\")] + .benchmarks)[0].$2" "${out}/$1.json"; }
fmt() { awk -v v="$1" -v p="${2:-1}" 'BEGIN { printf "%.*f", p, v }'; }

# cyclictest's p50, p99 and max (microseconds) from its histogram; the time taken (real, user, system seconds).
cyclic() {
  local name="$1" interval_us="$2"
  local TIMEFORMAT='%R %U %S'
  { time cyclictest -q -t1 -i "${interval_us}" -D "${rt_seconds}" -h 100000 --default-system \
      --json="${out}/${name}.json" >"${out}/${name}.log" 2>&1; } 2>"${out}/${name}.time"
}
cyclic_percentiles() {
  jq -r '.thread["0"] | (.histogram | to_entries | map([(.key | tonumber), .value]) | sort_by(.[0])) as $h
    | ($h | map(.[1]) | add) as $n
    | [0.5, 0.99] | map(. as $q | ($q * $n | ceil) as $r
        | reduce $h[] as $e ({c: 0, v: null}; if .v == null then (.c += $e[1]) | (if .c >= $r then .v = $e[0] else . end) else . end)
        | .v) | @tsv' "${out}/$1.json"
}
cyclic_max() { jq -r '.thread["0"].max' "${out}/$1.json"; }

echo "bench.sh: real time, ${rt_seconds} s at 10 ms and at 100 ms, each beside cyclictest at the same interval" >&2
pids=()
run_bench rt10 "^realtime/interval_ms:10/" & pids+=($!)
cyclic ct10 10000 & pids+=($!)
run_bench rt100 "^realtime/interval_ms:100/" & pids+=($!)
cyclic ct100 100000 & pids+=($!)
for pid in "${pids[@]}"; do wait "${pid}"; done

echo "bench.sh: the driver's own cost under callgrind (${cost_a} s and ${cost_b} s of virtual time)" >&2
for seconds in "${cost_a}" "${cost_b}"; do
  run_bench "cg${seconds}" "^driver_cost/sim_s:${seconds}/" \
    valgrind --tool=callgrind --callgrind-out-file="${out}/callgrind.${seconds}" &
done
wait
for seconds in "${cost_a}" "${cost_b}"; do
  "${objects}" "${out}/callgrind.${seconds}" vy3310.so >"${out}/objects.${seconds}"
done

echo "bench.sh: virtual time" >&2
run_bench cost "^driver_cost/sim_s:${cost}/"
run_bench base "^virtual_speed/${base}/iter" env VY_BENCH_REPETITIONS=3
run_bench dev_a "^virtual_speed/${dev_a}/iter"
run_bench dev_b "^virtual_speed/${dev_b}/iter"
run_bench time_a "^virtual_speed/${time_a}/iter"
run_bench time_b "^virtual_speed/${time_b}/iter"
run_bench kept "^virtual_speed/${kept}/iter"

# vy3310sim run itself, every output on (samples, bus log and debug log to /dev/null, written through the same
# buffers as a file; the plot to a file): its peak resident memory by /usr/bin/time, for three lengths of run.
echo "bench.sh: vy3310sim run at 10 ms for ${tool_hours[*]} s of virtual time, every output on" >&2
sim_tool="${build}/tools/vy3310sim"
tool_cmd() {
  echo "${sim_tool} run --virtual --seconds $1 --interval-ms 10 --format csv --out /dev/null --bus-log /dev/null" \
    "--debug-log /dev/null --plot ${2:-PLOT.png}"
}
for seconds in "${tool_hours[@]}"; do
  # shellcheck disable=SC2046
  /usr/bin/time -f '%M %e' -o "${out}/tool${seconds}.time" $(tool_cmd "${seconds}" "${out}/tool${seconds}.png") >/dev/null 2>"${out}/tool${seconds}.log" ||
    { cat "${out}/tool${seconds}.log" >&2; exit 1; }
done
tool_rss() { awk '{ printf "%.1f", $1 / 1024 }' "${out}/tool$1.time"; }
tool_wall() { awk '{ printf "%.1f", $2 }' "${out}/tool$1.time"; }
echo "bench.sh: the tool: ${tool_seconds} s at 100 Hz to CSV; explore over ${explore_seeds} seeds, one process and ${processors}" >&2
timed tool "${sim_tool}" run --virtual --seconds "${tool_seconds}" --interval-ms 10 --format csv --out "${out}/tool.csv"
timed explore1 "${sim_tool}" explore --scenario scenarios/default_run.toml --seeds "1..${explore_seeds}" --jobs 1
timed exploreN "${sim_tool}" explore --scenario scenarios/default_run.toml --seeds "1..${explore_seeds}" --jobs "${processors}"
cmp -s "${out}/explore1.out" "${out}/exploreN.out" || { echo "bench.sh: explore --jobs ${processors} printed what --jobs 1 did not" >&2; exit 1; }

# The counted run through the 32-bit tool on each driver image, the two taking turns (so a change in the machine's
# load falls on both): its processor time (user and system) and wall time, by /usr/bin/time.
echo "bench.sh: ${tool_seconds} s at 100 Hz through the 32-bit tool on vy3310.so and vy3310.sys, ${image_runs} runs each" >&2
for _ in $(seq 1 "${image_runs}"); do
  for image in so sys; do
    path="${x86_so}"
    [[ "${image}" == sys ]] && path="${x86_sys}"
    VY3310_IMAGE="$(realpath "${path}")" /usr/bin/time -f '%e %U %S' -a -o "${out}/image.${image}.time" \
      "${x86_tool}" run --virtual --seconds "${tool_seconds}" --interval-ms 10 --format csv --out "${out}/image.csv" \
      >/dev/null 2>"${out}/image.${image}.log" || { cat "${out}/image.${image}.log" >&2; exit 1; }
  done
done

# --- Figures ---------------------------------------------------------------------------------------------------

# The driver image's own instructions and its calls into the platform, per sample: the difference between the two
# callgrind runs over the difference of their samples, so the bring-up and teardown cancel out.
self_ir() { awk -F'\t' '$1 == "object" && $3 ~ /vy3310\.so$/ { print $2 }' "${out}/objects.$1"; }
# The simulation's builds instrument the driver's floating-point functions: their entry hooks
# (__cyg_profile_func_enter and _exit, the verifier's check of the saved state) are counted apart, as the real
# platform has none.
hook='^__cyg_profile_func_(enter|exit)'
calls_out() { awk -F'\t' -v h="${hook}" '$1 == "call" && $5 !~ h { n += $2 } END { print n + 0 }' "${out}/objects.$1"; }
hooks_out() { awk -F'\t' -v h="${hook}" '$1 == "call" && $5 ~ h { n += $2 } END { print n + 0 }' "${out}/objects.$1"; }
hooks_cost() { awk -F'\t' -v h="${hook}" '$1 == "call" && $5 ~ h { n += $3 } END { print n + 0 }' "${out}/objects.$1"; }
# The instructions of the driver's calls into the platform, everything they run included (the call records'
# inclusive cost): what the platform spends for the driver's sample.
calls_cost() { awk -F'\t' -v h="${hook}" '$1 == "call" && $5 !~ h { n += $3 } END { print n + 0 }' "${out}/objects.$1"; }
calls_not_platform() { awk -F'\t' -v p="$(basename "${bench}")" '$1 == "call" && $4 !~ p { n += $2 } END { print n + 0 }' "${out}/objects.$1"; }
samples_a=$(get "cg${cost_a}" samples) samples_b=$(get "cg${cost_b}" samples)
per_sample() { awk -v a="$1" -v b="$2" -v sa="${samples_a}" -v sb="${samples_b}" 'BEGIN { printf "%.1f", (b - a) / (sb - sa) }'; }
driver_ir=$(per_sample "$(self_ir "${cost_a}")" "$(self_ir "${cost_b}")")
platform_calls=$(per_sample "$(calls_out "${cost_a}")" "$(calls_out "${cost_b}")")
platform_ir=$(per_sample "$(calls_cost "${cost_a}")" "$(calls_cost "${cost_b}")")
platform_ratio=$(awk -v p="${platform_ir}" -v d="${driver_ir}" 'BEGIN { printf "%.1f", (d > 0 ? p / d : 0) }')
hook_calls=$(per_sample "$(hooks_out "${cost_a}")" "$(hooks_out "${cost_b}")")
hook_ir=$(per_sample "$(hooks_cost "${cost_a}")" "$(hooks_cost "${cost_b}")")
other_calls=$(per_sample "$(calls_not_platform "${cost_a}")" "$(calls_not_platform "${cost_b}")")
# Each service the driver calls per sample, with the instructions one call of it costs (everything it runs).
call_mix=$(join -t$'\t' -1 1 -2 1 \
  <(awk -F'\t' -v h="${hook}" '$1 == "call" && $5 !~ h { print $5 "\t" $2 "\t" $3 }' "${out}/objects.${cost_a}" | sort) \
  <(awk -F'\t' -v h="${hook}" '$1 == "call" && $5 !~ h { print $5 "\t" $2 "\t" $3 }' "${out}/objects.${cost_b}" | sort) |
  awk -F'\t' -v sa="${samples_a}" -v sb="${samples_b}" 'BEGIN {
      split("request_create WdfRequestCreate object_delete WdfObjectDelete send_ioctl WdfIoTargetSendIoctlSynchronously " \
            "send_write WdfIoTargetSendWriteSynchronously wait_lock_acquire WdfWaitLockAcquire " \
            "wait_lock_release WdfWaitLockRelease sample_ready SENSOR_CLX_SampleReady", w, " ")
      for (i = 1; i < length(w); i += 2) service[w[i]] = w[i + 1] }
    { n = ($4 - $2) / (sb - sa); if (n >= 0.05) {
      name = $1; sub(/\([^()]*\)$/, "", name); sub(/.*::/, "", name); if (name in service) name = service[name]
      printf "%s%s %.0f x %.0f", sep, name, n, ($5 - $3) / ($4 - $2); sep = ", " } }')

# The platform's shared parts, each by its inclusive instructions per sample (what it runs included, so the parts
# overlap and do not add up to the total): what bounds the platform's cost. The call tree's "*" lines give each
# function's own inclusive cost, summed over all of its callers; a function whose inlined code callgrind files under
# the headers it came from has several such lines, and the largest is the whole function's.
parts=(
  "entry (scheduler lock, preemption point)|:sim::Platform::enter() ["
  "call-site lookup|:sim::call_site_of(void const*) ["
  "lock-order checks|:sim::LockOrder::acquired(|:sim::LockOrder::released(|:sim::LockOrder::holds_any("
  "framework object table|:sim::Framework::create(|:sim::Framework::remove(|:sim::Framework::find_live("
  "scheduler waits and hand-overs|:sim::Scheduler::wait("
  "chip model and field|:sim::i2c::FaultyDevice::execute("
  "bus log|:sim::i2c::BusLog::append("
  "class extension's sample checks|:sim::ClassExtension::sample_ready("
  "floating-point state|:sim::FloatStates::save(|:sim::FloatStates::restore("
)
for seconds in "${cost_a}" "${cost_b}"; do
  # From the scratch folder: run inside the source tree, callgrind_annotate merges some functions' records wrongly.
  (cd "${out}" && callgrind_annotate --inclusive=yes --tree=calling --auto=no --threshold=100 "callgrind.${seconds}") \
    >"${out}/inclusive.${seconds}" 2>/dev/null ||
    { echo "bench.sh: callgrind_annotate failed on ${out}/callgrind.${seconds}" >&2; exit 1; }
done
part_ir() {
  local IFS='|' names
  read -r -a names <<<"$2"
  awk -v list="${names[*]:1}" 'BEGIN { n = split(list, f, "|") }
    / \*  / { for (i = 1; i <= n; ++i) if (index($0, f[i])) { v = $1; gsub(",", "", v); if (v + 0 > most[i]) most[i] = v + 0 } }
    END { for (i = 1; i <= n; ++i) total += most[i]; print total + 0 }' "${out}/inclusive.$1"
}
part_mix=""
declare -A part_per_sample
for part in "${parts[@]}"; do
  label="${part%%|*}"
  part_per_sample["${label}"]=$(per_sample "$(part_ir "${cost_a}" "${part}")" "$(part_ir "${cost_b}" "${part}")")
  part_mix+="${part_mix:+, }${label} ${part_per_sample["${label}"]%.*}"
done
# What no leaner check can remove: the simulated chip's work and the worker's one wait a sample, against the goal.
floor_ir=$(awk -v a="${part_per_sample["chip model and field"]}" -v b="${part_per_sample["scheduler waits and hand-overs"]}" \
  'BEGIN { printf "%.0f", a + b }')
budget_ir=$(awk -v d="${driver_ir}" 'BEGIN { printf "%.0f", 3 * d }')

# The median over an image's runs of its processor time (user and system) or, with "wall", its wall time.
image_median() {
  awk -v what="${2:-cpu}" '{ print (what == "wall" ? $1 : $2 + $3) }' "${out}/image.$1.time" | sort -n |
    awk '{ v[NR] = $1 } END { printf "%.2f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
image_gap() { awk -v a="$(image_median so "$1")" -v b="$(image_median sys "$1")" 'BEGIN { printf "%+.1f %%", 100 * (b - a) / a }'; }
wake() { echo "$(fmt "$(get "$1" wake_p50_us)") / $(fmt "$(get "$1" wake_p99_us)") / $(fmt "$(get "$1" wake_max_us)")"; }
stamp() { echo "$(fmt "$(get "$1" stamp_p50_us)") / $(fmt "$(get "$1" stamp_p99_us)") / $(fmt "$(get "$1" stamp_max_us)")"; }
cyc() { read -r p50 p99 < <(cyclic_percentiles "$1"); echo "${p50} / ${p99} / $(cyclic_max "$1")"; }
p99_gap() { awk -v s="$(get "$1" wake_p99_us)" -v c="$(cyclic_percentiles "$2" | cut -f2)" \
  'BEGIN { d = s - c; printf "%+.1f us: %s", d, d <= 50 ? "met" : "not met" }'; }
# "met" or "not met": VALUE against a goal of OP BOUND (>=, <= or <).
goal_met() { awk -v v="$1" -v op="$2" -v b="$3" 'BEGIN { ok = op == ">=" ? v >= b : op == "<=" ? v <= b : v < b; printf "%s", ok ? "met" : "not met" }'; }
cyclic_cpu_share() { awk '{ printf "%.6f", ($2 + $3) / $1 }' "${out}/$1.time"; }
cyclic_cpu() { awk '{ printf "%.2f %%", 100 * ($2 + $3) / $1 }' "${out}/$1.time"; }

speed() { fmt "$(get "$1" sim_s_per_wall_s)" 0; }
# Wall time per device-hour against the one-device run's.
ratio() { awk -v w="$(get "$1" wall_s_per_device_hour)" -v b="$(get base wall_s_per_device_hour)" 'BEGIN { printf "%.2f", w / b }'; }
wall() { fmt "$(get "$1" wall_s)" 2; }

cyclic_cmd() { echo "\`cyclictest -q -t1 -i $1 -D ${rt_seconds} -h 100000 --default-system --json=FILE\`"; }
rt_cmd() { echo "\`${bench_cmd} --benchmark_filter='^realtime/interval_ms:$1/'\`"; }
vs_cmd() { echo "\`${bench_cmd} --benchmark_filter='^virtual_speed/$1/iter'${2:+ $2}\`"; }
cost_cmd="\`${bench_cmd} --benchmark_filter='^driver_cost/sim_s:${cost}/'\`"
cg_cmd="\`valgrind --tool=callgrind ${bench_cmd} --benchmark_filter='^driver_cost/sim_s:S/'\` for S = ${cost_a}, ${cost_b}, then \`${objects} callgrind.out.PID vy3310.so\`"

lost10=$(awk -v v="$(get rt10 virtual_samples)" -v r="$(get rt10 samples)" 'BEGIN { printf "%d", v - r }')
devices() { local d="${1%%/*}"; echo "${d#devices:}"; }
hours_label() { awk -v s="$1" 'BEGIN { if (s >= 360) printf "%.3g h", s / 3600; else printf "%.0f s", s }'; }
base_s=$(get base simulated_s)

# Where the table was measured: the command, the date, the commit, the machine's processors and load.
commit="$(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
git diff --quiet HEAD -- . ':!docs' 2>/dev/null || commit="${commit} with local changes"

table() {
  [[ ${smoke} -eq 1 ]] && echo "_Smoke run: short durations, the figures mean nothing._" && echo
  echo "Written by \`${invocation}\` on $(date -u +%Y-%m-%d) at commit ${commit}, on $(nproc) processors; load"
  echo "average $(echo "${load_at_start}" | tr ' ' /) at the start, $(cut -d' ' -f1-3 /proc/loadavg | tr ' ' /) at the end (1, 5 and 15 minutes)."
  echo
  echo "| figure | value | reference / goal | command |"
  echo "|---|---|---|---|"
  echo "| wake-up lateness at 10 ms, p50 / p99 / max (us), ${rt_seconds} s | $(wake rt10) | cyclictest at 10 ms: $(cyc ct10); goal p99 within 50 us of it: $(p99_gap rt10 ct10) | $(rt_cmd 10); $(cyclic_cmd 10000) |"
  echo "| wake-up lateness at 100 ms, p50 / p99 / max (us), ${rt_seconds} s | $(wake rt100) | cyclictest at 100 ms: $(cyc ct100); goal p99 within 50 us of it: $(p99_gap rt100 ct100) | $(rt_cmd 100); $(cyclic_cmd 100000) |"
  echo "| sample timestamp after its grid point at 10 ms, p50 / p99 / max (us) | $(stamp rt10) | $(fmt "$(get rt10 virtual_stamp_p50_us)") in virtual time (the reading's bus time) | $(rt_cmd 10) |"
  echo "| sample timestamp after its grid point at 100 ms, p50 / p99 / max (us) | $(stamp rt100) | $(fmt "$(get rt100 virtual_stamp_p50_us)") in virtual time | $(rt_cmd 100) |"
  echo "| drift at 100 ms: grid points lost or gained; the last grid point's offset from the first's grid | $(fmt "$(get rt100 grid_points_lost)" 0) points; $(fmt "$(get rt100 phase_drift_us)") us after $(get rt100 samples) samples | goal 0 points ($(fmt "$(get rt100 virtual_grid_points_lost)" 0) in virtual time) | $(rt_cmd 100) |"
  echo "| drift at 10 ms: samples and mean period | $(get rt10 samples) samples, $(fmt "$(get rt10 mean_period_us)") us | virtual time: $(get rt10 virtual_samples) samples, $(fmt "$(get rt10 virtual_mean_period_us)") us (the 10 ms floor: each period is 10 ms after the last reading ended); ${lost10} fewer in real time, each late wake-up lengthening its period | $(rt_cmd 10) |"
  echo "| CPU of a real-time run at 100 Hz (10 ms), share of one core | $(awk -v c="$(get rt10 cpu_share)" 'BEGIN { printf "%.2f %%", 100 * c }') | cyclictest at 10 ms: $(cyclic_cpu ct10); goal at most 1.2 times it: $(goal_met "$(get rt10 cpu_share)" '<=' "$(awk -v c="$(cyclic_cpu_share ct10)" 'BEGIN { print 1.2 * c }')") | $(rt_cmd 10) |"
  echo "| virtual time: $(hours_label "${base_s}") at 100 Hz, default board (median of 3) | $(speed base) x real time ($(wall base) s) | goal >= 20,000 x: $(goal_met "$(speed base)" '>=' 20000) | $(vs_cmd "${base}" --benchmark_repetitions=3) |"
  echo "| $(devices "${dev_a}") devices on one board for $(hours_label "$(get dev_a simulated_s)"), cost per device-hour against 1 device | $(ratio dev_a) ($(wall dev_a) s, $(speed dev_a) x) | goal <= 1.2 (linear: 1.00): $(goal_met "$(ratio dev_a)" '<=' 1.2) | $(vs_cmd "${dev_a}") |"
  echo "| $(devices "${dev_b}") devices on one board (4 to a controller) for $(hours_label "$(get dev_b simulated_s)"), cost per device-hour against 1 device | $(ratio dev_b) ($(wall dev_b) s, $(speed dev_b) x) | goal <= 1.2 (linear: 1.00): $(goal_met "$(ratio dev_b)" '<=' 1.2) | $(vs_cmd "${dev_b}") |"
  echo "| $(hours_label "$(get time_a simulated_s)"), cost per simulated hour against $(hours_label "${base_s}") | $(ratio time_a) ($(wall time_a) s, $(speed time_a) x) | linear: 1.00 | $(vs_cmd "${time_a}") |"
  echo "| $(hours_label "$(get time_b simulated_s)"), cost per simulated hour against $(hours_label "${base_s}") | $(ratio time_b) ($(wall time_b) s, $(speed time_b) x) | linear: 1.00 | $(vs_cmd "${time_b}") |"
  echo "| peak memory: $(hours_label "${base_s}"), $(hours_label "$(get time_a simulated_s)"), $(hours_label "$(get time_b simulated_s)") | $(fmt "$(get base peak_rss_mb)") / $(fmt "$(get time_a peak_rss_mb)") / $(fmt "$(get time_b peak_rss_mb)") MB | flat: the same for any length of run | the three rows above |"
  echo "| vy3310sim run at 10 ms, every output on: peak memory for $(hours_label "${tool_hours[0]}"), $(hours_label "${tool_hours[1]}"), $(hours_label "${tool_hours[2]}") | $(tool_rss "${tool_hours[0]}") / $(tool_rss "${tool_hours[1]}") / $(tool_rss "${tool_hours[2]}") MB ($(tool_wall "${tool_hours[0]}") / $(tool_wall "${tool_hours[1]}") / $(tool_wall "${tool_hours[2]}") s) | goal < 64 MB, flat: $(goal_met "$(sort -n "${out}"/tool*.time | tail -n 1 | awk '{ print $1 / 1024 }')" '<' 64) | \`/usr/bin/time -f %M $(tool_cmd S)\` for S = ${tool_hours[*]} |"
  echo "| $(hours_label "${base_s}") with every sample and transfer kept in memory, not counted as they come | $(speed kept) x real time ($(wall kept) s) | the counted run above: $(speed base) x | $(vs_cmd "${kept}") |"
  tool_speed=$(awk -v s="${tool_seconds}" -v w="$(cat "${out}/tool.wall")" 'BEGIN { printf "%.0f", s / w }')
  seeds_rate() { awk -v n="${explore_seeds}" -v w="$(cat "${out}/$1.wall")" 'BEGIN { printf "%.0f", n / w }'; }
  jobs_gain=$(awk -v a="$(cat "${out}/explore1.wall")" -v b="$(cat "${out}/exploreN.wall")" 'BEGIN { printf "%.1f", a / b }')
  explore_cmd() { echo "\`${sim_tool} explore --scenario scenarios/default_run.toml --seeds 1..${explore_seeds} --jobs $1\`"; }
  echo "| $(hours_label "${tool_seconds}") at 100 Hz through the tool, CSV to a file | ${tool_speed} x real time ($(fmt "$(cat "${out}/tool.wall")" 2) s) | goal >= 10,000 x: $(goal_met "${tool_speed}" '>=' 10000) | \`${sim_tool} run --virtual --seconds ${tool_seconds} --interval-ms 10 --format csv --out FILE\` |"
  echo "| explore, default board, faults at 6 %, one process | $(seeds_rate explore1) seeds/s ($(fmt "$(cat "${out}/explore1.wall")" 2) s for ${explore_seeds}) | goal >= 1,000 seeds/s: $(goal_met "$(seeds_rate explore1)" '>=' 1000) | $(explore_cmd 1) |"
  echo "| explore with --jobs ${processors} (this machine's processors), the same output | $(seeds_rate exploreN) seeds/s, ${jobs_gain} x --jobs 1 | goal: --jobs 16 >= 12 x --jobs 1 on 16 cores | $(explore_cmd "${processors}") |"
  echo "| the shipping image: $(hours_label "${tool_seconds}") at 100 Hz through the 32-bit tool, processor time (user + system) of vy3310.sys against vy3310.so, median of ${image_runs} runs each, taking turns | $(image_median sys) s against $(image_median so) s, $(image_gap cpu) (wall $(image_median sys wall) s against $(image_median so wall) s, $(image_gap wall)) | goal within 10 %: $(goal_met "$(awk -v a="$(image_median so)" -v b="$(image_median sys)" 'BEGIN { print b / a }')" '<=' 1.10) | \`VY3310_IMAGE=IMAGE /usr/bin/time -f '%e %U %S' ${x86_tool} run --virtual --seconds ${tool_seconds} --interval-ms 10 --format csv --out FILE\` for IMAGE = ${x86_so}, ${x86_sys} |"
  echo "| instructions executed in driver code per sample (self cost in vy3310.so) | ${driver_ir} | — | ${cg_cmd} |"
  echo "| instructions executed in the platform per sample (inclusive cost of the driver's calls into it) | ${platform_ir} (${platform_ratio} x the driver's own) | goal <= 3 x the driver's own: $(awk -v r="${platform_ratio}" 'BEGIN { print (r <= 3 ? "met" : "not met") }') | ${cg_cmd} |"
  echo "| platform calls per sample, each with its instructions per call | ${platform_calls} (${call_mix}) | calls to anything but the platform: ${other_calls} | ${cg_cmd} |"
  echo "| the platform's parts, inclusive instructions per sample (they overlap) | ${part_mix} | the goal's budget, 3 x the driver's own: ${budget_ir}; the chip model and the scheduler's waits alone: ${floor_ir} | ${cg_cmd}; \`callgrind_annotate --inclusive=yes --tree=calling callgrind.out.PID\` |"
  echo "| the verifier's floating-point entry hooks per sample (the simulation's builds only), and their instructions | ${hook_calls} calls, ${hook_ir} instructions | none on the real platform | ${cg_cmd} |"
  echo "| bus transactions per sample | $(fmt "$(get cost bus_transactions_per_sample)" 3) | 1 when data is ready | ${cost_cmd} |"
  echo "| pool allocations per sample (ExAllocatePoolWithTag) | $(fmt "$(get cost pool_allocations_per_sample)" 3) | goal 0 | ${cost_cmd} |"
  echo "| framework objects made per sample | $(fmt "$(get cost framework_objects_per_sample)" 3) | a request per transfer, deleted after it | ${cost_cmd} |"
  echo "| bus time of one reading (bus log) | $(fmt "$(get cost reading_bus_us)") us | 99 bits at $(awk -v c="$(get cost reading_bits_at_clock_us)" 'BEGIN { printf "%.0f", 99 / c * 1000 }') kHz ($(fmt "$(get cost reading_bits_at_clock_us)" 2) us) + START, repeated START and STOP with the mode's hold and set-up times ($(fmt "$(get cost reading_conditions_us)" 2) us), rounded up to 0.1 us | ${cost_cmd} |"
  echo "| sample rate at a 10 ms interval | $(fmt "$(get cost sample_rate_hz)" 2) Hz | the chip measures at $(fmt "$(get cost chip_rate_hz)" 0) Hz; the driver's floor allows 1 / (10 ms + one reading) = $(awk -v b="$(get cost reading_bus_us)" 'BEGIN { printf "%.2f", 1e6 / (10000 + b) }') Hz | ${cost_cmd} |"
  echo
  echo "Real-time runs and cyclictest run at the same time; cyclictest as a normal thread (SCHED_OTHER, the default 50 us"
  echo "timer slack) without tuning the machine (--default-system); the simulation's system threads ask for 1 ns of slack."
  echo "Lateness is measured against the deadline each timed wait asked for. Virtual-time runs keep their threads on one"
  echo "processor when they have several devices; their samples and transfers are counted, not kept, unless the row says"
  echo "kept. Per-sample driver figures are differences between the two callgrind runs, so bring-up and teardown cancel"
  echo "out."
}

table >"${out}/table.md"
echo
cat "${out}/table.md"
[[ -z "${doc}" ]] || scripts/doc_table.sh "${doc}" bench-table "${out}/table.md"
