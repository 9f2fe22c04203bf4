#!/usr/bin/env bash
# The concurrency suites (*Concurrency*), each repeated on several processes at once, so that a race
# that shows once in hundreds of runs shows before it lands. Every process must pass every
# repetition; a sanitizer's report fails the process (the thread sanitizer's exit status is 66).
#
#   tests/stress/run_concurrency.sh BUILD_DIR REPEAT PROCESSES TEST_BINARY...
#
# BUILD_DIR is a build tree (build/tsan, build/asan); each TEST_BINARY is found in BUILD_DIR/tests.
set -uo pipefail

if [ "$#" -lt 4 ]; then
  echo "usage: $0 BUILD_DIR REPEAT PROCESSES TEST_BINARY..." >&2
  exit 2
fi
build="$1"; repeat="$2"; processes="$3"; shift 3
logs="$build/stress"
mkdir -p "$logs"
failed=0
for binary in "$@"; do
  path="$build/tests/$binary"
  if [ ! -x "$path" ]; then
    echo "$path: not built" >&2
    exit 2
  fi
  start=$(date +%s)
  pids=()
  for p in $(seq 1 "$processes"); do
    "$path" --gtest_filter='*Concurrency*' --gtest_repeat="$repeat" --gtest_brief=1 >"$logs/$binary.$p.log" 2>&1 &
    pids+=("$!")
  done
  for p in $(seq 1 "$processes"); do
    wait "${pids[$((p - 1))]}"
    status=$?
    if [ "$status" -ne 0 ]; then
      failed=1
      echo "== $binary, process $p of $processes: exit status $status ($logs/$binary.$p.log)"
      grep -E -A12 'WARNING: ThreadSanitizer|ERROR: AddressSanitizer|runtime error|Machine fault|Failure$' \
        "$logs/$binary.$p.log" | grep -v '^    #[1-9][0-9]' | head -60
    fi
  done
  echo "$binary: *Concurrency* x $repeat on $processes processes in $(( $(date +%s) - start )) s"
done
exit "$failed"
