# Output file names: an image-number key opens a new output file whenever the image number
# changes; numbered file series from single files and into single files; the dummy file
# /dev/null as output.
check="python3 $(dirname "$0")/qmrcheck.py"
qmrmake -n 3 -d 2 2 -v '_n' -k Center_1=1 -k Center_2=1 three.qmr
for n in 1 2 3; do qmrmake -n 1 -d 2 2 -v "10*$n" -k Center_1=1 -k Center_2=1 s0$n.qmr; done

echo "== image number key in the output name"
vorn_pinv three.qmr three.qmr 'key_[INUM].qmr' 2 3
echo "exit $?"
ls key_2.qmr key_3.qmr
$check dump key_2.qmr key_3.qmr

echo "== single file to a numbered series"
vorn_pinv three.qmr three.qmr 'multi%%.qmr'
echo "exit $?"
ls multi*
$check dump multi02.qmr

echo "== numbered series to a single file"
vorn_pinv 's%%.qmr,1,3' = single.qmr
echo "exit $?"
$check dump single.qmr

echo "== /dev/null as output"
vorn_pinv three.qmr three.qmr /dev/null 1 2
echo "exit $?"
ls
