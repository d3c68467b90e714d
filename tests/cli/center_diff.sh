# The difference images: each image minus its inversion through the found center, checked
# pixel by pixel with an independent reader, viewable with qmr2png; they need a file of their
# own.
check="python3 $(dirname "$0")/qmrcheck.py"
vorn_sample -n 2 --size 128 128 --pattern anisotropic --center 60.37 66.81 s.qmr
vorn_center -diff diff.qmr s.qmr out.qmr >/dev/null
echo "exit $?"
qmrinfo diff.qmr
qmrinfo -k Title diff.qmr
$check centerdiff diff.qmr:1 s.qmr:1 out.qmr:1
$check centerdiff diff.qmr:2 s.qmr:2 out.qmr:2
qmr2png diff.qmr 2 -o diff.png
echo "qmr2png exit $?"
python3 "$(dirname "$0")/pngread.py" check diff.png diff.qmr:2
echo "== the output file again"
vorn_center -diff out2.qmr s.qmr out2.qmr >/dev/null
echo "exit $?"
