# Each failure gives its one-line message and a failure status: no minimum within the search
# radius, too few pixel pairs, a flat pattern, a PONI file that cannot be made or written;
# search lengths that make no sense are refused before any image is read.
vorn_sample -n 1 --size 128 128 --pattern anisotropic --center 60.37 66.81 s.qmr
qmrmake -n 1 -d 128 128 -v '100' -k Center_1=64 -k Center_2=64 -k Dummy=-1 flat.qmr
echo "== center 30 pixels away, search radius 10"
vorn_center -srad 10 -i1cen 90.37 66.81 s.qmr /dev/null >/dev/null
echo "exit $?"
echo "== annulus of 4 pixels"
vorn_center -rin 2 -rout 6 s.qmr /dev/null >/dev/null
echo "exit $?"
echo "== flat"
vorn_center flat.qmr /dev/null >/dev/null
echo "exit $?"
vorn_center -pois flat.qmr /dev/null >/dev/null
echo "exit $?"
echo "== search lengths"
vorn_center -srad 0 s.qmr /dev/null >/dev/null
echo "exit $?"
vorn_center -rin 30 -rout 10 s.qmr /dev/null >/dev/null
echo "exit $?"
echo "== a PONI file without pixel sizes and distance, into a missing directory"
qmrmake -d 128 128 -k Center_1=60 -k Center_2=62 -k Dummy=-1 \
  -v '100+1000*exp(-pow(sqrt(pow(_i1+0.5-61.3,2)+pow(_i2+0.5-63.6,2))-30,2)/8)' rings.qmr >/dev/null
vorn_center -pois -poni g.poni rings.qmr /dev/null >/dev/null
echo "exit $?"
vorn_center -i1pix 172_um 172_um -i1dis 1.2 -poni no/such/dir/g.poni s.qmr /dev/null >/dev/null
echo "exit $?"
ls g.poni 2>/dev/null || echo "no g.poni"
echo "== nothing written after a failure"
vorn_center -srad 10 -i1cen 90.37 66.81 s.qmr out.qmr >/dev/null 2>&1
echo "exit $?"
ls out.qmr 2>/dev/null || echo "no out.qmr"
