# Pictures checked pixel by pixel against levels computed independently from the qmr file:
# linear and logarithmic scales, given limits, percentile limits, an inverted scale, variance
# blocks and the dummy colour. Every picture is also decoded as a whole (chunk CRCs, image
# data, filters) and, where pngcheck is installed, checked by it.
png="python3 $(dirname "$0")/pngread.py"
decode() {
  $png info "$1"
  if command -v pngcheck >/dev/null 2>&1; then pngcheck -q "$1" >/dev/null || echo "pngcheck: $1"; fi
}
# Image 1: 0 ... 35 with a dummy; image 2: negative, zero and positive values. Variances:
# unknown (-1) in column 0.
qmrmake -n 2 -d 6 4 -v '(_i1==4&&_i2==1)?-1:((_n==1)?_i1+10*_i2:(_i1-2)*(_i2+1)*5)' \
  -e '(_i1==0)?-1:_v/2+_i2' -k Dummy=-1 img.qmr

echo "== linear, given limits"
qmr2png img.qmr -min 0 -max 25.5 -o lin.png
echo "exit $?"
decode lin.png
$png check lin.png img.qmr:1 --min 0 --max 25.5
$png dump lin.png
echo "== linear, percentiles 1 and 99.5 of the valid pixels"
qmr2png img.qmr 1 -o pct.png
echo "exit $?"
decode pct.png
$png check pct.png img.qmr:1
echo "== other percentiles, one limit given"
qmr2png -pmin 10 -pmax 90 img.qmr -o p2.png
echo "exit $?"
$png check p2.png img.qmr:1 --pmin 10 --pmax 90
qmr2png -pmin 10 -max 30 img.qmr -o p3.png
echo "exit $?"
$png check p3.png img.qmr:1 --pmin 10 --max 30
echo "== inverted scale"
qmr2png img.qmr -min 30 -max 0 -o inv.png
echo "exit $?"
$png check inv.png img.qmr:1 --min 30 --max 0
$png dump inv.png
echo "== log, percentiles of the positive pixels"
qmr2png img.qmr 2 -log -o log.png
echo "exit $?"
decode log.png
$png check log.png img.qmr:2 --log
$png dump log.png
echo "== log, given limits"
qmr2png -log -min 1 -max 100 img.qmr 2 -o log2.png
echo "exit $?"
$png check log2.png img.qmr:2 --log --min 1 --max 100
$png dump log2.png
echo "== variance blocks"
qmr2png -var img.qmr -o var.png
echo "exit $?"
decode var.png
$png check var.png img.qmr:1 --var
$png dump var.png
qmr2png --variance img.qmr 2 -o var2.png -min 0 -max 10
echo "exit $?"
$png check var2.png img.qmr:2 --var --min 0 --max 10
echo "== dummy colour"
qmr2png img.qmr -dummy 0,255,0 -o green.png
echo "exit $?"
$png check green.png img.qmr:1 --dummy 0,255,0
echo "== the checker notices a wrong picture"
$png check lin.png img.qmr:1 --min 0 --max 30 | tail -1
