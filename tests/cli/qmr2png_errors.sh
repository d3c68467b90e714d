# Errors: each ends in one line "qmr2png: ..." (after any diagnostics of the file library about
# a damaged file) with exit status 1, usage errors with the synopsis and exit status 2; no
# picture is left behind and an existing one is not touched when the input fails.
run() {
  qmr2png "$@"
  echo "exit $?"
}
# Replaces header text of a qmr file without moving its binary data.
patch() { python3 "$(dirname "$0")/qmrpatch.py" "$@"; }
qmrmake -n 2 -f 3 -d 4 3 -v '_i1' img.qmr
qmrmake -d 200 100 -v '_i1' big.qmr
echo "not a picture" >text.txt
mkdir dir
head -c 20000 big.qmr >cut.qmr
cp img.qmr huge.qmr
patch huge.qmr 'Dim_1 = 4 ;' 'Dim_1 = 2000000000 ;'
patch huge.qmr 'Dim_2 = 3 ;' 'Dim_2 = 2000000000 ;'
cp img.qmr cube.qmr
patch cube.qmr 'Dim_2 = 3 ;' 'Dim_2 = 1 ;\r\nDim_3 = 3 ;'
cp img.qmr zero.qmr
patch zero.qmr 'Dim_1 = 4 ;' 'Dim_1 = 0 ;'
qmrmake -d 2 2 -k Dummy=x baddummy.qmr

echo "== input"
run missing.qmr -o out.png
run dir -o out.png
run text.txt -o out.png
run img.qmr 7 -o out.png
run img.qmr -var -o out.png
run img.qmr 3 -var -o out.png
run cut.qmr -o out.png
run huge.qmr -o out.png
run cube.qmr -o out.png
run zero.qmr -o out.png
run baddummy.qmr -o out.png
echo "== output"
run img.qmr -o /dev/full
run img.qmr -o nodir/out.png
run img.qmr -o dir
echo "keep" >keep.png
run missing.qmr -o keep.png
cat keep.png
echo "== usage"
run
run img.qmr
run img.qmr -o
run img.qmr -x -o out.png
run img.qmr 3 4 -o out.png
run img.qmr 3x -o out.png
run img.qmr -cmap jet -o out.png
run img.qmr -dummy 1,2 -o out.png
run img.qmr -pmax 101 -o out.png
run img.qmr -min 1e999 -o out.png
run img.qmr -log -min 0 -o out.png
ls
