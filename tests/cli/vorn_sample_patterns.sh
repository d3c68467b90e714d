# The point symmetric patterns: the same bytes from the same options, other bytes than the
# default pattern, pixel sizes that differ in the header, and an error for an unknown name.
vorn_sample -n 1 --size 32 24 --center 15.5 12 --pattern anisotropic --pixel-size 172e-6 258e-6 a.qmr
echo "exit $?"
vorn_sample -n 1 --size 32 24 --center 15.5 12 --pattern anisotropic --pixel-size 172e-6 258e-6 b.qmr
cmp a.qmr b.qmr && echo "same bytes"
vorn_sample -n 1 --size 32 24 --center 15.5 12 --pattern isotropic i.qmr
vorn_sample -n 1 --size 32 24 --center 15.5 12 r.qmr
cmp -s i.qmr r.qmr || echo "isotropic differs from rings"
head -c 8192 a.qmr | tr -d '\r' | grep -E '^(Center_[12]|PSize_[12]) '
vorn_sample --pattern round s.qmr
echo "exit $?"
