# +fill keeps the valid pixels of input 1 and fills only its dummies (row 3 here) from the
# inversion; +beam takes the partners through the incident beam from each input's detector
# geometry (rotations given as options, negative values included), and needs that geometry.
check="python3 $(dirname "$0")/qmrcheck.py"
geometry="-k Dummy=-1 -k Center_1=4.7 -k Center_2=4.3 -k PSize_1=172_um -k PSize_2=172_um"
qmrmake -n 1 -d 9 8 -v '_i2==3?-1:10+_i1+2*_i2' $geometry -k SampleDistance=0.25 geo.qmr
qmrmake -n 1 -d 9 8 -v '_i2==3?-1:10+_i1+2*_i2' $geometry nodistance.qmr

echo "== +fill"
vorn_pinv +fill geo.qmr geo.qmr fill.qmr >fill.txt
echo "exit $?"
grep 'fill  ' fill.txt
$check dump fill.qmr
echo "== the mean changes the valid pixels too"
vorn_pinv geo.qmr geo.qmr mean.qmr >/dev/null
$check dump mean.qmr | sed -n '9,10p'
echo "== +beam +fill, tilted by 0.02 and -0.01 degrees"
vorn_pinv +beam +fill -i1rot 0.02_deg -0.01_deg 0 -i2rot 0.02_deg -0.01_deg 0 geo.qmr geo.qmr \
  beam.qmr >beam.txt
echo "exit $?"
grep -e 'partners' -e 'fill  ' beam.txt
$check dump beam.qmr | sed -n '8,16p'
echo "== +beam without a sample distance"
vorn_pinv +beam nodistance.qmr nodistance.qmr none.qmr >/dev/null
echo "exit $?"
