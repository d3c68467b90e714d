# Raster orientation: the same image stored in other orientations gives the same picture,
# whether the orientation is the image's RasterOrientation (undone by qmr2png), the stored
# array's DataRasterConfiguration (undone by the file library) or both; a variance block
# follows the orientation of its image.
png="python3 $(dirname "$0")/pngread.py"
# Replaces header text of a qmr file without moving its binary data.
patch() { python3 "$(dirname "$0")/qmrpatch.py" "$@"; }
# The image in normal orientation is E(n1, n2) for normal pixel (n1, n2), 4 x 3 pixels, with a
# dummy at (1, 1); its variance is n1 + 2 * n2. Each file below stores it otherwise.
E() { echo "($1==1&&$2==1)?-1:($1)+10*($2)"; }
V() { echo "($1)+2*($2)"; }
qmrmake -d 4 3 -v "$(E _i1 _i2)" -e "$(V _i1 _i2)" -k Dummy=-1 normal.qmr
# 3: stored axis 2 runs backward.
qmrmake -d 4 3 -v "$(E _i1 2-_i2)" -k Dummy=-1 -k RasterOrientation=3 r3.qmr
# 6: stored axis 1 along normal axis 2, stored axis 2 backward along normal axis 1.
qmrmake -d 3 4 -v "$(E 3-_i2 _i1)" -e "$(V 3-_i2 _i1)" -k Dummy=-1 -k RasterOrientation=6 r6.qmr
# 14: 6 with a reversed third axis, which a two-dimensional image does not have.
qmrmake -d 3 4 -v "$(E 3-_i2 _i1)" -k Dummy=-1 -k RasterOrientation=14 r14.qmr
# The stored array in configuration 6; its Dim_ keys are the extents in normal orientation.
qmrmake -d 3 4 -v "$(E 3-_i2 _i1)" -k Dummy=-1 c6.qmr
patch c6.qmr 'Dim_1 = 3 ;' 'Dim_1 = 4 ;'
patch c6.qmr 'Dim_2 = 4 ;' 'Dim_2 = 3 ;\r\nDataRasterConfiguration = 6 ;'
# Orientation 2 (axis 1 backward) of the image, stored in configuration 3 on top.
qmrmake -d 4 3 -v "$(E 3-_i1 2-_i2)" -k Dummy=-1 -k RasterOrientation=2 both.qmr
patch both.qmr 'Dim_2 = 3 ;' 'Dim_2 = 3 ;\r\nDataRasterConfiguration = 3 ;'

qmr2png normal.qmr -min 0 -max 25.5 -o normal.png
echo "exit $?"
$png dump normal.png
for f in r3 r6 r14 c6 both; do
  echo "== $f"
  qmr2png $f.qmr -min 0 -max 25.5 -o $f.png
  echo "exit $?"
  $png same normal.png $f.png
done
echo "== variance block of an image in orientation 6"
qmr2png -var normal.qmr -min 0 -max 10 -o nvar.png
qmr2png -var r6.qmr -min 0 -max 10 -o r6var.png
echo "exit $?"
$png same nvar.png r6var.png
$png dump r6var.png
echo "== without its orientation key the stored array looks different"
qmrmake -d 4 3 -v "$(E _i1 2-_i2)" -k Dummy=-1 plain3.qmr
qmr2png plain3.qmr -min 0 -max 25.5 -o plain3.png
$png same normal.png plain3.png
echo "== orientations that are not"
qmrmake -d 4 3 -k RasterOrientation=17 r17.qmr
qmr2png r17.qmr -o r17.png
echo "exit $?"
qmrmake -d 4 3 -k RasterOrientation=up rx.qmr
qmr2png rx.qmr -o rx.png
echo "exit $?"
