#!/bin/sh
# End-to-end runs of vorn_pinv on large images, set against the bare file traffic of the same
# runs.
#   sh bench/scripts/e2e_vorn_pinv.sh BUILD_DIR
# BUILD_DIR is a build with -DVORN_BENCH=ON (it holds src/vorn_pinv, tools/vorn_sample,
# tools/qmrinfo, bench/e2e_io_baseline and bench/e2e_pair_baseline). In a temporary directory,
# vorn_sample writes two input files of IMAGES images of SIZE x SIZE floats with dummies (beam
# stop and detector gaps). Measured, each as whole processes, in RUNS rounds in which the
# commands take turns, the median of each command's runs counting:
# - the sequence: vorn_pinv combines image n of the first file with the point inversion of
#   image n of the second, for every n, into one output file. The baseline reads both input
#   files whole with fread and writes as many bytes as vorn_pinv wrote with fwrite, in one
#   reused image-sized buffer.
# - one pair in a fresh process: vorn_pinv on image 1 of each file. The baseline reads the
#   first block (header and image) of each file into new buffers, writes the mean of the two
#   images into a new buffer and that with fwrite.
# - general geometry: the sequence on its first GENERAL_IMAGES images with reference system
#   normal, anti-aliasing and input 2 at twice its pixel size, so that the two pixel grids
#   do not match (no baseline).
# - tilted detector: the sequence on its first GENERAL_IMAGES images with +beam +fill and both
#   detectors rotated (DetectorRotation 0.5 and -0.3 degrees), the partners of every pixel
#   through the incident beam.
# - the peak memory (maximum resident set) of one run of the sequence, with /usr/bin/time.
# Everything comes from the page cache (the inputs were just written); the figures include
# every first-touch cost that each process pays.
set -eu

usage() {
  cat <<'USAGE'
usage: sh bench/scripts/e2e_vorn_pinv.sh BUILD_DIR
Times vorn_pinv end to end on large sample images (a build with -DVORN_BENCH=ON in
BUILD_DIR) against plain fread/fwrite baselines: a whole sequence, one pair of images in a
fresh process, the sequence in a general geometry and on tilted detectors (+beam +fill),
and the peak memory of the sequence.
Settings from the environment:
  IMAGES          images per input file (default 20)
  SIZE            pixels along each side of an image (default 2048)
  RUNS            interleaved rounds of runs; each figure is a median (default 5)
  GENERAL_IMAGES  images of the general-geometry and tilted runs (default 4, at most IMAGES)
  THREADS         passed to vorn_pinv as VORN_THREADS (default: VORN_THREADS unset, the
                  program's own choice from the CPU affinity)
  TMPDIR          where the temporary work directory goes (default /tmp)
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
images=${IMAGES:-20}
size=${SIZE:-2048}
runs=${RUNS:-5}
case $runs in
  '' | *[!0-9]* | 0*)
    echo "error: RUNS=$runs is not a positive number" >&2
    exit 2
    ;;
esac
threads=${THREADS:-}
if [ "$images" -lt 4 ]; then
  general_default=$images
else
  general_default=4
fi
general_images=${GENERAL_IMAGES:-$general_default}
case $general_images in
  '' | *[!0-9]*) general_images=0 ;;
esac
if [ "$general_images" -lt 1 ] || [ "$general_images" -gt "$images" ]; then
  echo "error: GENERAL_IMAGES=${GENERAL_IMAGES:-} is not between 1 and IMAGES=$images" >&2
  exit 2
fi
pinv="$build/src/vorn_pinv"
sample="$build/tools/vorn_sample"
qmrinfo="$build/tools/qmrinfo"
baseline="$build/bench/e2e_io_baseline"
pair_baseline="$build/bench/e2e_pair_baseline"
for prog in "$pinv" "$sample" "$qmrinfo" "$baseline" "$pair_baseline"; do
  if [ ! -x "$prog" ]; then
    echo "error: $prog is missing (configure $1 with -DVORN_BENCH=ON and build it)" >&2
    exit 1
  fi
done

# Every vorn_pinv run below, timed or not, sees the same thread setting.
if [ -n "$threads" ]; then
  case $threads in
    *[!0-9]* | 0*)
      echo "error: THREADS=$threads is not a positive number" >&2
      exit 2
      ;;
  esac
  VORN_THREADS=$threads
  export VORN_THREADS
  threads_text="$threads (VORN_THREADS=$threads)"
