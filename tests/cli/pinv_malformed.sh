# Damaged inputs: a file cut inside the array of its second image, a file cut inside the header
# of its second image, a file that is not a qmr file, and an array of absurd size. Each run ends
# with the status of the failure on standard error or reports the image as missing; the inputs
# are never changed.
qmrmake -n 2 -d 64 64 -v '_i1+_i2' -k Center_1=32 -k Center_2=32 -k Dummy=-1 good.qmr
size=$(wc -c <good.qmr)
head -c $((size - 1000)) good.qmr >cut-array.qmr
head -c $((size / 2 + 200)) good.qmr >cut-header.qmr
printf 'this is not a detector image\n' >text.qmr
sed 's/^Dim_1 = 64 ;/Dim_1 = 2000000000 ;/' good.qmr >absurd.qmr
for f in cut-array cut-header text absurd; do cp $f.qmr $f.orig; done

for f in cut-array cut-header text absurd; do
  echo "== $f"
  # Warnings name the file with its full path: the temporary directory is left out.
  vorn_pinv $f.qmr $f.qmr out-$f.qmr 1 2 >out.txt 2>&1
  echo "exit $?"
  sed "s|$PWD/||" out.txt
  cmp $f.qmr $f.orig && echo "unchanged"
done
