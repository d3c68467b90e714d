# Output increment 0 adds all cycles into one output image; -add 3 with 7 cycles writes after
# the cycles 3 and 6 and at the last one. Image n is constant n and symmetric, and input 2 stays
# at image 1, so each cycle adds (n + 1) / 2.
check="python3 $(dirname "$0")/qmrcheck.py"
qmrmake -n 7 -d 2 2 -v '_n' -k Center_1=1 -k Center_2=1 seven.qmr

echo "== -oinc 0"
vorn_pinv -oinc 0 seven.qmr seven.qmr sum.qmr 1 3
echo "exit $?"
$check dump sum.qmr

echo "== -add 3"
vorn_pinv -add 3 seven.qmr
echo "exit $?"
$check dump output.qmr
