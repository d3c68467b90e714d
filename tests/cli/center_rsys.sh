# The centre in the reference system asked for: in the Center system (the default) its shift
# from the start, in Image its header value, in Normal the shift in metres; without a center in
# the header the search starts from the middle of the image (values taken as exact with -pois),
# which the Center system refuses.
vorn_sample -n 1 --size 128 96 --pattern isotropic --center 60.37 50.81 s.qmr
for sys in center image normal; do
  vorn_center -rsys $sys s.qmr /dev/null | grep '^center'
done
qmrmake -n 1 -d 128 96 -v '1000/(1+(pow(_i1-60,2)+pow(_i2-47.5,2))/50)' -k Dummy=-1 plain.qmr
vorn_center -pois -rsys image plain.qmr /dev/null | grep '^center' |
  awk '{ printf "%s %s %.2f %.2f\n", $1, $2, $3, $4 }'
vorn_center -pois plain.qmr /dev/null >/dev/null
echo "exit $?"
