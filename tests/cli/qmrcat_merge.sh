# qmrcat: parts given in any order merge into the same bytes as the file written at once (images
# in number order, each with its variance block); gzip and zlib outputs that the system's gzip
# and Python's zlib inflate to those bytes, a gzip input; renumbering; a general block of the
# inputs; the inputs never change.
check="python3 $(dirname "$0")/qmrcheck.py"
qmrmake -n 6 -d 16 8 -v '_i1+_n*100' -e '_v/2' -k Title=run all.qmr
qmrmake -n 2 -f 1 -d 16 8 -v '_i1+_n*100' -e '_v/2' -k Title=run p1.qmr
qmrmake -n 2 -f 3 -d 16 8 -v '_i1+_n*100' -e '_v/2' -k Title=run p2.qmr
qmrmake -n 2 -f 5 -d 16 8 -v '_i1+_n*100' -e '_v/2' -k Title=run p3.qmr
mkdir orig && cp p1.qmr p2.qmr p3.qmr orig/

echo "== parts out of order"
qmrcat -o m.qmr p3.qmr p1.qmr p2.qmr
echo "exit $?"
cmp m.qmr all.qmr && echo "same bytes as the file written at once"
qmrinfo -n -t m.qmr | cut -f 2,3

echo "== gzip in and out"
gzip -c p2.qmr >p2.qmr.gz
qmrcat -o m.qmr.gz p1.qmr p2.qmr.gz p3.qmr
echo "exit $?"
gzip -t m.qmr.gz && gzip -dc m.qmr.gz | cmp - all.qmr && echo "gzip inflates it to the same bytes"
qmrcat -o z.qmr.Z p1.qmr p2.qmr p3.qmr
python3 -c 'import sys, zlib; sys.stdout.buffer.write(zlib.decompress(open("z.qmr.Z", "rb").read()))' |
  cmp - all.qmr && echo "zlib inflates it to the same bytes"
qmrcat -o back.qmr z.qmr.Z m.qmr.gz
echo "exit $? (the same images twice)"
qmrcat -o back.qmr z.qmr.Z
cmp back.qmr all.qmr && echo "read back from zlib: same bytes"

echo "== renumbered from 1 and from 11"
qmrcat -r -o r.qmr p3.qmr p1.qmr
echo "exit $?"
qmrinfo -n -t -k Image r.qmr | cut -f 2,3
$check same r.qmr:1 all.qmr:5 && $check same r.qmr:4 all.qmr:2
qmrcat -f 11 -o r.qmr p2.qmr
qmrinfo -n -t -c -1 -k Image.Error r.qmr | cut -f 2,3

echo "== a general block"
qmrmake -n 1 -f 7 -d 16 8 -v 1 -g Title=detector -g Center_1=7.5 g1.qmr
qmrmake -n 1 -f 8 -d 16 8 -v 2 -k Center_1=3 -g Title=detector -g Center_1=7.5 g2.qmr
qmrcat -o g.qmr g2.qmr g1.qmr
qmrinfo -n -t g.qmr | cut -f 2,3,8
qmrinfo -n -t -c 0 -H 0 g.qmr | cut -f 2,3 | grep -v '^QMR_Header'
qmrinfo -n -t -k Center_1 g.qmr | cut -f 2,3
echo "-- general blocks that differ: their values go into the images"
qmrcat -o h.qmr g1.qmr p1.qmr
qmrinfo -n -t -k Title h.qmr | cut -f 2,3
qmrinfo -n -t -k Center_1 h.qmr | cut -f 2,3

echo "== inputs unchanged"
for f in p1.qmr p2.qmr p3.qmr; do cmp "$f" "orig/$f" || echo "$f changed"; done
gzip -dc p2.qmr.gz | cmp - p2.qmr && echo "inputs unchanged"
