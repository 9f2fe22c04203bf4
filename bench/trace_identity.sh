#!/bin/sh
# Records, then compares byte for byte, what a change to the speed of a run must leave as it is:
# for every scenario of tests/scenarios/ (errors/ and examples/ included), examples/, sim/scenarios/
# and bench/: its trace under `plyra run` with its exit status, its words under `plyra run --text`
# and, for a trace with samples, the report and CSV of `plyra report`; the demo's trace, report,
# CSV and standard output (its wall time left out); the 20-participant hour of bench_scenario (its trace's SHA-256 only).
#
#   bench/trace_identity.sh record  BUILD DIR    writes the outputs of BUILD's plyra into DIR
#   bench/trace_identity.sh compare BUILD DIR    writes them again and compares them with DIR's
#
# BUILD is a build folder (build/default). compare exits 1 and names every output that differs.
set -u
mode=$1 build=$2 dir=$3
plyra=$build/tools/plyra
source=$(cd "$(dirname "$0")/.." && pwd)
case $mode in
  record) out=$dir ;;
  compare) out=$(mktemp -d) ;;
  *) echo "usage: $0 record|compare BUILD DIR" >&2; exit 2 ;;
esac
mkdir -p "$out"
cd "$source" || exit 2
for scenario in tests/scenarios/*.json tests/scenarios/*/*.json examples/*.json sim/scenarios/*.json bench/*.json; do
  case $scenario in *.expect.json) continue ;; esac
  [ -f "$scenario" ] || continue
  name=$(echo "$scenario" | tr / _)
  "$plyra" run "$scenario" -o "$out/$name.trace" 2>"$out/$name.stderr"
  echo $? >"$out/$name.status"
  "$plyra" run "$scenario" --text >"$out/$name.text" 2>/dev/null
  if grep -q '"kind":"sample"' "$out/$name.trace"; then
    "$plyra" report "$out/$name.trace" -o "$out/$name.html" --csv "$out/$name.csv" >/dev/null 2>&1
  fi
done
( cd "$out" && "$source/$plyra" demo -o demo.trace --report demo.html --csv demo.csv >demo.out 2>demo.stderr; echo $? >demo.status
  sed 's/ in [0-9.]* s of wall time/ in (wall time) s of wall time/' demo.out >demo.stdout && rm demo.out )
"$build/bench/bench_scenario" --write "$out/hour.json"
"$plyra" run "$out/hour.json" | sha256sum >"$out/hour.sha256"
rm -f "$out/hour.json"
[ "$mode" = record ] && exit 0
status=0
for file in "$dir"/*; do
  name=$(basename "$file")
  if ! cmp -s "$file" "$out/$name"; then
    echo "differs: $name"
    status=1
  fi
done
for file in "$out"/*; do
  [ -e "$dir/$(basename "$file")" ] || { echo "new: $(basename "$file")"; status=1; }
done
[ $status = 0 ] && echo "every output is the same as in $dir" && rm -rf "$out"
[ $status = 0 ] || echo "(this run's outputs: $out)"
exit $status
