# Positional arguments on the command line: a single file name, a first image as the last word,
# "=" and "..." in any position, and more words than positions.
check="python3 $(dirname "$0")/qmrcheck.py"
qmrmake -n 3 -d 4 4 -v '_n*100+_i1+10*_i2' -k Center_1=2 -k Center_2=2 -k Dummy=-1 in.qmr

echo "== only the name of input sequence 1"
vorn_pinv in.qmr
echo "exit $?"
for n in 1 2 3; do $check pinv output.qmr:$n in.qmr:$n in.qmr:1; done

echo "== the first image as the last word: just that image"
vorn_pinv in.qmr in.qmr one.qmr 2
echo "exit $?"
$check dump one.qmr

echo "== = keeps a default, ... skips a position"
vorn_pinv in.qmr = eq.qmr = ... = = -1 = = 2
echo "exit $?"

echo "== words beyond the sixteenth position"
vorn_pinv in.qmr in.qmr many.qmr 3 3 1 1 -1 4 4 1 0 1 0 1 0 surplus
echo "exit $?"
