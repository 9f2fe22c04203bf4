#!/bin/bash
# The example sweep (24 points) on this machine and through a Dask scheduler and two workers
# started here on 127.0.0.1: the results, row for row and byte for byte, and the CSV are the same;
# so are those of points that crash, hang or fail (tests/sweep/fake_plyra.sh in plyra's place).
# Usage: local_and_dask.sh PLYRA SOURCE WORK
set -eu
PLYRA=$1
SOURCE=$2
WORK=$3
. "$SOURCE/tests/sweep/find_dask.sh"
rm -rf "$WORK" && mkdir -p "$WORK" && cd "$WORK"
pids=()
# The workers go first, then the scheduler (a worker whose scheduler left first tries to reach it
# again); whatever has not ended within 10 seconds is killed.
stop() {
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.2; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop "${pids[i]}"; done
}
trap cleanup EXIT
"$DASK" scheduler --host 127.0.0.1 --port 0 --no-dashboard --scheduler-file scheduler.json > scheduler.log 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s scheduler.json ] && break; sleep 0.2; done
# The workers find plyra on their path, as on a cluster.
for w in 1 2; do
  PATH="$(dirname "$PLYRA"):$PATH" PLYRA_REAL=$PLYRA "$DASK" worker --scheduler-file scheduler.json --nthreads 2 --no-nanny \
    --no-dashboard --name "worker-$w" > "worker-$w.log" 2>&1 &
  pids+=($!)
done
"$PY" -c "from distributed import Client; c = Client(scheduler_file='scheduler.json', timeout=60); c.wait_for_workers(2, timeout=60); print(c.scheduler_info()['address'])" > address
address=$(cat address)

sweep="$SOURCE/examples/sweep/psv_step.json"
"$PLYRA" sweep "$sweep" -j 3 --results local.jsonl --csv local.csv --page local.html
"$PLYRA" sweep "$sweep" --dask "$address" --python "$PY" --results dask.jsonl --csv dask.csv --page dask.html
[ "$(wc -l < local.jsonl)" -eq 24 ] || { echo "local.jsonl has $(wc -l < local.jsonl) rows, not 24"; exit 1; }
cmp local.jsonl dask.jsonl
cmp local.csv dask.csv
[ "$(grep -c '"status":"ok"' dask.jsonl)" -eq 24 ] || { echo "not every point ended ok"; exit 1; }

fake="$SOURCE/tests/sweep/fake_plyra.sh"
misbehaving="$SOURCE/tests/sweep/misbehaving.json"
status=0
PLYRA_REAL=$PLYRA "$PLYRA" sweep "$misbehaving" --plyra "$fake" -j 8 --timeout 2 --results local-bad.jsonl \
  --csv local-bad.csv --page local-bad.html || status=$?
[ "$status" -eq 1 ] || { echo "the local sweep of misbehaving points exited with $status, not 1"; exit 1; }
status=0
"$PLYRA" sweep "$misbehaving" --plyra "$fake" --timeout 2 --dask "$address" --python "$PY" --results dask-bad.jsonl \
  --csv dask-bad.csv --page dask-bad.html || status=$?
[ "$status" -eq 1 ] || { echo "the Dask sweep of misbehaving points exited with $status, not 1"; exit 1; }
cmp local-bad.jsonl dask-bad.jsonl
grep -q '"status":"hung"' dask-bad.jsonl && grep -q '"status":"signal 11"' dask-bad.jsonl

# A task that fails outside plyra (here: no such program on the workers) is lost after its retry:
# the point has no row, and the sweep says so with exit status 2.
status=0
"$PLYRA" sweep "$sweep" --plyra /nonexistent/plyra --dask "$address" --python "$PY" --results lost.jsonl \
  --csv lost.csv --page lost.html 2> lost.err || status=$?
[ "$status" -eq 2 ] || { echo "a sweep whose tasks are lost exited with $status, not 2"; exit 1; }
grep -q "24 points were lost on the cluster (point [0-9]*: FileNotFoundError" lost.err || { cat lost.err; exit 1; }
[ ! -s lost.jsonl ] || { echo "lost points have rows"; exit 1; }
echo "24 points twice: the local and the Dask results are the same; lost tasks have no rows"
