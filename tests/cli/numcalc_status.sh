# Without -d or -l an expression succeeds when it reads whole as a double or as a long
# expression; the other line tells why it is not of that kind. The README's example exits 0.
# With -d or -l only that kind counts; a unit that cannot be written always fails.
for expression in 'h*c/(12.4_keV)' '7/2' '(long int)2.5' 'yes'; do
  numcalc -u nm "$expression"
  echo "exit $?"
done
numcalc '5x'
echo "exit $?"
numcalc '1' '(long int)3e9'
echo "exit $?"
numcalc -u foo '7'
echo "exit $?"
numcalc -d '(long int)2.5'
echo "exit $?"
numcalc -l '2.5'
echo "exit $?"
