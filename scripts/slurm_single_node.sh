#!/usr/bin/env bash
# A single-node Slurm cluster of its own, in one scratch directory, for testing scripts/explore_cluster.sh on this
# machine: munged (its own key and socket), slurmctld and slurmd on this host, reached over the loopback address,
# configured by a slurm.conf in the directory (SLURM_CONF), with no cgroups and no system services touched.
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
  mkdir -p "${dir}/state" "${dir}/spool" "${dir}/munge"
  chmod 700 "${dir}/munge"
  [[ -f "${dir}/munge/munge.key" ]] || mungekey --create --keyfile="${dir}/munge/munge.key" >/dev/null
  chmod 600 "${dir}/munge/munge.key"
  cat >"${dir}/slurm.conf" <<EOF
ClusterName=vy3310
SlurmctldHost=${node}(127.0.0.1)
SlurmctldPort=${port}
SlurmdPort=$((port + 1))
AuthType=auth/munge
AuthInfo=socket=${dir}/munge/munge.socket
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=${dir}/state
SlurmdSpoolDir=${dir}/spool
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
  munged --force --socket="${dir}/munge/munge.socket" --key-file="${dir}/munge/munge.key" \
    --pid-file="${dir}/munged.pid" --log-file="${dir}/munged.log" --seed-file="${dir}/munge/munged.seed"
  export SLURM_CONF="${dir}/slurm.conf"
  slurmctld
  slurmd
  # Up when the node takes jobs.
  for _ in $(seq 100); do
    if sinfo --noheader --states=idle,mixed --format=%N 2>/dev/null | grep -q .; then
      echo "export SLURM_CONF=${dir}/slurm.conf"
      return 0
    fi
    sleep 0.2
  done
  echo "slurm_single_node: the node did not come up; logs in ${dir}:" >&2
  tail -n 20 "${dir}"/slurmctld.log "${dir}"/slurmd.log "${dir}"/munged.log >&2 || true
  stop
  exit 1
}

case "${action}" in
  start) start ;;
  stop) stop ;;
  *) usage ;;
esac
