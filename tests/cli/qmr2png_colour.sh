# Colour maps on a ramp, the picture on standard output, a larger picture (whose rows libpng
# filters in more ways) checked against its values, the first image of a file as default, and
# the help text.
png="python3 $(dirname "$0")/pngread.py"
qmrmake -d 8 1 -v '(_i1==3)?-1:_i1' -k Dummy=-1 ramp.qmr
echo "== viridis"
qmr2png ramp.qmr -cmap viridis -min 0 -max 7 -o viridis.png
echo "exit $?"
$png dump viridis.png
echo "== inferno, dummies in white"
qmr2png ramp.qmr -cmap inferno -min 0 -max 7 -dummy 255,255,255 -o inferno.png
echo "exit $?"
$png dump inferno.png
echo "== gray on standard output"
qmr2png ramp.qmr -cmap gray -min 0 -max 7 -o - >stdout.png
echo "exit $?"
$png dump stdout.png
echo "== a larger picture, image 5 the first in its file"
qmrmake -n 2 -f 5 -d 61 47 -v '(_i2>30)?_i1*_i1:(_i1-30)*(_i1-30)+3*_i2*_n' big.qmr
qmr2png big.qmr -o big.png
echo "exit $?"
$png info big.png
$png check big.png big.qmr:5
echo "== help"
qmr2png -h
echo "exit $?"
