# Cycles added into one output image (-oinc 0, -add) bring its header to the output pixel size
# once: its geometry equals that of the same run with one output image per cycle.
qmrmake -n 3 -d 8 6 -v '_i1+10*_i2+_n' -k Center_1=3.3 -k Center_2=2.6 -k PSize_1=1e-4 \
  -k PSize_2=1e-4 -k SampleDistance=0.1 -k WaveLength=1e-10 c.qmr

geometry() {
  qmrinfo -H "$2" "$1" | grep -E 'Center_|BSize_|PSize_' | sed "s|^$1 *||"
}

for options in '-rsys real -opix 2e-4 2e-4' '-rsys normal -opix 2e-4 2e-4' \
  '-rsys region -obis 2 2'; do
  for add in '-oinc 0' '-add 3'; do
    echo "== $options $add"
    vorn_pinv $options $add c.qmr c.qmr sum.qmr 1 3 >/dev/null
    echo "exit $?"
    geometry sum.qmr 1
    vorn_pinv $options c.qmr c.qmr each.qmr 1 3 >/dev/null
    geometry each.qmr 3 >each.txt
    geometry sum.qmr 1 | cmp -s - each.txt && echo "same as one image per cycle"
    rm -f sum.qmr each.qmr
  done
done
