#!/bin/sh
# Shows the expression language on values a user writes in options and header values:
# units and constants, functions, conditionals, errors with their tails, long expressions,
# and values written back in a unit.
set -e
build=${1:-build}
calc="$build/tools/numcalc"
echo "== double expressions with constants and units"
"$calc" -d '1.5_mm' '2*pi()' 'sqrt(2)/2' 'degC2K(25)' 'pow(2,10)' '0?1:2' || true
echo
echo "== errors and unparsed tails"
"$calc" -d '1/0' 'sqrt(-1)' '5x' 'atan2(1)' || true
echo
echo "== photon wavelength at 12.4 keV, written in nanometres and in picometres"
"$calc" -d -n 6 -u nm 'h*c/(12.4_keV)'
"$calc" -d -n 6 -u pm 'h*c/(12.4_keV)'
echo
echo "== long expressions (32-bit)"
"$calc" -l '7/2' '-7%2' '(round)2.5' '(long int)(-2.7)' '2147483647+1' 'TRUE' 'sqrt(10)'
