# A small sample file: its header keys, its size, a dummy in the beam stop, a variance block,
# the same bytes again from the same options, and an error for a bad option value.
vorn_sample -n 2 --size 16 8 --center 7.5 3.25 --beamstop 1.5 --gaps 0 0 --title 'small test' s.qmr
echo "exit $?"
head -c 8192 s.qmr | tr -d '\r' |
  grep -E '^(QMR_DataBlockID|Dim_[12]|DataType|Dummy|DDummy|Offset_[12]|Center_[12]|PSize_[12]|SampleDistance|WaveLength|Title) '
# Two images of 16 x 8 floats: each a header of 8192 bytes and a binary section of 512.
wc -c <s.qmr
# Pixel (7, 3) holds the beam center, pixel (0, 0) lies far outside the beam stop.
od -A n -t f4 -j $((8192 + (7 + 3 * 16) * 4)) -N 4 s.qmr | tr -s ' '
od -A n -t f4 -j 8192 -N 4 s.qmr | awk '{ print ($1 >= 0) ? "counted" : "dummy" }'
vorn_sample -n 2 --size 16 8 --center 7.5 3.25 --beamstop 1.5 --gaps 0 0 --title 'small test' t.qmr
cmp s.qmr t.qmr && echo "same bytes"
vorn_sample --variance -n 1 --size 4 4 v.qmr
echo "exit $?"
tail -c +8705 v.qmr | head -c 8192 | tr -d '\r' | grep -E '^(QMR_DataBlockID|Dummy) '
vorn_sample --images x s.qmr
echo "exit $?"
