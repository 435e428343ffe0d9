#!/usr/bin/env bash
# Prints one digest line per conversion case: the CSV tree (paths and bytes), standard output
# (without the execution-time line) and standard error (log lines without their time, process
# and thread prefix), and the exit code. A change that must not change output gives the same
# lines before and after:
#
#   scripts/output-digest.sh build/release > before.txt   # on the old commit
#   scripts/output-digest.sh build/release > after.txt    # on the new one
#   diff before.txt after.txt
#
# Usage: scripts/output-digest.sh <release build folder> [work folder]
# The cases: the benchmark set (default options, "-b 0", and verbose without concat with merged
# source addresses), its realistic-database set, and the demo sample.
# The work folder (default /tmp/busconv-digest) keeps the generated inputs between runs;
# BENCH_MB (default 100) sets the size of the benchmark set.
set -euo pipefail

build=$(realpath "${1:?usage: $0 <release build folder> [work folder]}")
work=${2:-/tmp/busconv-digest}
busconv="$build/app/busconv"
mkdir -p "$work"
work=$(realpath "$work")

if [[ ! -f "$work/bench/.done-${BENCH_MB:-100}" || ! -f "$work/bench/realistic/manifest.txt" ]]; then
  rm -rf "$work/bench"
  "$build/bench/bench_generate" "$work/bench" --size-mb="${BENCH_MB:-100}" >/dev/null
  touch "$work/bench/.done-${BENCH_MB:-100}"
fi
if [[ ! -d "$work/demo" ]]; then
  mkdir -p "$work/demo"
  "$build/tools/demo_sample" "$work/demo" >/dev/null
fi

# digest <name> <folder to run in> <output folder> <busconv arguments...>
digest() {
  local name=$1 dir=$2 out=$3
  shift 3
  rm -rf "$out"
  mkdir -p "$out"
  local code=0
  (cd "$dir" && "$busconv" "$@" >"$work/stdout.txt" 2>"$work/stderr.txt") || code=$?
  local tree
  tree=$(cd "$out" && find . -type f ! -name .busconv-index -print0 | LC_ALL=C sort -z | xargs -0r md5sum | md5sum)
  local so se
  so=$(grep -v '^Execution time' "$work/stdout.txt" | md5sum)
  se=$(sed -E -e 's/^[0-9]{2}-[0-9]{2} [0-9:.]+ +[0-9]+ +[0-9]+ //' -e "s|$work|WORK|g" \
    "$work/stderr.txt" | md5sum)
  printf '%-14s exit=%-3s tree=%.12s stdout=%.12s stderr=%.12s\n' "$name" "$code" "$tree" "$so" "$se"
}

bench_args=(--dbc-can1=can1-vehicle.dbc --dbc-can2=can2-j1939.dbc --dbc-can3=can3-chassis.dbc
  --dbc-lin1=lin1-body.dbc)
digest bench "$work/bench" "$work/out" "${bench_args[@]}" --output-directory="$work/out" logs
digest bench-b0 "$work/bench" "$work/out" "${bench_args[@]}" -b 0 --output-directory="$work/out" logs
digest bench-v5 "$work/bench" "$work/out" "${bench_args[@]}" --verbosity=5 --no-concat \
  --pgn-src-merge --output-directory="$work/out" logs
digest demo "$work/demo" "$work/out" --verbosity=5 --output-directory="$work/out" logs
digest realistic "$work/bench/realistic" "$work/out" --dbc-can1=can1-powertrain.dbc \
  --dbc-can2=can2-j1939.dbc --output-directory="$work/out" logs
