#!/bin/bash
# Sweep throughput: points per second of plyra sweep on every processor, against a single run's
# rate (the same point run alone, one process after another) times the processor count (goal: at
# least 0.8 of it); then, when Debian's Dask distributed is installed, the same sweep through a
# scheduler and workers started here on 127.0.0.1 (as many worker threads as processors), and the
# Dask runner's time per point over the local one's. Ends with its ratio lines.
# Usage: bench/sweep.sh [PLYRA] (default build/default/tools/plyra)
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)
PLYRA=$(realpath "${1:-$source_dir/build/default/tools/plyra}")
cores=$(nproc)
# plyra sweep's own default: the processors and a fifth more (a point leaves its processor idle while
# it starts and while its outcome goes back).
jobs=$((cores + (cores + 4) / 5))
work=$(mktemp -d)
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
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
load=$(cut -d' ' -f1-3 /proc/loadavg)
now() { date +%s.%N; }
# The example's laptop, forty minutes of platform time a point: 21 x 4 x 2 = 168 points.
cat > bench.json <<JSON
{
  "scenario": "$source_dir/examples/sweep/laptop_debug.json",
  "parameters": [
    {"path": "\$.participants[skin].specific_info._PSV", "range": {"from": 3132, "to": 3172, "step": 2}},
    {"path": "\$.registry[\"{42A441D6-AE6A-462B-A84B-4A8CE79027D3}\"].PowerStepSize", "values": [2, 5, 10, 20]},
    {"path": "\$.thermal.ambient", "values": [2982, 3082]}
  ]
}
JSON
points=168
"$PLYRA" sweep bench.json --point 0 > point.json
single_runs=40
start=$(now)
for _ in $(seq $single_runs); do "$PLYRA" run - --outcome < point.json > /dev/null; done
single=$(echo "$(now) - $start" | bc -l)
single_rate=$(echo "$single_runs / $single" | bc -l)

start=$(now)
"$PLYRA" sweep bench.json --results local.jsonl --csv local.csv --page local.html > /dev/null
local_time=$(echo "$(now) - $start" | bc -l)
local_rate=$(echo "$points / $local_time" | bc -l)
ratio=$(echo "$local_rate / ($single_rate * $cores)" | bc -l)

dask_line="SweepDask: skipped (no Debian Python with Dask distributed)"
PY=
for candidate in /usr/bin/python3 /usr/bin/python3.*; do
  case "$candidate" in *-config|*m) continue ;; esac
  if [ -x "$candidate" ] && "$candidate" -c "import distributed" 2>/dev/null; then PY=$candidate; break; fi
done
if [ -n "$PY" ] && [ -x "$(dirname "$PY")/dask" ]; then
  DASK="$(dirname "$PY")/dask"
  "$DASK" scheduler --host 127.0.0.1 --port 0 --no-dashboard --scheduler-file scheduler.json > scheduler.log 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s scheduler.json ] && break; sleep 0.2; done
  PATH="$(dirname "$PLYRA"):$PATH" "$DASK" worker --scheduler-file scheduler.json --nthreads "$cores" --no-nanny \
    --no-dashboard > worker.log 2>&1 &
  pids+=($!)
  address=$("$PY" -c "from distributed import Client; c = Client(scheduler_file='scheduler.json', timeout=60); c.wait_for_workers(1, timeout=60); print(c.scheduler_info()['address'])")
  start=$(now)
  "$PLYRA" sweep bench.json --dask "$address" --python "$PY" --results dask.jsonl --csv dask.csv --page dask.html > /dev/null
  dask_time=$(echo "$(now) - $start" | bc -l)
  cmp -s local.jsonl dask.jsonl || echo "warning: the Dask results differ from the local ones"
  local_ms=$(echo "$local_time * 1000 / $points" | bc -l)
  dask_ms=$(echo "$dask_time * 1000 / $points" | bc -l)
  dask_line=$(printf "SweepDask: %d points, Dask runner %.2f ms a point, local %.2f ms a point (%d jobs), overhead %.2f ms a point, ratio %.2fx" \
    "$points" "$dask_ms" "$local_ms" "$jobs" "$(echo "$dask_ms - $local_ms" | bc -l)" "$(echo "$dask_ms / $local_ms" | bc -l)")
fi
# Other work on the machine takes processors from the sweep: the load it had is told first.
echo "load average before the sweep: $load"
printf "SweepLocal: %d points on %d processors (%d jobs) %.1f points/s, a single run %.1f runs/s x %d = %.1f, ratio %.2fx (goal at least 0.80)\n" \
  "$points" "$cores" "$jobs" "$local_rate" "$single_rate" "$cores" "$(echo "$single_rate * $cores" | bc -l)" "$ratio"
echo "$dask_line"
