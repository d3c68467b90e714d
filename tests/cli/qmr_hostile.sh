# Hostile and unlucky inputs: FIFOs where files are expected (a time limit catches a hang),
# a symbolic link that leads an external binary name out of the data file's directory,
# external positions that are no byte counts, and a file cut inside its last image. Each run
# ends at once in its error line and status; no input is changed.
hand() {
  # A hand-made image of 4 x 3 floats whose data lie in the external file $2 at position $3.
  printf '{\r\nQMR_DataBlockID = 1.Image.Psd ;\r\nQMR_BinarySize = 0 ;\r\nQMR_BinaryFileName = %s ;\r\nQMR_BinaryFilePosition = %s ;\r\nDim_1 = 4 ;\r\nDim_2 = 3 ;\r\nByteOrder = LowByteFirst ;\r\n}\n' "$2" "$3" >"$1"
}
run() {
  timeout 20 "$@"
  echo "exit $?"
}
mkfifo ff
python3 -c "import struct; open('data.bin', 'wb').write(struct.pack('<16f', *range(16)))"
ln -s /etc/passwd lp
hand fifo.qmr ff 0
hand link.qmr lp 0
hand good.qmr data.bin 16
qmrmake -n 3 -d 8 8 -v '_i1+_n' -k Center_1=4 -k Center_2=4 -k Dummy=-1 three.qmr
size=$(wc -c <three.qmr)
head -c $((size - 400)) three.qmr >cut.qmr
cp cut.qmr cut.orig

echo "== an external binary file that is a FIFO"
run qmr2png fifo.qmr -o fifo.png
echo "== qmr files that are FIFOs"
run qmr2png ff -o ff.png
run qmrinfo ff
run vorn_pinv three.qmr three.qmr ff 1 1 >pinv.txt 2>&1
grep -h "ERROR\|Status\|^exit" pinv.txt | sed "s|$PWD/||"
echo "== a symbolic link out of the directory"
run qmr2png link.qmr -o link.png
echo "== external positions that are no byte counts"
for position in -48 99999999999 abc; do
  hand bad.qmr data.bin "$position"
  run qmr2png bad.qmr -o bad.png
done
run qmr2png good.qmr -o good.png
echo "== a file cut inside the data of its last image"
run qmrinfo cut.qmr
run vorn_pinv cut.qmr cut.qmr cut-out.qmr 1 3 >cut.txt 2>&1
grep -h "truncated\|Writing\|Status\|^exit" cut.txt | sed "s|$PWD/||"
qmrinfo -n cut-out.qmr
cmp cut.qmr cut.orig && echo "unchanged"
ls *.png
