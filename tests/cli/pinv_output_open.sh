# The output file is opened when its first image is created: a name with an image-number key
# leaves no file for an image number that is never written, a file that the run created is
# removed when the run fails before an image is written into it, and an output file that must
# exist (-omod o) but does not ends the run with FileNotFound naming it, nothing written.
check="python3 $(dirname "$0")/qmrcheck.py"
qmrmake -n 4 -d 2 2 -v '_n' -k Center_1=1 -k Center_2=1 four.qmr

echo "== image-number key, run from image 3"
vorn_pinv -onam 'o_[INUM].qmr' four.qmr = = 3 4 >run.log
echo "exit $?"
ls
$check dump o_3.qmr

echo "== -omod o, output missing"
vorn_pinv -omod o four.qmr = missing.qmr 1 2 >run.log
echo "exit $?"
grep -c 'Writing' run.log
ls

echo "== -omod o, output present"
vorn_pinv -omod o four.qmr = o_3.qmr 1 1 >run.log
echo "exit $?"
grep 'Writing' run.log

echo "== a failing image leaves no empty output file behind"
qmrmake -n 1 -f 5 -d 2 2 -v '_n' nocenter.qmr
cat four.qmr nocenter.qmr >mixed.qmr
vorn_pinv mixed.qmr = 'm_[INUM].qmr' 4 5 >run.log 2>err.log
echo "exit $?"
vorn_pinv -i2fst 5 mixed.qmr = never.qmr 1 1 >run.log 2>err.log
echo "exit $?"
tail -1 err.log
ls m_* never.qmr

echo "== a series of input files that runs out ends the loop quietly"
for n in 1 2; do qmrmake -n 1 -d 2 2 -v "10*$n" -k Center_1=1 -k Center_2=1 s0$n.qmr; done
vorn_pinv 's%%.qmr,1,3' = single.qmr >run.log
echo "exit $?"
grep 'Writing' run.log
