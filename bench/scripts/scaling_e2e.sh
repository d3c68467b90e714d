#!/bin/sh
# Thread scaling of vorn_pinv end to end, as whole processes.
#   sh bench/scripts/scaling_e2e.sh BUILD_DIR
# BUILD_DIR is a Release build (it holds src/vorn_pinv and tools/vorn_sample). For every image
# size of SIZES, vorn_sample writes two files of IMAGES images of SIZE x SIZE floats in a
# temporary directory (by default as many images as make 2^26 pixels, at least 4); then, in
# RUNS rounds in which the thread counts of THREAD_COUNTS take turns, vorn_pinv combines image
# n of the first file with the point inversion of image n of the second into a new output file
# (`-i2inc 1`), with VORN_THREADS set to the count. Printed per size and count, after one run
# that is not counted: ms per image of the fastest, the median and the slowest run, slowest
# over fastest, and the speed-up of the median over the median of the first count.
# Everything is read from the page cache (the inputs were just written); every run pays the
# first touch of its own buffers and writes its output through the page cache to the disk.
set -eu

usage() {
  cat <<'USAGE'
usage: sh bench/scripts/scaling_e2e.sh BUILD_DIR
Times vorn_pinv end to end for several thread counts and image sizes.
Settings from the environment:
  SIZES          image sizes (default "2048 4096 8192")
  IMAGES         images per input file (default 16 at 2048, 8 at 4096, 4 at 8192 and more)
  RUNS           rounds; each count runs once per round (default 5)
  THREAD_COUNTS  thread counts (default "1 2 4 8 N" with N the CPUs of the affinity mask)
  TMPDIR         where the temporary work directory goes (default /tmp)
  OUTPUT         the output file (default out.qmr in the work directory; /dev/null times the
                 runs without the store of the output)
USAGE
}

if [ "${1:-}" = "-h" ] || [ $# -ne 1 ]; then
  usage
  [ "${1:-}" = "-h" ] && exit 0
  exit 2
fi
build=$(cd "$1" && pwd)
sizes=${SIZES:-"2048 4096 8192"}
runs=${RUNS:-5}
cpus=$(nproc)
counts=${THREAD_COUNTS:-"1 2 4 8 $cpus"}
pinv=$build/src/vorn_pinv
sample=$build/tools/vorn_sample
for f in "$pinv" "$sample"; do
  [ -x "$f" ] || { echo "scaling_e2e.sh: $f is missing: build BUILD_DIR first" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/scaling_e2e.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
output=${OUTPUT:-$work/out.qmr}

# ms per image of one run on $1 threads. Every run starts with the pages written before it on
# disk (sync, not timed), so that the kernel does not write them back while the run is timed.
run_ms() {
  rm -f "$work/out.qmr"
  sync
  start=$(date +%s%N)
  VORN_THREADS="$1" "$pinv" -i2inc 1 "$work/in1.qmr" "$work/in2.qmr" "$output" \
    1 "$images" 1 1 >/dev/null
  end=$(date +%s%N)
  rm -f "$work/out.qmr"
  echo "$start $end $images" | awk '{ printf "%.2f\n", ($2 - $1) / 1e6 / $3 }'
}

echo "$cpus CPUs; load: $(cut -d' ' -f1-3 /proc/loadavg); output: $output"
printf '%-6s %-8s %10s %10s %10s %9s %9s\n' size threads fastest median slowest slow/fast speedup
for size in $sizes; do
  images=${IMAGES:-$(awk -v s="$size" 'BEGIN { n = int(64 * 1048576 / (s * s)); print n < 4 ? 4 : n }')}
  "$sample" -n "$images" --size "$size" "$size" --seed 1 "$work/in1.qmr" >/dev/null
  "$sample" -n "$images" --size "$size" "$size" --seed 2 "$work/in2.qmr" >/dev/null
  for t in $counts; do : >"$work/ms.$t"; done
  # One run that is not counted: the first process after the inputs were written pays for
  # fresh memory what the ones after it do not (up to 3 times as much on virtual machines
  # whose free memory goes back to the host).
  run_ms 1 >/dev/null
  i=0
  while [ "$i" -lt "$runs" ]; do
    for t in $counts; do run_ms "$t" >>"$work/ms.$t"; done
    i=$((i + 1))
  done
  base=
  for t in $counts; do
    line=$(sort -g "$work/ms.$t" | awk '{ v[NR] = $1 } END {
      printf "%.2f %.2f %.2f", v[1], v[int((NR + 1) / 2)], v[NR] }')
    median=$(echo "$line" | cut -d' ' -f2)
    [ -n "$base" ] || base=$median
    echo "$size $t $line $base" | awk '{
      printf "%-6s %-8s %10.2f %10.2f %10.2f %9.2f %9.2f\n", $1, $2, $3, $4, $5, $5 / $3, $6 / $4 }'
  done
  rm -f "$work/in1.qmr" "$work/in2.qmr"
done
echo "(ms per image of runs over 2^26 pixels, at least 4 images; speedup: the median of the first count over this count's median)"
