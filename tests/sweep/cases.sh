#!/bin/bash
# plyra sweep's cases on this machine: a path the base scenario does not have is refused before
# anything runs; points that crash, hang or exit with an error are those points' results; a sweep
# cut short goes on from its results file, running only the points it lacks; a changed sweep file
# is refused, or started afresh with --restart; --point reproduces a point's outcome; the progress
# shows on a terminal only; traces are kept when asked.
# Usage: cases.sh PLYRA SOURCE WORK
set -u
PLYRA=$1
SOURCE=$2
WORK=$3
rm -rf "$WORK" && mkdir -p "$WORK" && cd "$WORK" || exit 1
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
expect_status() {  # expect_status WANT WHAT command...
  local want=$1 what=$2
  shift 2
  "$@" > out.txt 2> err.txt
  local got=$?
  [ "$got" -eq "$want" ] || { fail "$what: exit status $got, not $want"; cat out.txt err.txt; }
}
export PLYRA_REAL=$PLYRA
fake="$SOURCE/tests/sweep/fake_plyra.sh"
misbehaving="$SOURCE/tests/sweep/misbehaving.json"

# A path the base scenario does not have.
expect_status 2 "refused path" "$PLYRA" sweep "$SOURCE/tests/sweep/refused.json" --results refused.jsonl
grep -qF '$.participants[skin].specific_info has no key "_PSX" (did you mean "_PSV"?)' err.txt ||
  fail "refused path: the message names the key and the nearest one: $(cat err.txt)"
[ ! -e refused.jsonl ] || fail "refused path: a results file was written"

# Crashing, hanging and failing points are results; the others are ok.
expect_status 1 "misbehaving points" "$PLYRA" sweep "$misbehaving" --plyra "$fake" -j 8 --timeout 2 \
  --results full.jsonl --csv full.csv --page full.html
[ "$(wc -l < full.jsonl)" -eq 24 ] || fail "misbehaving points: $(wc -l < full.jsonl) rows, not 24"
for want in '"status":"ok"' '"status":"signal 11"' '"status":"hung"' '"status":"exit 5","message":"plyra: something went wrong"'; do
  [ "$(grep -cF "$want" full.jsonl)" -eq 6 ] || fail "misbehaving points: not 6 rows with $want"
done
grep -q "24 points, 24 run, 18 failed" out.txt || fail "misbehaving points: summary line: $(cat out.txt)"
grep -q "of 24 points" err.txt && fail "misbehaving points: a progress line on standard error that is no terminal"
for n in $(seq 0 23); do
  sed -n "$((n + 1))p" full.jsonl | grep -q "^{\"point\":$n," || fail "row $((n + 1)) is not point $n"
done
[ "$(wc -l < full.csv)" -eq 25 ] || fail "the CSV has a header and 24 rows"
grep -q 'Pareto' full.html || fail "the page"

# Cut short after 10 rows and half a row: the rest runs, and the results are those of the whole run.
head -n 10 full.jsonl > resumed.jsonl
sed -n 11p full.jsonl | head -c 40 >> resumed.jsonl
export FAKE_LOG=$WORK/calls
rm -f calls
expect_status 1 "resumed" "$PLYRA" sweep "$misbehaving" --plyra "$fake" -j 8 --timeout 2 --results resumed.jsonl \
  --csv resumed.csv --page resumed.html
cmp -s full.jsonl resumed.jsonl || fail "resumed: the results differ from the whole run's"
[ "$(wc -l < calls)" -eq 14 ] || fail "resumed: $(wc -l < calls) points ran, not the 14 missing"
grep -q "(10 from an earlier run), 14 run" out.txt || fail "resumed: summary line: $(cat out.txt)"

# Points missing in the middle run too, and the rows come back in point order.
sed '3d;17d' full.jsonl > gaps.jsonl
rm -f calls
expect_status 1 "gaps" "$PLYRA" sweep "$misbehaving" --plyra "$fake" -j 8 --timeout 2 --results gaps.jsonl \
  --csv gaps.csv --page gaps.html
cmp -s full.jsonl gaps.jsonl || fail "gaps: the results differ from the whole run's"
[ "$(wc -l < calls)" -eq 2 ] || fail "gaps: $(wc -l < calls) points ran, not 2"
unset FAKE_LOG

# A changed sweep file: refused, or started afresh.
cp "$misbehaving" changed.json
sed -i 's|"../../examples/sweep/laptop_debug.json"|"'"$SOURCE"'/examples/sweep/laptop_debug.json"|' changed.json
cp full.jsonl changed.jsonl
expect_status 2 "changed sweep" "$PLYRA" sweep changed.json --plyra "$fake" --results changed.jsonl
grep -q "holds the results of another sweep" err.txt || fail "changed sweep: message: $(cat err.txt)"
cmp -s full.jsonl changed.jsonl || fail "changed sweep: the results file was touched"
expect_status 1 "restart" "$PLYRA" sweep changed.json --plyra "$fake" -j 8 --timeout 2 --restart --results changed.jsonl
grep -q "24 points, 24 run" out.txt || fail "restart: summary line: $(cat out.txt)"

# --point prints the point's scenario; its outcome is the row's.
"$PLYRA" sweep "$misbehaving" --point 1 > point-1.json || fail "--point"
"$PLYRA" run point-1.json --outcome > point-1.outcome || fail "run of point 1"
grep -qF "\"outcome\":$(cat point-1.outcome)}" full.jsonl || fail "--point: the outcome differs from the row's"
expect_status 2 "point out of range" "$PLYRA" sweep "$misbehaving" --point 24

# Kept traces.
expect_status 0 "traces" "$PLYRA" sweep "$SOURCE/examples/sweep/psv_step.json" -j 4 --traces "$WORK" \
  --results traces.jsonl --csv traces.csv --page traces.html
[ -s point-23.jsonl ] && tail -n 1 point-23.jsonl | grep -q '"kind":"summary"' || fail "traces: point-23.jsonl"

# On a terminal, standard error shows the progress: points done, failed, the time left.
if command -v script > /dev/null; then
  script -qec "$(printf '%q ' "$PLYRA" sweep "$misbehaving" --plyra "$fake" -j 8 --timeout 2 --results progress.jsonl \
    --csv progress.csv --page progress.html)" /dev/null < /dev/null > progress.txt
  grep -qE "sweep: [0-9]+ of 24 points, [0-9]+ failed, about [0-9]+:[0-9]{2} left" progress.txt ||
    fail "progress on a terminal: $(cat -v progress.txt)"
fi

# The front's traces and reports, kept at the end.
mkdir -p front
expect_status 0 "front traces" "$PLYRA" sweep "$SOURCE/examples/sweep/psv_step.json" -j 4 --front-traces front \
  --results traces.jsonl --csv traces.csv --page traces.html
[ "$(ls front/*.html | wc -l)" -ge 1 ] && [ "$(ls front/*.html | wc -l)" -eq "$(ls front/*.jsonl | wc -l)" ] ||
  fail "front traces: a trace and a report per point of the front"
for trace in front/*.jsonl; do
  n=${trace#front/point-}; n=${n%.jsonl}
  grep -q "^{\"point\":$n," traces.jsonl && tail -n 1 "$trace" | grep -q '"kind":"summary"' || fail "front traces: $trace"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "sweep cases: all passed"
