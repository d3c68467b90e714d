# Without a common orientation (no +cori, no -oori), and where the images already have the one
# asked for, the orientation step leaves every header value as it is: the detector rotations
# of the output are those of input 1, and a rotation not given stays absent.
qmrmake -n 1 -d 4 4 -v '_i1+4*_i2' -k Center_1=2 -k Center_2=2 -k DetectorRotation_1=0.1 \
  -k DetectorRotation_2=10_deg small.qmr
qmrmake -n 1 -d 4 4 -v '_i1+4*_i2' -k Center_1=2 -k Center_2=2 -k DetectorRotation_1=270_deg \
  -k DetectorRotation_2=100_deg -k DetectorRotation_3=0 large.qmr

for input in small large; do
  for options in '' '+cori' '-oori 1'; do
    echo "== $input $options"
    vorn_pinv $options $input.qmr = out.qmr >/dev/null
    echo "exit $?"
    qmrinfo -H 1 out.qmr | grep -E 'Rotation|Orientation' | sed 's|^out.qmr *||'
    rm -f out.qmr
  done
done

echo "== a flipped input is still brought to orientation 1"
qmrmake -n 1 -d 4 4 -v '_i1+4*_i2' -k Center_1=1 -k Center_2=2 -k RasterOrientation=2 \
  -k DetectorRotation_1=0.1 flipped.qmr
vorn_pinv +cori -oori 1 flipped.qmr = out.qmr >/dev/null
echo "exit $?"
qmrinfo -H 1 out.qmr | grep -E 'Center_1|Rotation' | sed 's|^out.qmr *||'
