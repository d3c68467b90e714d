# Values in units, the tail of a text that does not parse to its end, and error texts.
numcalc -d -n 10 -u mm '1.5_mm' '2*pi()' '5x'
echo "exit $?"
numcalc -l '7/2' '(long int)3e9' '2 3'
echo "exit $?"
numcalc -n 0 '1'
echo "exit $?"
