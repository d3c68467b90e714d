# A BSL file: a header file naming two binary files of raw float frames (memory 1: two frames
# of 3 x 2, memory 2: one frame of 4 x 1). Its header texts are the general block's values.
# The frames are read in the machine's byte order (LowByteFirst on the machines that run this).
printf 'Run 12 calibration\nDetector B\n3 2 2 0 0 0 0 0 0 0\nF01.BIN\n4 1 1 0 0 0 0 0 0 0\nF02.BIN\n' >h.bsl
python3 -c "
import struct
open('F01.BIN', 'wb').write(struct.pack('<12f', *range(12)))
open('F02.BIN', 'wb').write(struct.pack('<4f', 1, 2, 3, 4))
"
echo "== blocks"
qmrinfo h.bsl
echo "exit $?"
echo "== header texts"
qmrinfo -H 1 -c 0 h.bsl
echo "exit $?"
echo "== Title of every frame of memory 1 and 2"
qmrinfo -k Title h.bsl
qmrinfo -n -k Dim_1 -c 2 h.bsl
echo "exit $?"
