# qmrcat refuses: an image number in two inputs (the output then not written, an existing one
# kept), the output as an input under another name, a cut input, a missing input, bad options.
qmrmake -n 3 -d 4 4 -v _n a.qmr
qmrmake -n 2 -f 3 -d 4 4 -v _n b.qmr
echo "keep" >out.qmr

echo "== the same image twice"
qmrcat -o out.qmr a.qmr b.qmr
echo "exit $?"
cat out.qmr
qmrcat -o new.qmr a.qmr a.qmr
echo "exit $?"
ls new.qmr 2>&1 | sed 's/^ls: //'

echo "== the output is an input"
ln -s a.qmr link.qmr
qmrcat -o link.qmr b.qmr a.qmr
echo "exit $?"
qmrcat -o ./a.qmr b.qmr a.qmr
echo "exit $?"
echo "-- a link to another file: that file is replaced"
ln -s target.qmr out-link.qmr
echo "old" >target.qmr
qmrcat -o out-link.qmr b.qmr
echo "exit $?"
cmp target.qmr b.qmr && echo "target.qmr holds the merge, out-link.qmr is still a link: $(readlink out-link.qmr)"

echo "== damaged inputs"
head -c 9000 a.qmr >cut.qmr
qmrcat -o out.qmr cut.qmr 2>err.txt
echo "exit $?"
grep '^qmrcat' err.txt
qmrcat -o out.qmr missing.qmr
echo "exit $?"
mkdir dir.qmr
qmrcat -o dir.qmr a.qmr
echo "exit $?"
ls -a | grep -c '^\.qmrcat' | sed 's/$/ temporary files left/'

echo "== usage"
qmrcat a.qmr
echo "exit $?"
qmrcat -o x.qmr
echo "exit $?"
qmrcat -f x -o x.qmr a.qmr
echo "exit $?"
qmrcat -q -o x.qmr a.qmr
echo "exit $?"
qmrcat -h | head -1
