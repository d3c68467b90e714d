#!/bin/bash
# vorn-slurm against a real SLURM: starts munged, slurmctld and slurmd on this machine with a
# configuration and key of their own in a scratch directory, and stops them again on every exit.
#   slurm_test.sh BUILD_DIR
# 1. 4 array tasks over 40 images of 256 x 256 and the merge give the images of one run over the
#    same range (data bit for bit, header values equal but for the range in the history line);
#    every task ran with VORN_THREADS set to the CPUs that SLURM gave it.
# 2. The same with GNU parallel (--local), where a failed slice also leaves the merge unrun.
# 3. A task whose slice points at missing images leaves the merge unrun (cancelled), the parts of
#    the other tasks in place and a report naming the task; once the images exist, --rerun runs
#    that slice and the merge, and the result equals one run again.
# Skips (status 0, a line saying why) only where the machine cannot run the daemons: not root,
# or the packages missing and not installable.
set -eu

build=$(cd "${1:?usage: slurm_test.sh BUILD_DIR}" && pwd -P)
here=$(cd "$(dirname "$0")" && pwd -P)
root=$(cd "$here/../.." && pwd -P)
compare=$root/tests/cli/qmrcompare.py
PATH=$build/src:$build/tools:$root/tools:$PATH
export PATH

skip() {
  echo "SKIP: slurm test: $*"
  exit 0
}
fail() {
  echo "FAIL: slurm test: $*" >&2
  exit 1
}
step() { echo "== $*"; }

[ "$(id -u)" -eq 0 ] || skip "the daemons of a test cluster run as root here, and this is not root"
for cmd in munged slurmctld slurmd sbatch squeue sinfo scontrol parallel python3; do
  command -v "$cmd" >/dev/null 2>&1 ||
    skip "$cmd is missing (Debian packages slurm-wlm, munge, parallel: make slurm-deps as root)"
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorn-slurm-test.XXXXXX")
work=$scratch/work
mkdir -p "$work"
daemon_pids=()

stop_daemons() {
  local pid f
  for f in "$scratch/slurmd.pid" "$scratch/slurmctld.pid" "$scratch/munged.pid"; do
    [ -s "$f" ] && daemon_pids+=("$(cat "$f")")
  done
  for pid in "${daemon_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do
    local alive=0
    for pid in "${daemon_pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" = 1 ] || break
    sleep 0.1
  done
  for pid in "${daemon_pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
}
on_exit() {
  local status=$?
  trap - EXIT
  stop_daemons
  if [ "$status" -ne 0 ]; then
    echo "-- logs of the failed run" >&2
    for f in "$scratch"/*.log "$work"/*.parts/*.log "$work"/*.parts/FAILED; do
      [ -f "$f" ] && { echo "--- $f" >&2; tail -n 20 "$f" >&2; }
    done
  fi
  rm -rf "$scratch"
  exit "$status"
}
trap on_exit EXIT
trap 'exit 1' INT TERM HUP

# ---- munge and a one-node cluster ----------------------------------------------------------
step "starting munged, slurmctld and slurmd"
# munged wants its socket in a directory that everyone may enter, its key and seed private.
chmod 0755 "$scratch"
mkdir -m 0755 "$scratch/socket"
mkdir -m 0700 "$scratch/munge"
head -c 1024 /dev/urandom >"$scratch/munge/munge.key"
chmod 0400 "$scratch/munge/munge.key"
socket=$scratch/socket/munge.socket
munged --key-file="$scratch/munge/munge.key" --socket="$socket" \
  --pid-file="$scratch/munged.pid" --log-file="$scratch/munged.log" \
  --seed-file="$scratch/munge/munge.seed" || fail "munged did not start"

host=$(hostname -s)
port=$((20000 + $$ % 20000))
mkdir -p "$scratch/state" "$scratch/spool"
cat >"$scratch/slurm.conf" <<EOF
ClusterName=vorntest
SlurmctldHost=$host
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
MpiDefault=none
SlurmctldPort=$port
SlurmdPort=$((port + 1))
StateSaveLocation=$scratch/state
SlurmdSpoolDir=$scratch/spool
SlurmctldPidFile=$scratch/slurmctld.pid
SlurmdPidFile=$scratch/slurmd.pid
SlurmctldLogFile=$scratch/slurmctld.log
SlurmdLogFile=$scratch/slurmd.log
NodeName=$host CPUs=$(nproc) State=UNKNOWN
PartitionName=test Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$scratch/slurm.conf
slurmctld -D -i -f "$SLURM_CONF" >"$scratch/slurmctld.out" 2>&1 &
daemon_pids+=($!)
slurmd -D -f "$SLURM_CONF" >"$scratch/slurmd.out" 2>&1 &
daemon_pids+=($!)
state=
for _ in $(seq 60); do
  state=$(sinfo -h -o %T 2>/dev/null || true)
  [ "$state" = idle ] && break
  sleep 0.5
done
[ "$state" = idle ] || fail "the node did not become idle (state: '${state:-none}')"

# Waits until job $1 has left the queue and prints its final state.
job_state() {
  local id=$1
  for _ in $(seq 240); do
    [ -z "$(squeue -h -j "$id" 2>/dev/null)" ] && break
    sleep 0.5
  done
  [ -z "$(squeue -h -j "$id" 2>/dev/null)" ] || fail "job $id is still queued after 2 minutes"
  scontrol show job "$id" | sed -n 's/.*JobState=\([A-Z_]*\).*/\1/p'
}

