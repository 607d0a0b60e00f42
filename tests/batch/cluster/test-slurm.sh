#!/usr/bin/env bash
# A private Slurm cluster for tests: its own munge key and daemon, one slurmctld and one slurmd per
# node with a minimal slurm.conf, private ports, state, spool, pid and log files, all under one
# folder. Nothing of the machine's own Slurm or munge settings is read or changed.
#
#   test-slurm.sh start [--nodes N] [--cpus C] DIR [OWNER_PID]
#       one node named after this host (the default), or N nodes node1..nodeN, each a slurmd of its
#       own on its own port (Slurm built with several slurmd per host, as Debian's is), C CPUs each
#       (default: all of them); prints SLURM_CONF=<file> when every node is idle
#   test-slurm.sh kill-node DIR NAME     the node dies: its slurmd, its job steps and every process
#                                        of its jobs are killed at once (SIGKILL)
#   test-slurm.sh revive-node DIR NAME   starts the node's slurmd again; back when it is idle
#   test-slurm.sh stop DIR               cancels every job, stops the daemons
#
# With OWNER_PID, a watchdog stops the cluster as soon as that process is gone and removes DIR, so
# a test that is killed (or crashes) does not leave daemons, jobs or files behind (a test keeps its
# own files in DIR for that). Needs root (slurmd starts jobs as their users) and the slurm-wlm and
# munge packages. Everything talks over the loopback address.
# Exit status 3: this Slurm cannot run several nodes on one host.
set -euo pipefail

die() { echo "test-slurm: $*" >&2; exit 1; }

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
  echo "test-slurm: $2 ($pid) did not stop; killing it" >&2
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
  local node_pid
  for node_pid in "$dir"/run/slurmd-*.pid; do
    [ -e "$node_pid" ] && stop_pid_file "$node_pid" slurmd
  done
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
  local dir=$1 owner=${2:-} nodes=$3 cpus=$4 host mem ctld_port slurmd_port i node names=()
  local node_lines='' extra='' auth_extra=''
  [ "$(id -u)" = 0 ] || die "needs root"
  for prog in munged munge slurmctld slurmd sbatch squeue sinfo scancel scontrol; do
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
  [ -n "$cpus" ] || cpus=$(nproc)
  mem=$(($(awk '/^MemTotal:/ {print $2}' /proc/meminfo) / 1024 / 2 / nodes))
  ctld_port=$(free_port "$dir/run/ports")
  slurmd_port=$(free_port "$dir/run/ports")
  if [ "$nodes" = 1 ]; then
    names=("$host")
    node_lines="NodeName=$host NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$mem State=UNKNOWN"
  else
    # Several slurmd on this host, each with its own name and port. A dead node is noticed within
    # about twice SlurmdTimeout; a task Slurm requeues waits cred_expire before it starts again.
    for ((i = 1; i <= nodes; i++)); do
      names+=("node$i")
      node_lines+="NodeName=node$i NodeHostname=$host NodeAddr=127.0.0.1"
      node_lines+=" Port=$(free_port "$dir/run/ports") CPUs=$cpus RealMemory=$mem State=UNKNOWN"
      node_lines+=$'\n'
    done
    extra=SlurmdTimeout=10
    auth_extra=,cred_expire=10
  fi
  cat >"$dir/slurm.conf" <<CONF
ClusterName=vellumate-test
SlurmctldHost=$host(127.0.0.1)
SlurmUser=root
SlurmdUser=root
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$sock$auth_extra
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool/%n
SlurmctldPidFile=$dir/run/slurmctld.pid
SlurmdPidFile=$dir/run/slurmd-%n.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd-%n.log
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
$extra
$node_lines
PartitionName=main Nodes=$(
    IFS=,
    echo "${names[*]}"
  ) Default=YES MaxTime=INFINITE State=UP
CONF
  export SLURM_CONF=$dir/slurm.conf
  printf '%s\n' "${names[@]}" >"$dir/run/nodes"

  if [ -n "$owner" ]; then
    # Detached from the caller's session and output, so that it survives the caller's end.
    setsid bash "$0" watch "$dir" "$owner" </dev/null >>"$dir/log/watchdog.log" 2>&1 &
    echo $! >"$dir/run/watchdog.pid"
  fi

  slurmctld -c -f "$dir/slurm.conf" || die "slurmctld did not start: $(tail -n 5 "$dir/log/slurmctld.log")"
  local config=''
  for ((i = 0; i < 300; i++)); do
    config=$(scontrol show config 2>/dev/null) && break
    sleep 0.1
  done
  [ -n "$config" ] || die "slurmctld does not answer: $(tail -n 5 "$dir/log/slurmctld.log")"
  if [ "$nodes" != 1 ] && ! grep -q '^MULTIPLE_SLURMD *= *Yes' <<<"$config"; then
    echo "test-slurm: this Slurm runs one slurmd per host (built without multiple-slurmd support)" >&2
    exit 3
  fi
  for node in "${names[@]}"; do
    start_node "$dir" "$node"
  done
  echo "SLURM_CONF=$dir/slurm.conf"
}

