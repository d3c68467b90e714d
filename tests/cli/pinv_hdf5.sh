# vorn_pinv on a NeXus master file whose four frames lie in two linked data files
# (bitshuffle/LZ4 and gzip) writes the same arrays, bit for bit, as on the same frames written
# as a qmr file (with the pixel mask and the saturated pixels as dummies and the geometry in
# metres). The frames are written by h5fixture.py with h5py.
py=
for p in /usr/bin/python3 python3; do
  if $p -c 'import h5py, hdf5plugin' 2>/dev/null; then py=$p; break; fi
done
[ -n "$py" ] || { echo "no python3 imports h5py and hdf5plugin: run make deps"; exit 1; }
fixture="$py $(dirname "$0")/../support/h5fixture.py"
$fixture stack . || exit 1

echo "== the master file and the qmr file"
vorn_pinv master.h5 master.h5 out_h5.qmr >h5.log
echo "exit $?"
vorn_pinv frames.qmr frames.qmr out_qmr.qmr >qmr.log
echo "exit $?"
$fixture same out_h5.qmr out_qmr.qmr
grep -c '^Reading image: master.h5' h5.log

echo "== the data group named inside the master file"
vorn_pinv 'master.h5::/entry/data' = out_group.qmr >group.log
echo "exit $?"
$fixture same out_group.qmr out_qmr.qmr

echo "== qmrcat turns the frames into a qmr file: the arrays as the reader hands them out"
qmrcat -o copied.qmr master.h5
echo "exit $?"
$fixture same copied.qmr frames.qmr
qmrinfo copied.qmr
