#!/bin/sh
# Runs the expression calculator on a few expressions a user of the package writes in
# options and header values: units, constants, functions, conditionals and long casts.
set -e
build=${1:-build}
calc="$build/tools/numcalc"
echo "== numcalc: expressions with constants and units"
"$calc" -d -u mm '1.5_mm' '2*pi()' 'sqrt(2)/2' 'degC2K(25)' '12.4_keV/ec' 'h*c/(0.1_nm)/1_keV' \
  'h*c/(12.4_keV)' 'pow(2,10)' '0?1:2' '1/0' || true
echo
echo "== numcalc: long expressions"
"$calc" -l '7/2' '-7%2' '(round)2.5' '(long int)(-2.7)' '2147483647+1' 'TRUE' 'sqrt(10)' || true