# Starts one node's slurmd and waits until the controller has it idle.
start_node() {
  local dir=$1 node=$2 i
  export SLURM_CONF=$dir/slurm.conf
  if [ "$node" = "$(hostname -s)" ]; then
    slurmd -f "$SLURM_CONF" || die "slurmd did not start: $(tail -n 5 "$dir/log/slurmd-$node.log")"
  else
    slurmd -f "$SLURM_CONF" -N "$node" ||
      die "slurmd of $node did not start: $(tail -n 5 "$dir/log/slurmd-$node.log")"
  fi
  for ((i = 0; i < 300; i++)); do
    [ "$(sinfo --noheader --nodes="$node" --format=%t 2>/dev/null)" = idle ] && return 0
    sleep 0.1
  done
  die "$node did not become idle within 30 s: $(sinfo --noheader 2>&1); $(tail -n 5 "$dir/log/slurmctld.log")"
}

# Every process of one node: its slurmd, its job steps (slurmstepd holds the node's log open) and
# the jobs' processes, which carry our SLURM_CONF and the node's name wherever they went.
node_processes() {
  local dir=$1 node=$2 path pid
  pid_of "$dir/run/slurmd-$node.pid" || true
  # Quickly, in few processes: the node's task goes on converting while this looks.
  find /proc/[0-9]*/fd -maxdepth 1 -lname "$dir/log/slurmd-$node.log" 2>/dev/null | cut -d/ -f3
  for path in $(grep -lzxF "SLURMD_NODENAME=$node" /proc/[0-9]*/environ 2>/dev/null); do
    pid=${path#/proc/}
    pid=${pid%/environ}
    [ "$pid" = $$ ] && continue
    grep -qzxF "SLURM_CONF=$dir/slurm.conf" "$path" 2>/dev/null && echo "$pid"
  done
  return 0
}

# The node dies as a machine that loses its power: everything of it at once, and again whatever
# was starting meanwhile.
kill_node() {
  local dir=$1 node=$2 pids i
  grep -qxF -- "$node" "$dir/run/nodes" 2>/dev/null || die "no node $node in $dir"
  for ((i = 0; i < 20; i++)); do
    pids=$(node_processes "$dir" "$node")
    [ -z "$pids" ] && return 0
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
    sleep 0.1
  done
  die "processes of $node survive SIGKILL: $(node_processes "$dir" "$node" | tr '\n' ' ')"
}

case "${1:-}" in
start)
  shift
  nodes=1 cpus=''
  while [ $# -gt 0 ]; do
    case "$1" in
    --nodes) nodes=${2:-} && shift 2 ;;
    --cpus) cpus=${2:-} && shift 2 ;;
    *) break ;;
    esac
  done
  [[ $nodes =~ ^[1-9][0-9]?$ ]] || die "--nodes takes 1 to 99"
  [ -z "$cpus" ] || [[ $cpus =~ ^[1-9][0-9]*$ ]] || die "--cpus takes a whole number above 0"
  [ $# -ge 1 ] || die "usage: $0 start [--nodes N] [--cpus C] DIR [OWNER_PID]"
  # A failed start leaves nothing running.
  cluster_dir=$1
  stop_on_failure() {
    local status=$?
    [ "$status" = 0 ] || stop_cluster "$(cd "$cluster_dir" && pwd)"
    exit "$status"
  }
  trap stop_on_failure EXIT
  start_cluster "$1" "${2:-}" "$nodes" "$cpus"
  ;;
kill-node)
  [ $# -ge 3 ] || die "usage: $0 kill-node DIR NAME"
  kill_node "$(cd "$2" && pwd)" "$3"
  ;;
revive-node)
  [ $# -ge 3 ] || die "usage: $0 revive-node DIR NAME"
  grep -qxF -- "$3" "$2/run/nodes" 2>/dev/null || die "no node $3 in $2"
  start_node "$(cd "$2" && pwd)" "$3"
  ;;
stop)
  [ $# -ge 2 ] || die "usage: $0 stop DIR"
  stop_cluster "$(cd "$2" && pwd)"
  ;;
watch) # internal: the watchdog
  while kill -0 "$3" 2>/dev/null && [ -f "$2/slurm.conf" ]; do sleep 1; done
  stop_cluster "$2" from-watchdog
  # A test that died cannot remove its folders: the cluster's, and what the test kept in it.
  if ! kill -0 "$3" 2>/dev/null && [ -f "$2/run/nodes" ]; then rm -rf -- "$2"; fi
  ;;
*)
  die "usage: $0 start [--nodes N] [--cpus C] DIR [OWNER_PID] | kill-node DIR NAME | revive-node DIR NAME | stop DIR"
  ;;
esac
