#!/bin/sh
# Runs every benchmark program built under BUILD_DIR/bench (the executables named *_bench)
# and prints their reports. Further arguments go to each program, after the defaults, so
# they override them (for example --benchmark_filter=runprog or --benchmark_min_time=2).
# BENCH_MIN_TIME sets the default minimum time per benchmark in seconds.
set -u
if [ $# -lt 1 ]; then
  echo "usage: sh bench/run.sh BUILD_DIR [benchmark options]" >&2
  exit 2
fi
dir=$1/bench
shift
found=0
status=0
for exe in "$dir"/*_bench; do
  [ -f "$exe" ] && [ -x "$exe" ] || continue
  found=1
  echo "== ${exe##*/}"
  "$exe" --benchmark_min_time="${BENCH_MIN_TIME:-0.5}" "$@" 2>&1 || status=1
  echo
done
if [ "$found" -eq 0 ]; then
  echo "error: no *_bench programs in $dir (configure with -DVORN_BENCH=ON and build)" >&2
  exit 1
fi
exit "$status"
