#!/usr/bin/env bash
# vellumate-sbatch.sh: converts the documents of one input list on a Slurm cluster, as one job
# array. Each task runs vellumate-convert on its own share of the list (--shard auto), skips what is
# already converted and writes its own report; vellumate-merge-reports then gives one summary.
# Submitting the same list and output folder again converts only what is still missing.
set -euo pipefail

me=vellumate-sbatch.sh

usage() {
    cat <<EOF
Usage: $me [OPTIONS] LIST OUTPUT_DIR [-- CONVERTER_OPTIONS...]

Submits one Slurm job array that converts every document named in LIST (one path a line) into
OUTPUT_DIR. LIST and OUTPUT_DIR must be on storage every node sees. Each task runs
  vellumate-convert --shard auto --skip-existing --from-list LIST -o OUTPUT_DIR
                    --report OUTPUT_DIR/.reports/task-<job>_<task>.jsonl -j <cpus> CONVERTER_OPTIONS
so a task that was killed, or a node that failed, is repaired by submitting the same command
again: only the documents still missing are converted. Beside its report each task names the node
it ran on (task-<job>_<task>.node); a task Slurm starts again after its node failed writes
task-<job>_<task>.restart-<n>.jsonl (and .node). Slurm's output of each task goes to
OUTPUT_DIR/.reports/slurm-<job>_<task>.out. The converter checks CONVERTER_OPTIONS on that very
command line first (vellumate-convert --check-options): nothing is submitted when it refuses them.
A LIST or OUTPUT_DIR that starts with "-" is a file or folder of that name.

Options:
  -n, --tasks N             tasks in the array (default 4)
  -c, --cpus-per-task N     CPUs, and so LibreOffice processes, per task (default 2)
  -m, --max-running N       run at most N tasks at once
  -p, --partition NAME      Slurm partition
  -t, --time LIMIT          time limit of each task (sbatch --time)
  -J, --job-name NAME       job name (default vellumate)
  -s, --sbatch-option OPT   pass OPT to sbatch as it stands (may be given more than once)
      --convert PATH        the converter on the nodes (default: vellumate-convert beside this
                            script, else the one in PATH)
  -w, --wait                wait for the array to end, then print the merged summary and exit
                            with vellumate-merge-reports' status
      --dry-run             print the sbatch command and submit nothing
  -h, --help                this text

Without --wait, once the array has ended (with the same CONVERTER_OPTIONS, if any):
  vellumate-merge-reports LIST OUTPUT_DIR/.reports [-- -o OUTPUT_DIR CONVERTER_OPTIONS...]
Exit status: 0 submitted (with --wait: every document done), 1 some documents failed or are
missing (with --wait), 2 usage error or the submission failed.
EOF
}

fail() {
    echo "$me: $*" >&2
    exit 2
}

# Inside the job: one task of the array. sbatch runs a copy of this script, so everything the task
# needs comes as arguments: --task CONVERTER LIST OUTPUT_DIR -- CONVERTER_OPTIONS...
if [ "${1:-}" = --task ]; then
    if [ $# -lt 5 ] || [ "$5" != -- ]; then fail "--task is for the job array's tasks only"; fi
    convert=$2 list=$3 out=$4
    shift 5
    if [ -z "${SLURM_ARRAY_JOB_ID:-}" ] || [ -z "${SLURM_ARRAY_TASK_ID:-}" ]; then
        fail "not a task of a Slurm job array (SLURM_ARRAY_JOB_ID/SLURM_ARRAY_TASK_ID unset)"
    fi
    # A task Slurm starts again (its node failed, say) writes a report of its own: the report of
    # the attempt before says what that one converted, and where.
    report=$out/.reports/task-${SLURM_ARRAY_JOB_ID}_${SLURM_ARRAY_TASK_ID}
    restarts=${SLURM_RESTART_COUNT:-0}
    [[ $restarts =~ ^[0-9]+$ ]] || fail "SLURM_RESTART_COUNT is not a number: \"$restarts\""
    [ "$restarts" = 0 ] || report+=.restart-$restarts
    # Beside the report, the node the task runs on, for the merge to say which node converted what.
    node=${SLURMD_NODENAME:-$(hostname -s 2>/dev/null || uname -n)}
    # Written under a fresh name of its own (never through a link planted there), then renamed.
    node_part=$(mktemp -- "$report.node.XXXXXX") || fail "cannot write $report.node"
    # Readable as the report is (mktemp makes it private).
    if ! { printf '%s\n' "$node" >"$node_part" &&
        chmod -- "$(printf '%o' $((0666 & ~0$(umask))))" "$node_part" && mv -fT -- "$node_part" "$report.node"; }; then
        rm -f -- "$node_part"
        fail "cannot write $report.node"
    fi
    exec "$convert" --shard auto --skip-existing --from-list "$list" -o "$out" \
        --report "$report.jsonl" -j "${SLURM_CPUS_PER_TASK:-1}" "$@"
fi

command -v getopt >/dev/null || fail "getopt (util-linux) is needed"
parsed=$(getopt -n "$me" -o n:c:m:p:t:J:s:wh \
    -l tasks:,cpus-per-task:,max-running:,partition:,time:,job-name:,sbatch-option:,convert:,wait,dry-run,help \
    -- "$@") || {
    echo "Try '$me --help' for more information." >&2
    exit 2
}
eval set -- "$parsed" # getopt quotes every word: this only re-splits its own output

tasks=4 cpus=2 max_running='' partition='' time_limit='' job_name=vellumate convert='' wait=0 dry_run=0
sbatch_extra=()
while true; do
    case "$1" in
        -n | --tasks) tasks=$2; shift 2 ;;
        -c | --cpus-per-task) cpus=$2; shift 2 ;;
        -m | --max-running) max_running=$2; shift 2 ;;
        -p | --partition) partition=$2; shift 2 ;;
        -t | --time) time_limit=$2; shift 2 ;;
        -J | --job-name) job_name=$2; shift 2 ;;
        -s | --sbatch-option) sbatch_extra+=("$2"); shift 2 ;;
        --convert) convert=$2; shift 2 ;;
        -w | --wait) wait=1; shift ;;
        --dry-run) dry_run=1; shift ;;
        -h | --help) usage; exit 0 ;;
        --) shift; break ;;
    esac
