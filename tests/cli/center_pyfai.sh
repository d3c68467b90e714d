# vorn_center on detector images simulated with pyFAI (Pilatus1M, Poisson noise, module gaps,
# a beam stop with its arm, an untilted detector): silver behenate and LaB6 rings, a dilute
# sphere SAXS curve and an anisotropic fibre-like pattern, six of each at random sub-pixel
# centers (every third one half-integer, a pixel's middle), each started 2 to 5 pixels off.
# Every center lies within 0.01 pixel and within 3 of its sigmas of the true beam, and the
# sigmas are neither too small nor too large (root mean square of error / sigma). Then: the
# found geometry as a PONI file read by pyFAI, silver behenate found alike from starts
# anywhere within the search radius, noise-free sharp rings equally spaced, and the warning
# for an image that is not point symmetric.
py=
for p in /usr/bin/python3 python3; do
  if $p -c 'import pyFAI' 2>/dev/null; then py=$p; break; fi
done
[ -n "$py" ] || { echo "no python3 imports pyFAI: run make deps"; exit 1; }
fixture="$py $(dirname "$0")/../support/centerfixture.py"
mkdir img
$fixture images img 2027 6 || exit 1
while read name c1 c2; do
  vorn_center "img/$name" /dev/null 2>&1 | grep -a '^center\|^[a-z].*: \|warning'
done <img/truth.txt >all.log
$fixture score img/truth.txt all.log

echo "== PONI file, read by pyFAI"
set -- $(head -1 img/truth.txt)
vorn_center -poni 'g%%.poni' "img/$1" /dev/null >poni.log
echo "exit $?"
ls *.poni
awk '$1 == "center" {print $3, $4}' poni.log >found.txt
$fixture poni g01.poni >pyfai.txt
paste found.txt pyfai.txt | awk '{ d1 = $1 - $3; d2 = $2 - $4; if (d1 < 0) d1 = -d1; if (d2 < 0) d2 = -d2
  print (d1 <= 0.001 && d2 <= 0.001) ? "pyFAI center within 0.001 pixel of the report" : "pyFAI center OFF" }'
grep -c '^poni_version: 2$' g01.poni

echo "== silver behenate from starts around the true center"
$fixture one agbh.qmr agbh 487.2881 530.6142 487.2881 530.6142 99 || exit 1
for s in "0 0" "18 0" "0 -18" "-12.5 12.5" "13 13" "-19 -3" "3.5 -4"; do
  set -- $s
  vorn_center -i1cen $(awk -v a="$1" -v b="$2" 'BEGIN { print 487.2881 + a, 530.6142 + b }') \
    agbh.qmr /dev/null | awk '$1 == "center" {print $3, $4}'
done >starts.txt
for s in "35 -10" "-28 27"; do
  set -- $s
  vorn_center -srad 40 -i1cen $(awk -v a="$1" -v b="$2" 'BEGIN { print 487.2881 + a, 530.6142 + b }') \
    agbh.qmr /dev/null | awk '$1 == "center" {print $3, $4}'
done >>starts.txt
wc -l <starts.txt
awk 'NR == 1 { a = $1; b = $2 } { d1 = $1 - a; d2 = $2 - b; if (d1 < 0) d1 = -d1; if (d2 < 0) d2 = -d2
  if (d1 > 1e-3 || d2 > 1e-3) off++ }
  END { print off ? "starts disagree" : "the same center from every start" }' starts.txt
awk '{ d1 = $1 - 487.2881; d2 = $2 - 530.6142; if (d1 < 0) d1 = -d1; if (d2 < 0) d2 = -d2
  if (d1 > 0.01 || d2 > 0.01) off++ } END { print off ? "OFF the true center" : "within 0.01 pixel" }' starts.txt

echo "== noise-free rings, equally spaced"
qmrmake -d 981 1043 -k Center_1=434.9 -k Center_2=609.1 -k Dummy=-1 \
  -v "200+1000*pow(0.5+0.5*cos(2*3.14159265*sqrt(pow(_i1+0.5-431.75,2)+pow(_i2+0.5-612.25,2))/40),100)" \
  r1.qmr >/dev/null
for o in "" "-srad 40" "-i1cen 451.75 612.25 -srad 25"; do
  vorn_center -pois $o r1.qmr /dev/null | awk '$1 == "center" {
    d1 = $3 - 431.75; d2 = $4 - 612.25; if (d1 < 0) d1 = -d1; if (d2 < 0) d2 = -d2
    print (d1 <= 0.01 && d2 <= 0.01) ? "found" : "OFF", $3, $4 }'
done

echo "== not point symmetric: a bright streak on one side only"
qmrmake -d 400 400 -k Center_1=200.3 -k Center_2=201.4 -k Dummy=-1 \
  -v "100+1000*exp(-pow(sqrt(pow(_i1+0.5-200.5,2)+pow(_i2+0.5-200.5,2))-80,2)/8)+(_i1>250)*(_i2>190)*(_i2<210)*400" \
  streak.qmr >/dev/null
vorn_center streak.qmr /dev/null 2>err.txt >/dev/null
echo "exit $?"
sed 's/residual [0-9.e+]* times/residual R times/' err.txt
exit 0
