# An output named *.h5 is a NeXus/HDF5 file whose frames the reader hands out as the qmr output
# of the same run holds them (except the pixels masked as invalid in every frame); appending
# adds frames, the default open mode protects the images already there, and a failing run
# leaves the file as it was. The file is looked at with qmrinfo and with h5py.
py=
for p in /usr/bin/python3 python3; do
  if $p -c 'import h5py, hdf5plugin' 2>/dev/null; then py=$p; break; fi
done
[ -n "$py" ] || { echo "no python3 imports h5py and hdf5plugin: run make deps"; exit 1; }
vorn_sample -n 2 --size 40 30 --center 20.3 14.9 --variance in.qmr >/dev/null

echo "== qmr and NeXus output of the same run"
vorn_pinv -i2inc 1 in.qmr in.qmr out.qmr >qmr.log
echo "exit $?"
vorn_pinv -i2inc 1 in.qmr in.qmr out.h5 >h5.log
echo "exit $?"
grep '^Writing' h5.log
qmrinfo out.h5 | sed 's/  */ /g'
qmrinfo -k Center_1 out.h5 | sed 's/  */ /g'
$py - <<'PY'
import h5py, numpy as np, struct
with h5py.File("out.h5", "r") as f:
    print(sorted(f["entry/data"]), f["entry/data/data"].shape, f["entry/data/data"].chunks)
    print("filters", sorted(f["entry/data/data"]._filters))
    print("mask", int(f["entry/instrument/detector/pixel_mask"][()].sum()))
PY

echo "== the default mode protects image 1"
vorn_pinv -i2inc 1 in.qmr in.qmr out.h5 >again.log 2>again.err
echo "exit $?"
tail -n 1 again.err

echo "== -omod a adds frames, -omod n starts again"
vorn_pinv -omod a -i2inc 1 -i1fst 2 in.qmr in.qmr out.h5 >append.log
echo "exit $?"
qmrinfo out.h5 | wc -l
vorn_pinv -omod n -i2inc 1 -i1lst 1 in.qmr in.qmr out.h5 >new.log
echo "exit $?"
qmrinfo out.h5 | wc -l
ls
