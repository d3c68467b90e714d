# qmrinfo lists the frames of a NeXus master file with their header values, names a dataset
# inside a data file, and reports a refused link and a truncated data file with one line each;
# qmr2png draws a frame as it draws the same frame of a qmr file. The files are written by
# h5fixture.py with h5py.
py=
for p in /usr/bin/python3 python3; do
  if $p -c 'import h5py, hdf5plugin' 2>/dev/null; then py=$p; break; fi
done
[ -n "$py" ] || { echo "no python3 imports h5py and hdf5plugin: run make deps"; exit 1; }
fixture="$py $(dirname "$0")/../support/h5fixture.py"
png="python3 $(dirname "$0")/pngread.py"
$fixture stack . || exit 1
$fixture links . || exit 1

echo "== the frames"
qmrinfo master.h5
echo "exit $?"
echo "== the header of frame 3"
qmrinfo -H 3 master.h5
echo "exit $?"
echo "== geometry of every frame"
for key in Center_1 PSize_2 SampleDistance WaveLength Dummy; do
  qmrinfo -n -k $key master.h5
done
echo "== a dataset named after the file name"
qmrinfo 'data_000002.h5::/entry/data/data'
echo "exit $?"
echo "== a link out of the directory, a missing link"
qmrinfo -v inside/dotdot.h5 inside/missing.h5 2>&1 | sed "s|$PWD|.|g"
echo "== a truncated data file"
head -c 6000 data_000002.h5 >cut.h5 && mv cut.h5 data_000002.h5
qmrinfo -v master.h5 2>&1 | sed "s|$PWD|.|g"
$fixture stack . || exit 1
echo "== qmr2png"
qmr2png master.h5 3 -min 0 -max 40000 -o h5.png
echo "exit $?"
qmr2png frames.qmr 3 -min 0 -max 40000 -o qmr.png
$png same h5.png qmr.png
qmr2png 'master.h5::/entry/data/data_000002' 1 -min 0 -max 40000 -o part.png
$png same part.png qmr.png
