# Keys with a block item in output file names: the comma inside the brackets belongs to the
# key, both as argument and with -onam; image numbers after the name still count. A parameter
# that does not evaluate is named in the report.
qmrmake -n 3 -d 2 2 -v '_n' -k Center_1=1 -k Center_2=1 three.qmr

echo "== argument"
vorn_pinv three.qmr = 'o_[INUM,1].qmr' 1 2 >run.log
echo "exit $?"
grep Writing run.log

echo "== -onam with image numbers"
vorn_pinv -onam 'p_[INUM,0].qmr,2,3' three.qmr >run.log
echo "exit $?"
grep Writing run.log

echo "== a parameter that does not evaluate"
vorn_pinv three.qmr = 'q_[INUM,1].qmr,1,two' >run.log
echo "exit $?"
vorn_pinv -onam 'q_[INUM,1].qmr,1,two' three.qmr >run.log
echo "exit $?"
ls
