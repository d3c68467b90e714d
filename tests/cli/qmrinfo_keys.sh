# One key across the images (taken from the general block where an image lacks it, "-" where
# neither has it), the header of one image in file order, and the variance block's header.
qmrmake -n 3 -d 4 2 -v '_n' -e 1 -k Title='sample A' -k 'Note=a	tab' -g Center_1=7.5 v.qmr
qmrmake -n 2 -f 10 -d 4 2 -k Center_1=3 w.qmr

echo "== -k Title"
qmrinfo -k Title v.qmr w.qmr
echo "exit $?"
echo "== -k Center_1, tabs"
qmrinfo -t -k Center_1 v.qmr w.qmr
echo "exit $?"
echo "== -k of the variance chain"
qmrinfo -n -k Dim_1 -c -1 v.qmr
echo "exit $?"
echo "== -H 2"
qmrinfo -H 2 v.qmr
echo "exit $?"
echo "== -H 1 of the variances, no column names"
qmrinfo -n -H 1 -c -1 v.qmr
echo "exit $?"
echo "== -H of the general block"
qmrinfo --image=0 --chain=0 v.qmr
echo "exit $?"
echo "== -H of an image that is not there"
qmrinfo -H 4 v.qmr w.qmr
echo "exit $?"