else
  unset VORN_THREADS || true
  # nproc counts the CPUs of the affinity mask, as vorn_pinv does, unless OMP settings
  # override it.
  cpus=$(
    unset OMP_NUM_THREADS OMP_THREAD_LIMIT
    nproc 2>/dev/null || echo "?"
  )
  threads_text="program default (VORN_THREADS unset; $cpus CPUs in the affinity mask)"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-e2e-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "writing $images + $images images of $size x $size floats ..."
"$sample" -n "$images" --size "$size" "$size" --seed 1 in1.qmr
"$sample" -n "$images" --size "$size" "$size" --seed 2 in2.qmr
echo "vorn_pinv threads: $threads_text"

# Runs the command $1 once, which must write $2 images into the file $3, and stops the script
# with its output if it does not. The output image protection refuses to overwrite an image,
# so every run starts without an output file.
check_run() {
  echo "checking: $1"
  rm -f "$3"
  if ! sh -c "$1" >check.log 2>&1; then
    cat check.log >&2
    echo "error: vorn_pinv failed (output above)" >&2
    exit 1
  fi
  written=$(grep -c '^Writing : ' check.log || true)
  if [ "$written" -ne "$2" ]; then
    echo "error: vorn_pinv wrote $written images instead of $2" >&2
    exit 1
  fi
}

pinv_cmd="'$pinv' -i2inc 1 in1.qmr in2.qmr out.qmr 1 $images 1 1"
check_run "$pinv_cmd" "$images" out.qmr
out_bytes=$(wc -c <out.qmr)
base_cmd="'$baseline' -b $((size * size * 4)) base.out $out_bytes in1.qmr in2.qmr"

# The first block of each input must be image 1, uncompressed floats, laid out alike in both
# files, for the pair baseline to read what vorn_pinv reads.
# Columns: file chain image dimensions datatype byteorder compression headersize binarysize
first_block() {
  "$qmrinfo" -t -n "$1" | awk -F '\t' 'NR == 1 {
    if ($2 == 1 && $3 == 1 && $5 == "FloatValue" && $7 == "None") print $8, $9
  }'
}
block1=$(first_block in1.qmr)
block2=$(first_block in2.qmr)
if [ -z "$block1" ] || [ "$block1" != "$block2" ]; then
  echo "error: the inputs do not start with image 1 as uncompressed floats of one layout" >&2
  exit 1
fi
header_bytes=${block1% *}
image_bytes=${block1#* }
if [ "$image_bytes" -ne $((size * size * 4)) ]; then
  echo "error: image 1 holds $image_bytes bytes, not $size x $size floats" >&2
  exit 1
fi
pair_cmd="'$pinv' in1.qmr in2.qmr pair.qmr 1 1 1 1"
check_run "$pair_cmd" 1 pair.qmr
pair_bytes=$(wc -c <pair.qmr)
pair_base_cmd="'$pair_baseline' pair_base.out in1.qmr in2.qmr $header_bytes $image_bytes"

# Twice the pixel size of input 2 as written in its first image.
pix2=$("$qmrinfo" -t -n -k PSize_1 in2.qmr | awk -F '\t' 'NR == 1 { printf "%.9g", 2 * $3 }')
general_cmd="'$pinv' -rsys normal +aa -i2pix $pix2 $pix2 -i2inc 1 in1.qmr in2.qmr general.qmr"
general_cmd="$general_cmd 1 $general_images 1 1"
check_run "$general_cmd" "$general_images" general.qmr

rot="0.5_deg -0.3_deg 0"
beam_cmd="'$pinv' +beam +fill -i1rot $rot -i2rot $rot -i2inc 1 in1.qmr in2.qmr beam.qmr"
beam_cmd="$beam_cmd 1 $general_images 1 1"
check_run "$beam_cmd" "$general_images" beam.qmr

# Prints the wall-clock seconds of one run of the command $1 after the preparation $2 (not
# timed). The command is run through `sh -c "exec ..."`, one shell start for every command alike.
# Every run starts with the written pages of the runs before it on disk (sync), so that the
# kernel does not write them back while the next command is timed.
seconds_once() {
  sh -c "$2"
  sync
  t0=$(date +%s.%N)
  sh -c "exec $1" >/dev/null 2>&1
  t1=$(date +%s.%N)
  echo "$t0 $t1" | awk '{ printf "%.6f\n", $2 - $1 }'
}

# The median of the numbers in file $1, one per line.
median() {
  sort -g "$1" | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2
  }'
}

