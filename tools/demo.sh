#!/bin/sh
# Runs vorn_center and vorn_pinv on a small synthetic sample as a user would and shows what
# they wrote.
#   sh tools/demo.sh [BUILD_DIR]
# vorn_sample writes four 512 x 512 images of an anisotropic, point symmetric scattering
# pattern around a beam center that lies between pixels, with a beam stop and detector gaps
# marked as dummies. vorn_center finds the beam center of every image on the image itself,
# starting from a guess several pixels off, and writes the images with it. vorn_pinv then
# combines every image with its own point inversion through that center: each output pixel
# is the mean of the pattern and of its mirror image, so pixels hidden on one side (the beam
# stop arm, most of the gaps) are filled from the other. The files stay in BUILD_DIR/demo.
set -eu
build=$(cd "${1:-build}" && pwd)
sample="$build/tools/vorn_sample"
pinv="$build/src/vorn_pinv"
center="$build/src/vorn_center"
if [ ! -x "$sample" ]; then
  echo "demo: $sample is missing: build the project first (make build)" >&2
  exit 1
fi
for program in "$pinv" "$center"; do
  if [ ! -x "$program" ]; then
    echo "demo: the program ${program##*/} is missing ($program): build the project first" \
      "(make build)" >&2
    exit 1
  fi
done
work="$build/demo"
rm -rf "$work"
mkdir -p "$work"
cd "$work"

# The text of the header that starts at byte $2 of file $1, without CRs, up to its "}".
header_at() {
  tail -c +"$(($2 + 1))" "$1" | head -c 65536 | tr -d '\r' | sed '/^}$/q'
}

# The value of key $1 in the header text on standard input.
value() {
  sed -n "s/^$1 = \(.*\) ;\$/\1/p" | head -n 1
}

# The byte offset of the block with identifier $2 (such as 1.Image.Psd) in file $1.
find_block() {
  off=0
  end=$(wc -c <"$1")
  while [ "$off" -lt "$end" ]; do
    h=$(header_at "$1" "$off")
    if [ "$(echo "$h" | value QMR_DataBlockID)" = "$2" ]; then
      echo "$off"
      return 0
    fi
    hs=$(echo "$h" | value QMR_HeaderSize)
    bs=$(echo "$h" | value QMR_BinarySize)
    [ -n "$hs" ] || return 1
    off=$((off + hs + ${bs:-0}))
  done
  return 1
}

# Counts the pixels of the image at byte $2 of file $1 that hold its dummy (within DDummy).
count_dummies() {
  h=$(header_at "$1" "$2")
  hs=$(echo "$h" | value QMR_HeaderSize)
  d1=$(echo "$h" | value Dim_1)
  d2=$(echo "$h" | value Dim_2)
  dummy=$(echo "$h" | value Dummy)
  ddummy=$(echo "$h" | value DDummy)
  if [ "$(echo "$h" | value DataType)" != FloatValue ] ||
    [ "$(echo "$h" | value Compression)" != None ]; then
    echo "(not plain floats)"
    return 0
  fi
  od -A n -v -t f4 -j "$(($2 + hs))" -N "$((d1 * d2 * 4))" "$1" |
    awk -v d="${dummy:-0}" -v dd="${ddummy:-0.1}" '
      function abs(x) { return x < 0 ? -x : x }
      { for (i = 1; i <= NF; i++) { n++; if (abs(d) > dd && abs(d) > 0.1 && abs($i - d) <= dd) k++ } }
      END { printf "%d of %d pixels\n", k, n }'
}

echo "== sample input: vorn_sample -n 4 --pattern anisotropic sample.qmr"
"$sample" -n 4 --pattern anisotropic sample.qmr
echo "sample.qmr: 4 images of 512 x 512 floats, beam center 251.3 262.7, dummy -1"
echo
echo "== vorn_center -i1cen 245 268 -diff diff.qmr sample.qmr centered.qmr"
echo "   (the beam center found on the images themselves, from a guess 6.3 and 5.3 pixels off;"
echo "   one line per image: center, uncertainty in pixels, the shift from the guess, ...)"
echo
status=0
"$center" -i1cen 245 268 -diff diff.qmr sample.qmr centered.qmr || status=$?
if [ "$status" -ne 0 ]; then
  echo "demo: vorn_center ended with exit status $status" >&2
  exit 1
fi
echo "== the centers found, against the true 251.3 262.7"
"$build/tools/qmrinfo" -k Center_1 centered.qmr || exit 1
"$build/tools/qmrinfo" -k Center_2 centered.qmr || exit 1
echo
echo "== vorn_pinv -i2inc 1 centered.qmr centered.qmr pinv.qmr 1 4 1 1"
echo "   (input sequences 1 and 2 from the same file, images 1 to 4 of both in step, each"
echo "   reflected through the center found above)"
echo
"$pinv" -i2inc 1 centered.qmr centered.qmr pinv.qmr 1 4 1 1 || status=$?
if [ "$status" -ne 0 ]; then
  echo "demo: vorn_pinv ended with exit status $status" >&2
  exit 1
fi
echo
off=$(find_block pinv.qmr 1.Image.Psd) || {
  echo "demo: image 1 not found in pinv.qmr" >&2
  exit 1
}
echo "== header of image 1 in pinv.qmr"
header_at pinv.qmr "$off" | sed -n 's/^\(.*\) = \(.*\) ;$/  \1 = \2/p'
echo
echo "== dummies in image 1"
printf "  sample.qmr: %s" "$(count_dummies sample.qmr "$(find_block sample.qmr 1.Image.Psd)")"
echo
printf "  pinv.qmr:   %s" "$(count_dummies pinv.qmr "$off")"
echo
echo "  (a pixel stays a dummy where it and its mirror image are both hidden or outside)"
echo
echo "== qmrinfo pinv.qmr"
"$build/tools/qmrinfo" pinv.qmr || exit 1
echo
echo "== qmr2png: pictures of image 1 before and after (log scale, dummies in magenta), and of"
echo "   the image minus its inversion through the center found (only noise is left)"
"$build/tools/qmr2png" sample.qmr 1 -log -cmap inferno -o sample-1.png || exit 1
"$build/tools/qmr2png" pinv.qmr 1 -log -cmap inferno -o pinv-1.png || exit 1
"$build/tools/qmr2png" diff.qmr 1 -o diff-1.png || exit 1
echo "  sample-1.png, pinv-1.png, diff-1.png"
echo
echo "The files are in $work."
