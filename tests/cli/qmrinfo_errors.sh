# Files that cannot be read: one line each on standard error, the other files still listed,
# exit status 1. Then usage errors (status 2) and -h.
qmrmake -n 2 -d 4 4 good.qmr
echo "hello" >text.txt
: >empty.qmr
head -c 9000 good.qmr >cut.qmr
mkdir dir.qmr
printf '{\r\nQMR_DataBlockID = 1.Image.Psd ;\r\nQMR_BinarySize = 4294967295 ;\r\nDim_1 = 2147483647 ;\r\n}\n' >huge.qmr
python3 -c "
import random
random.seed(7)
open('noise.bin', 'wb').write(bytes(random.randrange(256) for _ in range(3000)))
open('noise.qmr', 'wb').write(b'{' + bytes(random.randrange(256) for _ in range(3000)))
"
printf '{\r\nQMR_DataFormatVersion = none ;\r\n}\n' >version.qmr

echo "== unreadable files among good ones"
qmrinfo missing.qmr good.qmr text.txt empty.qmr dir.qmr good.qmr
echo "exit $?"
echo "== truncated: the blocks before the damage"
qmrinfo cut.qmr
echo "exit $?"
echo "== a size beyond the file"
qmrinfo -n huge.qmr
echo "exit $?"
echo "== noise, also after a header start"
qmrinfo -n noise.bin noise.qmr
echo "exit $?"
echo "== a format version without a number: the library ends the program"
qmrinfo -n good.qmr version.qmr good.qmr
echo "exit $?"
echo "== usage errors"
qmrinfo
echo "exit $?"
qmrinfo -x good.qmr
echo "exit $?"
qmrinfo -H one good.qmr
echo "exit $?"
qmrinfo -H 1 -k Title good.qmr
echo "exit $?"
qmrinfo good.qmr -c
echo "exit $?"
echo "== -h"
qmrinfo -h
echo "exit $?"
