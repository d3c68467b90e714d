# Variances: +var without input variance blocks gives variance 0 wherever a value was computed
# and -1 elsewhere; input variance blocks switch variance creation on by themselves and are
# propagated; -var switches it off.
check="python3 $(dirname "$0")/qmrcheck.py"
qmrmake -n 1 -d 8 3 -v '(_i1<2)?-1:_i1+_i2' -k Center_1=1.5 -k Center_2=1 -k Dummy=-1 plain.qmr
qmrmake -n 2 -d 6 5 -v '_i1+2*_i2+_n' -e '0.5+_i1*0.25+_i2' -k Center_1=2.7 -k Center_2=2.5 \
  -k Dummy=-1 var.qmr

echo "== +var without input variances"
vorn_pinv +var plain.qmr plain.qmr plainvar.qmr >/dev/null
echo "exit $?"
$check pinv plainvar.qmr:1 plain.qmr:1 plain.qmr:1 --var
$check dump plainvar.qmr
echo "== input variance blocks"
vorn_pinv var.qmr var.qmr varout.qmr 1 2 1 2 >/dev/null
echo "exit $?"
$check pinv varout.qmr:1 var.qmr:1 var.qmr:2 --var
$check pinv varout.qmr:2 var.qmr:2 var.qmr:2 --var
echo "== -var"
vorn_pinv -var var.qmr var.qmr novar.qmr 1 1 >/dev/null
echo "exit $?"
echo "variance blocks: $($check dump novar.qmr | grep -c "^variance")"
