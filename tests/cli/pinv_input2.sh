# Input sequence 2 given only its first image is read once and combined with every image of
# input 1; a name of input 1 with comma parameters is taken over by input 2, which then steps
# along with input 1.
check="python3 $(dirname "$0")/qmrcheck.py"
qmrmake -n 3 -d 5 4 -v '_n*10+_i1*_i1+_i2' -k Center_1=2.5 -k Center_2=2 a.qmr
qmrmake -n 2 -d 5 4 -v '_n+3*_i1+_i2*_i2' -k Center_1=3 -k Center_2=1.5 b.qmr

echo "== input 2 only its first image"
vorn_pinv a.qmr b.qmr once.qmr 1 3 1 2
echo "exit $?"
for n in 1 2 3; do $check pinv once.qmr:$n a.qmr:$n b.qmr:2; done

echo "== comma parameters in the name of input 1"
vorn_pinv a.qmr,2,3
echo "exit $?"
for n in 2 3; do $check pinv output.qmr:$n a.qmr:$n a.qmr:$n; done
