# The header of the first image of input 1 must hold every parameter of the reference system:
# the preset Center system needs the beam center, Normal also the pixel sizes.
check="python3 $(dirname "$0")/qmrcheck.py"
qmrmake -n 1 -d 4 3 -v '_i1+_i2' nocenter.qmr
qmrmake -n 1 -d 4 3 -v '_i1+_i2' -k Center_1=2 -k Center_2=1.5 center.qmr

echo "== no beam center"
vorn_pinv nocenter.qmr
echo "exit $?"
echo "== Normal system without pixel sizes"
vorn_pinv -rsys normal center.qmr
echo "exit $?"
echo "== Image system: image 2 is reflected through the world origin and covers nothing"
vorn_pinv -rsys image nocenter.qmr nocenter.qmr image.qmr
echo "exit $?"
$check same image.qmr:1 nocenter.qmr:1
