# Images of 1 MiB and more, whose output is written while the next cycle reads its inputs:
# every output image equals the image that a run of that cycle alone writes, also around an
# image missing in the middle of input 1, and the protocol is the one of small images.
check="python3 $(dirname "$0")/qmrcheck.py"
vorn_sample -n 4 --size 512 512 --seed 1 a.qmr
vorn_sample -n 4 --size 512 512 --seed 2 b.qmr
# Image 3 of input 1 becomes image 9: the series has a gap in the middle.
LC_ALL=C sed 's/QMR_DataBlockID = 3\.Image/QMR_DataBlockID = 9.Image/' a.qmr >gap.qmr

vorn_pinv -i2inc 1 gap.qmr b.qmr out.qmr 1 4 1 1 >run.txt
echo "exit $?"
grep -E '^(Reading|Writing)' run.txt
for n in 1 2 4; do
  vorn_pinv gap.qmr b.qmr one.qmr $n $n 1 $n >/dev/null
  echo "exit $?"
  $check same out.qmr:$n one.qmr:$n
  rm one.qmr
done
