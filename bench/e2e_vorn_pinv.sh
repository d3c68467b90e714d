#!/bin/sh
# End-to-end run of vorn_pinv on large images, set against the bare file traffic of the same
# run.
#   sh bench/e2e_vorn_pinv.sh BUILD_DIR
# BUILD_DIR is a build with -DVORN_BENCH=ON (it holds src/vorn_pinv, tools/vorn_sample and
# bench/e2e_io_baseline). In a temporary directory, vorn_sample writes two input files of
# IMAGES images of SIZE x SIZE floats with dummies (beam stop and detector gaps); vorn_pinv then
# combines image n of the first file with the point inversion of image n of the second, for
# every n, into one output file. The baseline reads both input files whole with fread and
# writes as many bytes as vorn_pinv wrote with fwrite, in one reused image-sized buffer.
# Both are timed as whole processes, RUNS times each, and the best run counts; with hyperfine
# installed it does the timing. Everything comes from the page cache (the inputs were just
# written); the figures include every first-touch cost that each process pays.
# Settings from the environment: IMAGES (20), SIZE (2048), RUNS (3), TMPDIR.
set -eu
if [ $# -ne 1 ]; then
  echo "usage: sh bench/e2e_vorn_pinv.sh BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
images=${IMAGES:-20}
size=${SIZE:-2048}
runs=${RUNS:-3}
pinv="$build/src/vorn_pinv"
sample="$build/tools/vorn_sample"
baseline="$build/bench/e2e_io_baseline"
for prog in "$pinv" "$sample" "$baseline"; do
  if [ ! -x "$prog" ]; then
    echo "error: $prog is missing (configure $1 with -DVORN_BENCH=ON and build it)" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-e2e-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "writing $images + $images images of $size x $size floats ..."
"$sample" -n "$images" --size "$size" "$size" --seed 1 in1.qmr
"$sample" -n "$images" --size "$size" "$size" --seed 2 in2.qmr

# The output image protection refuses to overwrite an image, so every run starts without
# an output file.
pinv_cmd="'$pinv' -i2inc 1 in1.qmr in2.qmr out.qmr 1 $images 1 1"
echo "checking: $pinv_cmd"
rm -f out.qmr
if ! sh -c "$pinv_cmd" >pinv.log 2>&1; then
  cat pinv.log >&2
  echo "error: vorn_pinv failed (output above)" >&2
  exit 1
fi
written=$(grep -c '^Writing : ' pinv.log || true)
if [ "$written" -ne "$images" ]; then
  echo "error: vorn_pinv wrote $written images instead of $images" >&2
  exit 1
fi
out_bytes=$(wc -c <out.qmr)
base_cmd="'$baseline' -b $((size * size * 4)) base.out $out_bytes in1.qmr in2.qmr"

# Prints the best wall-clock seconds of `runs` runs of the command $1, each after the
# preparation $2.
best_seconds() {
  if command -v hyperfine >/dev/null 2>&1; then
    hyperfine --style none --runs "$runs" --prepare "$2" --export-csv times.csv "$1" >/dev/null
    # Columns: command,mean,stddev,median,user,system,min,max
    awk -F, 'NR == 2 { print $7 }' times.csv
    return
  fi
  best=
  i=0
  while [ "$i" -lt "$runs" ]; do
    sh -c "$2"
    t0=$(date +%s.%N)
    sh -c "$1" >/dev/null 2>&1
    t1=$(date +%s.%N)
    best=$(echo "$t0 $t1 ${best:-}" | awk '{ d = $2 - $1; if (NF == 3 && $3 < d) d = $3; print d }')
    i=$((i + 1))
  done
  echo "$best"
}

echo "timing: best of $runs runs each ..."
t_pinv=$(best_seconds "$pinv_cmd" "rm -f out.qmr")
t_base=$(best_seconds "$base_cmd" "rm -f base.out")

in_bytes=$(($(wc -c <in1.qmr) + $(wc -c <in2.qmr)))
echo
echo "vorn_pinv end to end: $images images of $size x $size floats per input, 2 inputs"
echo "input $((in_bytes / 1048576)) MiB, output $((out_bytes / 1048576)) MiB; wall-clock, best of $runs"
awk -v n="$images" -v p="$t_pinv" -v b="$t_base" 'BEGIN {
  printf "%-28s %12s\n", "", "s/image"
  printf "%-28s %12.4f\n", "vorn_pinv", p / n
  printf "%-28s %12.4f\n", "fread/fwrite baseline", b / n
  printf "%-28s %12.2f\n", "ratio (vorn_pinv/baseline)", p / b
}'
