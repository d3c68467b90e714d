# The output images: an input symmetric about its beam center gives itself; shifted and
# fractional beam centers, dummies and two inputs of different geometry give the area-weighted
# mean of image 1 and the reflected image 2, computed independently by the checker from the
# exact pixel overlaps; without output averaging the sum of both area integrals.
check="python3 $(dirname "$0")/qmrcheck.py"
qmrmake -n 1 -d 6 4 -v '(_i1-2.5)*(_i1-2.5)+(_i2-1.5)*(_i2-1.5)' -k Center_1=3 -k Center_2=2 sym.qmr
qmrmake -n 2 -d 7 5 -v '(_i1==1)?((_i2==3)?-1:_i1*_i1+3*_i2+_n):_i1*_i1+3*_i2+_n' \
  -k Center_1=2.75 -k Center_2=1.5 -k Dummy=-1 a.qmr
qmrmake -n 1 -d 6 6 -v '(_i1==4)?((_i2==0)?-1:2*_i1-_i2):2*_i1-_i2+7' \
  -k Center_1=3.2 -k Center_2=2.4 -k Offset_1=1 -k Dummy=-1 b.qmr
qmrmake -n 1 -d 8 3 -v '(_i1<2)?-1:_i1+_i2' -k Center_1=1.5 -k Center_2=1 -k Dummy=-1 edge.qmr

echo "== symmetric input"
vorn_pinv sym.qmr sym.qmr symout.qmr >/dev/null
echo "exit $?"
$check same symout.qmr:1 sym.qmr:1
echo "== shifted centers, dummies, two geometries"
vorn_pinv a.qmr b.qmr mixed.qmr >/dev/null
echo "exit $?"
$check pinv mixed.qmr:1 a.qmr:1 b.qmr:1
$check pinv mixed.qmr:2 a.qmr:2 b.qmr:1
echo "== pixels covered by neither image keep the dummy"
vorn_pinv edge.qmr edge.qmr edgeout.qmr >/dev/null
echo "exit $?"
$check pinv edgeout.qmr:1 edge.qmr:1 edge.qmr:1
$check dump edgeout.qmr
echo "== sum instead of mean"
vorn_pinv -oave a.qmr b.qmr sum.qmr 2 >/dev/null
echo "exit $?"
$check pinv sum.qmr:2 a.qmr:2 b.qmr:1 --sum
