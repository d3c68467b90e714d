# The block list of a qmr file with a general block, three images and their variances: aligned
# columns, tab-separated fields, without the line of column names, one chain only; the sizes
# add up to the file's size; a gzip-compressed copy reads the same.
qmrmake -n 3 -d 16 8 -v '_i1+_n' -e '_v/2' -k Title=run -g Center_1=7.5 -g Title=detector v.qmr
qmrmake -n 2 -f 5 -d 2048 3 -v 0 big.qmr

echo "== aligned"
qmrinfo v.qmr big.qmr
echo "exit $?"
echo "== tabs"
qmrinfo -t v.qmr
echo "exit $?"
echo "== no column names, variances only"
qmrinfo -n -c -1 v.qmr
echo "exit $?"
echo "== header and binary sizes add up to the file"
qmrinfo -n -t v.qmr | awk -F '\t' '{ s += $8 + $9 } END { print s }'
wc -c <v.qmr
echo "== compressed with gzip"
gzip -c v.qmr >v.qmr.gz
qmrinfo -t -n v.qmr.gz | cut -f 2- >gz.txt
qmrinfo -t -n v.qmr | cut -f 2- | cmp - gz.txt && echo "same blocks"
