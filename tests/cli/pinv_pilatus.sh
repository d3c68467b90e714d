# Pilatus-type files as the programs of the suite see them: a CBF file written by fabio and a
# TIFF file of two pages written by tifffile (the same counts around the beam at 61.37, 52.81
# with a gap row, bad pixels and a count above the cutoff), a mask, a file in no known format
# and a damaged CBF file.
py=
for p in /usr/bin/python3 python3; do
  if $p -c 'import fabio, tifffile' 2>/dev/null; then py=$p; break; fi
done
[ -n "$py" ] || { echo "no python3 imports fabio and tifffile: run make deps"; exit 1; }
$py - <<'PY' || exit 1
import numpy as np, fabio, tifffile
y, x = np.mgrid[0:109, 0:131] + 0.5
r = np.hypot(x - 61.37, (y - 52.81) * 1.2)
counts = np.rint(200 * np.exp(-((r - 30) / 6) ** 2) + 1000 / (1 + r) + 20).astype(np.int32)
counts[40, :] = -1
counts[7, 9] = counts[70, 100] = -2
counts[20, 30] = 2000000
header = ("# Detector: PILATUS 300K, S/N 3-0101\r\n# Pixel_size 172e-6 m x 172e-6 m\r\n"
          "# Exposure_time 0.5000000 s\r\n# Count_cutoff 1048500 counts\r\n"
          "# Wavelength 1.0332 A\r\n# Detector_distance 1.50000 m\r\n"
          "# Beam_xy (61.37, 52.81) pixels\r\n")
img = fabio.cbfimage.CbfImage(data=counts)
img.header["_array_data.header_convention"] = "PILATUS_1.2"
img.header["_array_data.header_contents"] = header
img.write("frame.cbf")
with tifffile.TiffWriter("frames.tif") as w:
    w.write(counts, description=header)
    w.write(counts.astype(np.float32) / 2)
mask = np.zeros(counts.shape, np.uint8)
mask[0:5, :] = 1
tifffile.imwrite("mask.tif", mask)
tifffile.imwrite("small.tif", np.zeros((4, 4), np.uint8))
PY
printf 'just some text\n' >notes.txt

echo "== qmrinfo: the frames and the values of the Pilatus header"
qmrinfo frame.cbf frames.tif
qmrinfo -H 1 frame.cbf
qmrinfo -k Center_1 frames.tif
echo "== qmrcat, qmr2png"
qmrcat -r -o all.qmr frame.cbf frames.tif
echo "exit $?"
qmrinfo all.qmr
qmr2png frame.cbf 1 -o frame.png
echo "exit $?"
head -c 8 frame.png | od -An -c
echo "== vorn_center from a guess 3 px off, the mask's rows left out"
vorn_center -pois -i1cen 58.5 55 -i1msk mask.tif frame.cbf /dev/null | grep '^center'
echo "== vorn_pinv on the CBF frame and on its qmr copy: the same output array"
qmrcat -o copy.qmr frame.cbf
vorn_pinv frame.cbf frame.cbf out_cbf.qmr >/dev/null
echo "exit $?"
vorn_pinv copy.qmr copy.qmr out_qmr.qmr >/dev/null
echo "exit $?"
# The float array of 131 x 109 pixels ends each output file.
tail -c 57116 out_cbf.qmr >a.bin
tail -c 57116 out_qmr.qmr >b.bin
cmp a.bin b.bin && echo "same array"
qmrinfo -k Dummy out_cbf.qmr out_qmr.qmr
echo "== a mask of other dimensions, a file in no known format"
vorn_pinv -i1msk small.tif frame.cbf frame.cbf bad.qmr >/dev/null 2>err.txt
echo "exit $?"
grep -v '^$' err.txt
vorn_pinv notes.txt notes.txt bad.qmr >/dev/null 2>err.txt
echo "exit $?"
grep -v '^$' err.txt | sed "s|$PWD/||"
qmrinfo notes.txt
qmr2png notes.txt 1 -o notes.png
echo "== a CBF file cut inside its binary"
head -c 3000 frame.cbf >cut.cbf
qmrinfo -v cut.cbf
echo "exit $?"
