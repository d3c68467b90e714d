#!/bin/sh
# qmrcat merging many part files, set against cat of the same files.
#   sh bench/scripts/qmrcat_merge.sh BUILD_DIR
# In a temporary directory, qmrmake writes FILES files of one SIZE x SIZE float image each
# (images 1 ... FILES, one block per file). Measured as whole processes, in RUNS rounds in which
# the commands take turns, the median of each command's runs counting:
# - qmrcat -o all.qmr f*.qmr: the merged file, its blocks copied, synced to disk and renamed;
# - cat f*.qmr >all.cat: the same bytes concatenated;
# - cat f*.qmr >all.cat and sync all.cat: the same, on disk as well (what qmrcat guarantees).
# The inputs come from the page cache (they were just written); outputs are removed between
# runs.
set -eu

usage() {
  cat <<'USAGE'
usage: sh bench/scripts/qmrcat_merge.sh BUILD_DIR
Times qmrcat merging FILES one-image files against cat of the same files.
Settings from the environment:
  FILES   number of files, one block each (default 1000)
  SIZE    pixels along each side of an image (default 256)
  RUNS    interleaved rounds; each figure is a median (default 3)
  TMPDIR  where the temporary work directory goes (default /tmp)
USAGE
}

if [ $# -eq 1 ] && { [ "$1" = -h ] || [ "$1" = --help ]; }; then
  usage
  exit 0
fi
if [ $# -ne 1 ]; then
  usage >&2
  exit 2
fi
build=$(cd "$1" && pwd)
files=${FILES:-1000}
size=${SIZE:-256}
runs=${RUNS:-3}
for v in "$files" "$size" "$runs"; do
  case $v in
    '' | *[!0-9]* | 0*)
      echo "error: FILES, SIZE and RUNS are positive numbers" >&2
      exit 2
      ;;
  esac
done
for tool in qmrcat qmrmake; do
  [ -x "$build/tools/$tool" ] || {
    echo "error: $build/tools/$tool missing (build the tools first)" >&2
    exit 1
  }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/qmrcat-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
i=1
while [ "$i" -le "$files" ]; do
  "$build/tools/qmrmake" -n 1 -f "$i" -d "$size" "$size" -v '_i1+_i2+_n' "$(printf 'f%05d.qmr' "$i")"
  i=$((i + 1))
done
bytes=$(cat f*.qmr | wc -c)

now() { date +%s.%N; }
# Runs the command line "$@" once and appends its time in seconds to the file $1.
timed() {
  out=$1
  shift
  start=$(now)
  "$@"
  end=$(now)
  echo "$start $end" | awk '{ printf "%.4f\n", $2 - $1 }' >>"$out"
}
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

run_qmrcat() { "$build/tools/qmrcat" -o all.qmr f*.qmr; }
run_cat() { cat f*.qmr >all.cat; }
run_cat_sync() { cat f*.qmr >all.cat && sync all.cat; }

: >t_qmrcat
: >t_cat
: >t_sync
r=1
while [ "$r" -le "$runs" ]; do
  rm -f all.qmr all.cat
  timed t_qmrcat run_qmrcat
  rm -f all.qmr all.cat
  timed t_cat run_cat
  rm -f all.qmr all.cat
  timed t_sync run_cat_sync
  r=$((r + 1))
done
run_qmrcat
run_cat
# The same bytes but for the sequence numbers of the headers.
[ "$(wc -c <all.qmr)" = "$bytes" ] || echo "note: the merged file has another size" >&2

q=$(median t_qmrcat)
c=$(median t_cat)
s=$(median t_sync)
printf 'files %s of %sx%s floats, %s bytes in all, medians of %s runs\n' "$files" "$size" \
  "$size" "$bytes" "$runs"
printf '  qmrcat        %8.3f s\n' "$q"
printf '  cat           %8.3f s   qmrcat/cat        %6.2f\n' "$c" "$(echo "$q $c" | awk '{ print $1 / $2 }')"
printf '  cat + sync    %8.3f s   qmrcat/(cat+sync) %6.2f\n' "$s" "$(echo "$q $s" | awk '{ print $1 / $2 }')"
