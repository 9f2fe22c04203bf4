#!/bin/bash
# The example sweep (24 points) on this machine and through a Dask scheduler and two workers
# started here on 127.0.0.1: the results, row for row and byte for byte, and the CSV are the same.
# Usage: local_and_dask.sh PLYRA SOURCE WORK
set -eu
PLYRA=$1
SOURCE=$2
WORK=$3
. "$SOURCE/tests/sweep/find_dask.sh"
rm -rf "$WORK" && mkdir -p "$WORK" && cd "$WORK"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
"$DASK" scheduler --host 127.0.0.1 --port 0 --no-dashboard --scheduler-file scheduler.json > scheduler.log 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s scheduler.json ] && break; sleep 0.2; done
# The workers find plyra on their path, as on a cluster.
for w in 1 2; do
  PATH="$(dirname "$PLYRA"):$PATH" "$DASK" worker --scheduler-file scheduler.json --nthreads 2 --no-nanny \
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
echo "24 points: the local and the Dask results are the same"
