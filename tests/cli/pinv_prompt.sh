# No arguments: the usage line comes before the banner, prompting is on, every prompt shows its
# default, and the answers come from a pipe.
check="python3 $(dirname "$0")/qmrcheck.py"
qmrmake -n 2 -d 4 3 -v '_n*10+_i1' -k Center_1=2 -k Center_2=1.5 input.qmr

echo "== empty answers take the defaults"
printf '\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n' | vorn_pinv
echo "exit $?"
$check pinv output.qmr:1 input.qmr:1 input.qmr:1
$check pinv output.qmr:2 input.qmr:2 input.qmr:1

echo "== answers with a comment, blanks and tabs, an expression, skips and the null token"
printf '%s\n' 'input.qmr   # the only file' '' '	 answers.qmr  ' '2' '' '...' '1+1' '-1' '' \
  '...' '2' '$nul' '' '0.5' '' '' | vorn_pinv
echo "exit $?"
$check dump answers.qmr

echo "== values given by options are the defaults of their questions"
vorn_pinv -onam opt.qmr -odum -5 -i1fac 2 -i2fst 2 </dev/null
echo "exit $?"

echo "== the exit token in capitals aborts"
printf '%s\n' 'input.qmr' '$EXIT' | vorn_pinv
echo "exit $?"

echo "== no input.qmr and no answers at all"
mkdir empty && cd empty && vorn_pinv
echo "exit $?"
