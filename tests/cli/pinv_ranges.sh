# Image ranges: negative increments in both ways of giving them, a last image beyond the file
# (clamped, since every input image is needed), an increment that does not divide the range,
# and input 2 running out of images.
qmrmake -n 5 -d 2 2 -v '_n' -k Center_1=1 -k Center_2=1 five.qmr
qmrmake -n 2 -d 2 2 -v '_n' -k Center_1=1 -k Center_2=1 two.qmr

echo "== positional increment -1"
vorn_pinv five.qmr five.qmr down.qmr 4 2 -1
echo "exit $?"
echo "== -i1inc -1 with first and last skipped: from the file's last image to its first"
vorn_pinv -i1inc -1 five.qmr five.qmr skip.qmr ... ...
echo "exit $?"
echo "== last image beyond the file"
vorn_pinv five.qmr five.qmr clamp.qmr 3 10
echo "exit $?"
echo "== first 1, last 5, increment 3"
vorn_pinv five.qmr five.qmr step.qmr 1 5 3
echo "exit $?"
echo "== input 2 steps along and has only two images"
vorn_pinv five.qmr two.qmr,1,5 short.qmr
echo "exit $?"
