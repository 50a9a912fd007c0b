#!/usr/bin/env bash
# A single-node Slurm cluster of its own, in one scratch directory, for testing scripts/explore_cluster.sh on this
# machine: munged (its own key and socket), slurmctld and slurmd on this host, reached over the loopback address,
# configured by a slurm.conf in the directory (SLURM_CONF), with no cgroups and no system services touched.
# The daemons' sockets (munged's, and slurmd's spool where slurmstepd puts its own) live in a short private
# directory under /tmp, since a Unix socket's path holds at most 107 bytes and DIR may lie deep in a clone; DIR
# names it in sockets.dir, and stop removes it.
#
#   scripts/slurm_single_node.sh start DIR   starts it; prints the line to eval for SLURM_CONF
#   scripts/slurm_single_node.sh stop DIR    stops what start started (by the pid files in DIR)
#
# Needs Debian's slurmctld, slurmd, slurm-client and munge, and root (slurmd runs jobs as their users).
set -euo pipefail

usage() {
  echo "usage: $0 start|stop DIR" >&2
  exit 2
}
[[ $# -eq 2 ]] || usage
action="$1"
dir="$(mkdir -p "$2" && cd "$2" && pwd)"

stop() {
  local name pid
  for name in slurmd slurmctld munged; do
    if [[ -f "${dir}/${name}.pid" ]]; then
      pid="$(cat "${dir}/${name}.pid")"
      kill "${pid}" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "${pid}" 2>/dev/null || break; sleep 0.1; done
      rm -f "${dir}/${name}.pid"
    fi
  done
  if [[ -f "${dir}/sockets.dir" ]]; then
    rm -rf "$(cat "${dir}/sockets.dir")"
    rm -f "${dir}/sockets.dir"
  fi
}

# not_started NAME WHY LOG: says which daemon did not come up and why, with the end of its log, stops the rest and
# fails.
not_started() {
  echo "slurm_single_node: ${1} did not start: ${2}" >&2
  if [[ -s "${3}" ]]; then
    echo "slurm_single_node: the end of ${3}:" >&2
    tail -n 15 "${3}" >&2
  fi
  stop
  exit 1
}

# wait_for_pid NAME: 0 once NAME's pid file names a live process, 1 after about 10 s, or at once if it died.
wait_for_pid() {
  local pid
  for _ in $(seq 100); do
    if [[ -s "${dir}/${1}.pid" ]]; then
      pid="$(cat "${dir}/${1}.pid")"
      kill -0 "${pid}" 2>/dev/null && return 0
      return 1
    fi
    sleep 0.1
  done
  return 1
}

start() {
  local tool
  for tool in munged mungekey slurmctld slurmd sinfo; do
    command -v "${tool}" >/dev/null || { echo "slurm_single_node: ${tool} is not installed" >&2; exit 1; }
  done
  [[ "$(id -u)" -eq 0 ]] || { echo "slurm_single_node: needs root (slurmd starts jobs as their users)" >&2; exit 1; }
  local node cpus memory port
  node="$(hostname -s)"
  cpus="$(nproc)"
  memory="$(slurmd -C | sed -n 's/.*RealMemory=\([0-9]*\).*/\1/p')"
  # Ports of our own, so a Slurm of the machine's (if any) is not disturbed.
  port=$((20000 + $$ % 20000))
  local sockets
  sockets="$(mktemp -d /tmp/vy3310-slurm.XXXXXX)"
  echo "${sockets}" >"${dir}/sockets.dir"
  chmod 755 "${sockets}"
  mkdir -p "${dir}/state" "${sockets}/spool" "${dir}/munge"
  chmod 700 "${dir}/munge"
  [[ -f "${dir}/munge/munge.key" ]] || mungekey --create --keyfile="${dir}/munge/munge.key" >/dev/null
  chmod 600 "${dir}/munge/munge.key"
  cat >"${dir}/slurm.conf" <<EOF
ClusterName=vy3310
SlurmctldHost=${node}(127.0.0.1)
SlurmctldPort=${port}
SlurmdPort=$((port + 1))
AuthType=auth/munge
AuthInfo=socket=${sockets}/munge.socket
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=${dir}/state
SlurmdSpoolDir=${sockets}/spool
SlurmctldPidFile=${dir}/slurmctld.pid
SlurmdPidFile=${dir}/slurmd.pid
SlurmctldLogFile=${dir}/slurmctld.log
SlurmdLogFile=${dir}/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/backfill
MpiDefault=none
ReturnToService=2
SlurmdTimeout=30
NodeName=${node} NodeAddr=127.0.0.1 CPUs=${cpus} RealMemory=${memory} State=UNKNOWN
PartitionName=explore Nodes=${node} Default=YES MaxTime=INFINITE State=UP
EOF
  munged --force --socket="${sockets}/munge.socket" --key-file="${dir}/munge/munge.key" \
    --pid-file="${dir}/munged.pid" --log-file="${dir}/munged.log" --seed-file="${dir}/munge/munged.seed" \
    2>>"${dir}/munged.log" || not_started munged "it exited with status $?" "${dir}/munged.log"
  wait_for_pid munged || not_started munged "no live process behind ${dir}/munged.pid" "${dir}/munged.log"
  munge --socket="${sockets}/munge.socket" --no-input 2>>"${dir}/munged.log" |
    unmunge --socket="${sockets}/munge.socket" >/dev/null 2>>"${dir}/munged.log" ||
    not_started munged "a credential made on ${sockets}/munge.socket did not decode" "${dir}/munged.log"
  export SLURM_CONF="${dir}/slurm.conf"
  slurmctld 2>>"${dir}/slurmctld.log" || not_started slurmctld "it exited with status $?" "${dir}/slurmctld.log"
  wait_for_pid slurmctld || not_started slurmctld "no live process behind ${dir}/slurmctld.pid" "${dir}/slurmctld.log"
  slurmd 2>>"${dir}/slurmd.log" || not_started slurmd "it exited with status $?" "${dir}/slurmd.log"
  wait_for_pid slurmd || not_started slurmd "no live process behind ${dir}/slurmd.pid" "${dir}/slurmd.log"
  # Up when the node takes jobs.
  for _ in $(seq 100); do
    if sinfo --noheader --states=idle,mixed --format=%N 2>/dev/null | grep -q .; then
      echo "export SLURM_CONF=${dir}/slurm.conf"
      return 0
    fi
    sleep 0.2
  done
  echo "slurm_single_node: the daemons run but the node took no jobs within 20 s; logs in ${dir}:" >&2
  tail -n 20 "${dir}"/slurmctld.log "${dir}"/slurmd.log "${dir}"/munged.log >&2 || true
  stop
  exit 1
}

case "${action}" in
  start) start ;;
  stop) stop ;;
  *) usage ;;
esac
