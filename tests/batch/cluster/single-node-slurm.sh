#!/usr/bin/env bash
# A private single-node Slurm cluster for tests: its own munge key and daemon, slurmctld and slurmd
# with a minimal slurm.conf naming this host, private ports, state, spool, pid and log files, all
# under one folder. Nothing of the machine's own Slurm or munge settings is read or changed.
#
#   single-node-slurm.sh start DIR [OWNER_PID]   prints SLURM_CONF=<file> when the node is idle
#   single-node-slurm.sh stop DIR                cancels every job, stops the daemons
#
# With OWNER_PID, a watchdog stops the cluster as soon as that process is gone, so a test that is
# killed (or crashes) does not leave daemons or jobs behind. Needs root (slurmd starts jobs as
# their users) and the slurm-wlm and munge packages. Everything talks over the loopback address.
set -euo pipefail

die() { echo "single-node-slurm: $*" >&2; exit 1; }

pid_of() { # pid file -> pid, when that process still runs
  local pid
  [ -s "$1" ] || return 1
  pid=$(cat "$1" 2>/dev/null) || return 1
  [[ $pid =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

stop_pid_file() { # pid file, name: TERM, then KILL after 10 s
  local pid i
  pid=$(pid_of "$1") || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  echo "single-node-slurm: $2 ($pid) did not stop; killing it" >&2
  kill -KILL "$pid" 2>/dev/null || true
}

# Processes left of this cluster after its daemons stopped: job steps (slurmstepd works in the
# cluster's folder) outlive slurmd, and so may the jobs' own processes (they carry our SLURM_CONF
# and a job id). Never this script, its callers, munged or the watchdog.
leftover_processes() {
  local dir=$1 p pid env keep
  keep=" $(cat "$dir/munge/munged.pid" "$dir/run/watchdog.pid" 2>/dev/null | tr '\n' ' ') "
  pid=$$
  while [ "$pid" -gt 1 ] 2>/dev/null; do
    keep+="$pid "
    pid=$(awk '{print $4}' "/proc/$pid/stat" 2>/dev/null) || break
  done
  for p in /proc/[0-9]*; do
    pid=${p#/proc/}
    [[ $keep == *" $pid "* ]] && continue
    case "$(readlink "$p/cwd" 2>/dev/null)" in "$dir" | "$dir"/*)
      echo "$pid"
      continue
      ;;
    esac
    env=$(tr '\0' '\n' 2>/dev/null <"$p/environ") || continue
    if grep -qxF "SLURM_CONF=$dir/slurm.conf" <<<"$env" && grep -q '^SLURM_JOB_ID=' <<<"$env"; then
      echo "$pid"
    fi
  done
}

stop_cluster() {
  local dir=$1 i pids
  [ -f "$dir/slurm.conf" ] || return 0
  export SLURM_CONF=$dir/slurm.conf
  # Jobs first, while the daemons can still end them cleanly.
  if pid_of "$dir/run/slurmctld.pid" >/dev/null; then
    timeout 10 scancel --quiet --full --user=root >/dev/null 2>&1 || true
    for ((i = 0; i < 100; i++)); do
      [ -z "$(timeout 5 squeue --noheader --states=PD,CF,R,S,CG,RQ,RS 2>/dev/null || true)" ] && break
      sleep 0.1
    done
  fi
  stop_pid_file "$dir/run/slurmd.pid" slurmd
  stop_pid_file "$dir/run/slurmctld.pid" slurmctld
  pids=$(leftover_processes "$dir")
  if [ -n "$pids" ]; then
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
  fi
  stop_pid_file "$dir/munge/munged.pid" munged
  if [ "${2:-}" != from-watchdog ]; then
    stop_pid_file "$dir/run/watchdog.pid" watchdog
  fi
}

free_port() { # a TCP port nobody listens on, from the dynamic range
  local port i
  for ((i = 0; i < 200; i++)); do
    port=$((20000 + RANDOM % 30000))
    if [ -z "$(ss -Htan "sport = :$port" 2>/dev/null)" ] && ! grep -qx "$port" "$1" 2>/dev/null; then
      echo "$port" >>"$1"
      echo "$port"
      return 0
    fi
  done
  die "no free TCP port found"
}

start_cluster() {
  local dir=$1 owner=${2:-} host cpus mem ctld_port slurmd_port i
  [ "$(id -u)" = 0 ] || die "needs root"
  for prog in munged munge slurmctld slurmd sbatch squeue sinfo scancel; do
    command -v "$prog" >/dev/null || die "$prog is not installed (slurm-wlm, munge)"
  done
  getent passwd munge >/dev/null || die "no munge user (is the munge package installed?)"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  # The munge user must reach its own folder below this one.
  chmod 0755 "$dir"
  mkdir -p "$dir/state" "$dir/spool" "$dir/log" "$dir/run"
  chmod 0700 "$dir/state" "$dir/spool"

  # The key is never readable by anyone but munge, not even while it is written.
  mkdir -m 0700 "$dir/munge"
  (umask 077 && head -c 1024 /dev/urandom >"$dir/munge/munge.key")
  chown -R munge: "$dir/munge"
  chmod 0400 "$dir/munge/munge.key"
  # munged wants its socket's folder open to all.
  chmod 0755 "$dir/munge"
  local sock=$dir/munge/munge.socket
  runuser -u munge -- munged --key-file="$dir/munge/munge.key" --socket="$sock" \
    --pid-file="$dir/munge/munged.pid" --seed-file="$dir/munge/munged.seed" \
    --log-file="$dir/munge/munged.log" ||
    die "munged did not start: $(tail -n 5 "$dir/munge/munged.log" 2>/dev/null)"
  munge -S "$sock" -n | unmunge -S "$sock" >/dev/null || die "munge credential check failed"

  host=$(hostname -s)
  cpus=$(nproc)
  mem=$(($(awk '/^MemTotal:/ {print $2}' /proc/meminfo) / 1024 / 2))
  ctld_port=$(free_port "$dir/run/ports")
  slurmd_port=$(free_port "$dir/run/ports")
  cat >"$dir/slurm.conf" <<EOF
ClusterName=vellumate-test
SlurmctldHost=$host(127.0.0.1)
SlurmUser=root
SlurmdUser=root
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$sock
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/run/slurmctld.pid
SlurmdPidFile=$dir/run/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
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
KillWait=5
MinJobAge=600
NodeName=$host NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$mem State=UNKNOWN
PartitionName=main Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
  export SLURM_CONF=$dir/slurm.conf

  if [ -n "$owner" ]; then
    # Detached from the caller's session and output, so that it survives the caller's end.
    setsid bash "$0" watch "$dir" "$owner" </dev/null >>"$dir/log/watchdog.log" 2>&1 &
    echo $! >"$dir/run/watchdog.pid"
  fi

  slurmctld -c -f "$dir/slurm.conf" || die "slurmctld did not start: $(tail -n 5 "$dir/log/slurmctld.log")"
  slurmd -f "$dir/slurm.conf" || die "slurmd did not start: $(tail -n 5 "$dir/log/slurmd.log")"
  for ((i = 0; i < 300; i++)); do
    if [ "$(sinfo --noheader --nodes="$host" --format=%t 2>/dev/null)" = idle ]; then
      echo "SLURM_CONF=$dir/slurm.conf"
      return 0
    fi
    sleep 0.1
  done
  die "the node did not become idle within 30 s: $(sinfo --noheader 2>&1); $(tail -n 5 "$dir/log/slurmctld.log")"
}

case "${1:-}" in
start)
  [ $# -ge 2 ] || die "usage: $0 start DIR [OWNER_PID]"
  # A failed start leaves nothing running.
  cluster_dir=$2
  stop_on_failure() {
    local status=$?
    [ "$status" = 0 ] || stop_cluster "$(cd "$cluster_dir" && pwd)"
    exit "$status"
  }
  trap stop_on_failure EXIT
  start_cluster "$2" "${3:-}"
  ;;
stop)
  [ $# -ge 2 ] || die "usage: $0 stop DIR"
  stop_cluster "$(cd "$2" && pwd)"
  ;;
watch) # internal: the watchdog
  while kill -0 "$3" 2>/dev/null && [ -f "$2/slurm.conf" ]; do sleep 1; done
  stop_cluster "$2" from-watchdog
  ;;
*)
  die "usage: $0 start DIR [OWNER_PID] | stop DIR"
  ;;
esac
