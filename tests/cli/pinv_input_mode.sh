# Input files are only read: an open mode that would write into one is refused when the
# options are read, before any file is opened, and the input stays as it was byte for byte.
qmrmake -n 3 -d 4 4 -v '_n' -k Center_1=2 -k Center_2=2 in.qmr
cp in.qmr saved.qmr

for option in '-i1mod n' '-i2mod N+FP' '-i1mod o' '-i2mod a'; do
  echo "== $option"
  vorn_pinv $option in.qmr = out.qmr 1 2
  echo "exit $?"
  cmp in.qmr saved.qmr && echo "in.qmr unchanged"
  ls out.qmr 2>/dev/null
done

echo "== -i1mod o+fp -i2mod a+fp read as before"
vorn_pinv -i1mod o+fp -i2mod a+fp in.qmr = out.qmr 1 2 >/dev/null
echo "exit $?"
cmp in.qmr saved.qmr && echo "in.qmr unchanged"
ls out.qmr