# The job ids that vorn-slurm reports.
submitted_ids() { sed -n 's/.*job array \([0-9]*\) .* merge job \([0-9]*\) submitted.*/\1 \2/p'; }

cd "$work"
vorn_sample -n 40 --size 256 256 --variance in.qmr
vorn_sample -n 50 --size 256 256 --variance in50.qmr

# A program that reports the threads it is given and then runs vorn_pinv.
mkdir bin
cat >bin/pinv <<'EOF'
#!/bin/sh
echo "VORN_THREADS=${VORN_THREADS:-unset}" >&2
exec vorn_pinv "$@"
EOF
chmod +x bin/pinv

# ---- 1. job array and merge ----------------------------------------------------------------
step "4 array tasks over 40 images and the merge"
VORN_THREADS=1 vorn_pinv -omod n -i1fst 1 -i1lst 40 -onam single.qmr -p in.qmr >single.log
cp in.qmr in.before
out=$(vorn-slurm -n 4 -c "$(nproc)" -- bin/pinv -omod n -i1fst 1 -i1lst 40 -onam merged.qmr in.qmr)
echo "$out"
read -r array_id merge_id <<<"$(echo "$out" | submitted_ids)"
[ -n "$merge_id" ] || fail "no job ids in the output of vorn-slurm"
[ "$(job_state "$merge_id")" = COMPLETED ] || fail "the merge job did not complete"
for t in 1 2 3 4; do
  [ "$(job_state "${array_id}_$t")" = COMPLETED ] || fail "task $t did not complete"
  grep -qx "VORN_THREADS=$(nproc)" "merged.qmr.parts/task_$t.log" ||
    fail "task $t did not run with VORN_THREADS=$(nproc)"
done
[ -z "$(ls merged.qmr.parts/part_* 2>/dev/null)" ] || fail "the parts were not removed"
cmp -s in.qmr in.before || fail "the input changed"
python3 "$compare" --history-args single.qmr merged.qmr || fail "merged.qmr differs from one run"

# ---- 2. GNU parallel -----------------------------------------------------------------------
step "the same split with GNU parallel"
vorn-slurm --local 2 -n 4 -- vorn_pinv -omod n -i1fst 1 -i1lst 40 -onam local.qmr in.qmr
python3 "$compare" --history-args single.qmr local.qmr || fail "local.qmr differs from one run"
status=0
vorn-slurm --local 2 -n 4 -- vorn_pinv -omod n -i1fst 11 -i1lst 50 -onam nolocal.qmr in.qmr ||
  status=$?
[ "$status" = 1 ] || fail "a failed slice of --local gave exit status $status"
[ ! -e nolocal.qmr ] || fail "the merge ran after a failed slice of --local"
[ "$(ls nolocal.qmr.parts/part_*)" = "$(printf 'nolocal.qmr.parts/part_%04d.qmr\n' 1 2 3)" ] ||
  fail "the parts of the slices that succeeded are not all there"

# ---- 3. a failed task ----------------------------------------------------------------------
step "a task over missing images: no merge, a report, and a rerun"
cp in.qmr seq.qmr
out=$(vorn-slurm -n 4 -- vorn_pinv -omod n -i1fst 11 -i1lst 50 -onam failed.qmr seq.qmr)
echo "$out"
read -r array_id merge_id <<<"$(echo "$out" | submitted_ids)"
[ "$(job_state "$merge_id")" = CANCELLED ] || fail "the merge job was not cancelled"
[ ! -e failed.qmr ] || fail "the merge ran after a failed task"
[ ! -e failed.qmr.parts/merge.log ] || fail "the merge job wrote a log"
for t in 1 2 3; do
  [ "$(job_state "${array_id}_$t")" = COMPLETED ] || fail "task $t did not complete"
  [ -f "failed.qmr.parts/part_000$t.qmr" ] || fail "the part of task $t is gone"
done
[ "$(job_state "${array_id}_4")" = FAILED ] || fail "task 4 did not fail"
[ ! -e failed.qmr.parts/part_0004.qmr ] || fail "the failed task left its part"
report="task 4 of 4 (images 41 to 50) failed with exit status 100; its log: failed.qmr.parts/task_4.log"
cat failed.qmr.parts/FAILED
[ "$(cat failed.qmr.parts/FAILED)" = "$report" ] || fail "the report is not the expected line"
grep -q CouldNotFindHeader failed.qmr.parts/task_4.log || fail "the task log does not say why"

# The missing images arrive (the first 40 are the same); the failed slice and the merge rerun.
cp in50.qmr seq.qmr
out=$(vorn-slurm --rerun failed.qmr.parts)
echo "$out"
read -r array_id merge_id <<<"$(echo "$out" | submitted_ids)"
[ "$(job_state "$merge_id")" = COMPLETED ] || fail "the merge job of the rerun did not complete"
VORN_THREADS=1 vorn_pinv -omod n -i1fst 11 -i1lst 50 -onam single50.qmr -p seq.qmr >single50.log
python3 "$compare" --history-args single50.qmr failed.qmr || fail "the rerun's merge differs"

step "slurm test passed"