done
[ $# -ge 2 ] || fail "needs LIST and OUTPUT_DIR (see --help)"
# A path that starts with "-" is a name in the current folder, never an option or cd's "-"
# (the previous folder).
as_path() { case $1 in -*) printf './%s' "$1" ;; *) printf '%s' "$1" ;; esac; }
list=$(as_path "$1") out=$(as_path "$2")
[ -n "$2" ] || fail "OUTPUT_DIR is empty"
shift 2
convert_options=("$@")
[ -z "$convert" ] || convert=$(as_path "$convert")

positive() { [[ $2 =~ ^[1-9][0-9]*$ ]] || fail "$1 must be a whole number above 0, not \"$2\""; }
positive --tasks "$tasks"
positive --cpus-per-task "$cpus"
[ -z "$max_running" ] || positive --max-running "$max_running"

if [ ! -f "$list" ] || [ ! -r "$list" ]; then fail "cannot read the list $list"; fi
list=$(realpath -e -- "$list")
mkdir -p -- "$out/.reports" || fail "cannot make $out/.reports"
out=$(realpath -e -- "$out") || fail "cannot find $out"

here=$(dirname -- "$(realpath -e -- "${BASH_SOURCE[0]}")")
if [ -z "$convert" ]; then
    if [ -x "$here/vellumate-convert" ]; then
        convert=$here/vellumate-convert
    else
        convert=$(command -v vellumate-convert) || fail "vellumate-convert not found (use --convert PATH)"
    fi
fi
[ -x "$convert" ] || fail "the converter $convert is not an executable file"
convert=$(realpath -e -- "$convert")
merge=$here/vellumate-merge-reports
if [ ! -x "$merge" ]; then
    merge=$(command -v vellumate-merge-reports || true)
    if [ -z "$merge" ]; then
        [ "$wait" = 0 ] || fail "vellumate-merge-reports not found: --wait needs it"
        merge=vellumate-merge-reports
    fi
fi

# The converter's options are read by the converter itself before anything is submitted, on the
# very command line a task runs (its shard aside): a bad one would fail every task.
check_line() { # SHARD REPORT JOBS
    printf '%s\0' --shard "$1" --skip-existing --from-list "$list" -o "$out" --report "$2" \
        -j "$3" "${convert_options[@]}"
}
mapfile -d '' -t check < <(check_line "0/$tasks" "$out/.reports/task-check.jsonl" "$cpus")
if ! "$convert" --check-options "${check[@]}"; then
    fail "the converter refuses these options (after --); nothing was submitted"
fi

array="0-$((tasks - 1))"
[ -z "$max_running" ] || array+="%$max_running"
sbatch_args=(--parsable --array="$array" --cpus-per-task="$cpus" --job-name="$job_name"
    --output="$out/.reports/slurm-%A_%a.out")
[ -z "$partition" ] || sbatch_args+=(--partition="$partition")
[ -z "$time_limit" ] || sbatch_args+=(--time="$time_limit")
[ "$wait" = 0 ] || sbatch_args+=(--wait)
sbatch_args+=("${sbatch_extra[@]}")
command=(sbatch "${sbatch_args[@]}" "$(realpath -e -- "${BASH_SOURCE[0]}")"
    --task "$convert" "$list" "$out" -- "${convert_options[@]}")

# The merge names each document's output as the tasks do: from the converter's own options.
merge_tail=()
[ ${#convert_options[@]} -eq 0 ] || merge_tail=(-- -o "$out" "${convert_options[@]}")

if [ "$dry_run" = 1 ]; then
    printf '%q ' "${command[@]}"
    echo
    exit 0
fi
command -v sbatch >/dev/null || fail "sbatch not found: is this a Slurm submit host?"

if [ "$wait" = 0 ]; then
    job=$("${command[@]}") || fail "sbatch refused the job array"
    job=${job%%;*}
    echo "Submitted job array $job: $tasks tasks over $list into $out"
    echo "Task reports: $out/.reports/task-${job}_*.jsonl"
    printf 'When the array has ended:'
    printf ' %q' "$merge" "$list" "$out/.reports" "${merge_tail[@]}"
    echo
    exit 0
fi

# sbatch --wait prints the job id when it is accepted and returns when every task has ended; its
# status then only tells that some task failed, which the merged summary explains. No job id means
# the submission itself failed.
job=$("${command[@]}") || true
job=${job%%;*}
[ -n "$job" ] || fail "sbatch refused the job array"
echo "Job array $job has ended."
exec "$merge" "$list" "$out/.reports" "${merge_tail[@]}"
