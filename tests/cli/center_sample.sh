# The center of sample images with a known center (60.37 66.81), the search starting from the
# header and from 8 pixels off: one report line per image, within 0.02 pixel and within three
# times the reported uncertainty; the output holds the images unchanged (with their variance
# blocks) and the found centers; the same for any number of threads.
check="python3 $(dirname "$0")/qmrcheck.py"
vorn_sample -n 2 --size 128 128 --pattern anisotropic --center 60.37 66.81 --variance s.qmr
vorn_center s.qmr out.qmr >log
echo "exit $?"
grep '^center' log
within() {
  awk -v c1=60.37 -v c2=66.81 '$1 == "center" {
    e1 = $3 - c1; e2 = $4 - c2; if (e1 < 0) e1 = -e1; if (e2 < 0) e2 = -e2
    printf "image %d: %s\n", $2, (e1 <= 0.02 && e2 <= 0.02 && e1 <= 3 * $6 && e2 <= 3 * $7) ? "within" : "OFF" }'
}
within <log
echo "== from 8 pixels off"
vorn_center -i1cen 66 61 s.qmr /dev/null | within
echo "== output"
$check same s.qmr:1 out.qmr:1
$check same s.qmr:2 out.qmr:2
qmrinfo out.qmr
qmrinfo -k Center_1 out.qmr
qmrinfo -k Center_2 out.qmr
echo "== threads"
mkdir one two
(cd one && VORN_THREADS=1 vorn_center ../s.qmr out.qmr >log)
(cd two && VORN_THREADS=2 vorn_center ../s.qmr out.qmr >log)
cmp one/log two/log && cmp one/out.qmr two/out.qmr && echo "same for 1 and 2 threads"