# The commands take turns, round after round, so that a slow spell of the machine falls on all
# of them alike; each figure is the median of its runs.
echo "timing: $runs interleaved rounds ..."
: >t_pinv.txt
: >t_base.txt
: >t_pair.txt
: >t_pair_base.txt
: >t_general.txt
: >t_beam.txt
round=0
while [ "$round" -lt "$runs" ]; do
  seconds_once "$pinv_cmd" "rm -f out.qmr" >>t_pinv.txt
  seconds_once "$base_cmd" "rm -f base.out" >>t_base.txt
  seconds_once "$pair_cmd" "rm -f pair.qmr" >>t_pair.txt
  seconds_once "$pair_base_cmd" "rm -f pair_base.out" >>t_pair_base.txt
  seconds_once "$general_cmd" "rm -f general.qmr" >>t_general.txt
  seconds_once "$beam_cmd" "rm -f beam.qmr" >>t_beam.txt
  round=$((round + 1))
done
t_pinv=$(median t_pinv.txt)
t_base=$(median t_base.txt)
t_pair=$(median t_pair.txt)
t_pair_base=$(median t_pair_base.txt)
t_general=$(median t_general.txt)
t_beam=$(median t_beam.txt)

# The peak memory comes from a run of its own, so that the timed runs are not measured
# through another program. GNU time prints the maximum resident set in KiB.
rss_kib=
if [ -x /usr/bin/time ]; then
  rm -f out.qmr
  if /usr/bin/time -f %M -o rss.txt sh -c "exec $pinv_cmd" >/dev/null 2>&1; then
    rss_kib=$(tail -n 1 rss.txt)
  fi
fi

in_bytes=$(($(wc -c <in1.qmr) + $(wc -c <in2.qmr)))
echo
echo "vorn_pinv end to end: $images images of $size x $size floats per input, 2 inputs"
echo "input $((in_bytes / 1048576)) MiB, output $((out_bytes / 1048576)) MiB; wall-clock, median of $runs"
awk -v n="$images" -v p="$t_pinv" -v b="$t_base" 'BEGIN {
  printf "%-28s %12s\n", "", "s/image"
  printf "%-28s %12.4f\n", "vorn_pinv", p / n
  printf "%-28s %12.4f\n", "fread/fwrite baseline", b / n
  printf "%-28s %12.2f\n", "ratio (vorn_pinv/baseline)", p / b
}'
echo
echo "one pair in a fresh process: image 1 of each input, output $((pair_bytes / 1024)) KiB"
echo "(every buffer is new memory, first touch included); wall-clock, median of $runs"
awk -v p="$t_pair" -v b="$t_pair_base" 'BEGIN {
  printf "%-28s %12s\n", "", "s/pair"
  printf "%-28s %12.4f\n", "vorn_pinv", p
  printf "%-28s %12.4f\n", "read/mean/fwrite baseline", b
  printf "%-28s %12.2f\n", "ratio (vorn_pinv/baseline)", p / b
}'
echo
echo "general geometry: -rsys normal +aa, input 2 at pixel size $pix2 m (twice its own),"
echo "$general_images images; wall-clock, median of $runs"
awk -v n="$general_images" -v g="$t_general" -v p="$t_pinv" -v m="$images" 'BEGIN {
  printf "%-28s %12s\n", "", "s/image"
  printf "%-28s %12.4f\n", "vorn_pinv", g / n
  printf "%-28s %12.2f\n", "ratio (general/sequence)", (g / n) / (p / m)
}'
echo
echo "tilted detector: +beam +fill, rotations $rot of both inputs,"
echo "$general_images images; wall-clock, median of $runs"
awk -v n="$general_images" -v g="$t_beam" -v p="$t_pinv" -v m="$images" 'BEGIN {
  printf "%-28s %12s\n", "", "s/image"
  printf "%-28s %12.4f\n", "vorn_pinv +beam +fill", g / n
  printf "%-28s %12.2f\n", "ratio (beam/sequence)", (g / n) / (p / m)
}'
echo
if [ -n "$rss_kib" ]; then
  awk -v k="$rss_kib" -v s="$size" 'BEGIN {
    printf "peak memory of the sequence run: %.1f MiB = %.2f buffers of %d x %d floats\n",
      k / 1024, k * 1024 / (s * s * 4), s, s
  }'
else
  echo "peak memory of the sequence run: not measured (needs GNU time as /usr/bin/time)"
fi
echo "vorn_pinv threads: $threads_text"
# Every run, so that a noisy machine shows as such.
echo "seconds of each run, in order (per run, not per image):"
for f in pinv base pair pair_base general beam; do
  printf '  %-10s' "$f"
  tr '\n' ' ' <"t_$f.txt"
  echo
done
