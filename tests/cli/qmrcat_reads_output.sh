# qmrcat refuses an output that an input reads, under any name: a data file that an HDF5
# master links to (also through its virtual dataset's source), a BSL frame file, an external
# binary file of a qmr header. The merge then fails and the file stays as it was.
py=
for p in /usr/bin/python3 python3; do
  if $p -c 'import h5py, hdf5plugin' 2>/dev/null; then py=$p; break; fi
done
[ -n "$py" ] || { echo "no python3 imports h5py and hdf5plugin: run make deps"; exit 1; }
fixture="$py $(dirname "$0")/../support/h5fixture.py"
$fixture stack . || exit 1
$fixture links . || exit 1
printf 'Run 12\nDetector B\n3 2 2 0 0 0 0 0 0 0\nF01.BIN\n' >h.bsl
$py -c "import struct; open('F01.BIN', 'wb').write(struct.pack('<12f', *range(12)))"
printf '{\r\nQMR_DataBlockID = 1.Image.Psd ;\r\nQMR_BinarySize = 0 ;\r\nQMR_BinaryFileName = data.bin ;\r\nQMR_BinaryFilePosition = 0 ;\r\nDim_1 = 4 ;\r\nDim_2 = 3 ;\r\nByteOrder = LowByteFirst ;\r\n}\n' >ext.qmr
$py -c "import struct; open('data.bin', 'wb').write(struct.pack('<12f', *range(12)))"
mkdir sub
ln -s ../data_000002.h5 sub/link.h5
for f in data_000001.h5 data_000002.h5 F01.BIN data.bin; do cksum <$f >$f.sum; done
check() {
  "$@" 2>err.txt
  echo "exit $?"
  grep '^qmrcat' err.txt | sed "s|$PWD/||"
}

echo "== a data file of an HDF5 master"
check qmrcat -o data_000001.h5 master.h5
check qmrcat -o ./data_000002.h5 frames.qmr master.h5
echo "-- under another name"
check qmrcat -o sub/link.h5 master.h5
echo "-- the source of a virtual dataset"
cksum <inside/near.h5 >near.sum
check qmrcat -o inside/near.h5 inside/vds_in.h5
cksum <inside/near.h5 | cmp -s - near.sum && echo "near.h5 unchanged"
echo "== a BSL frame file"
check qmrcat -o F01.BIN h.bsl
echo "== an external binary file"
check qmrcat -o data.bin ext.qmr
for f in data_000001.h5 data_000002.h5 F01.BIN data.bin; do
  cksum <$f | cmp -s - $f.sum && echo "$f unchanged"
done
echo "== other outputs are written"
check qmrcat -o merged.qmr master.h5
check qmrcat -o ext2.qmr ext.qmr
qmrinfo ext2.qmr | wc -l
