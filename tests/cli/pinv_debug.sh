# +test lists the blocks after the echo lines; the debug output is long, so only some of its
# lines are compared.
qmrmake -n 2 -d 4 3 -v '_n*10+_i1' -k Center_1=2 -k Center_2=1.5 a.qmr
vorn_pinv +test a.qmr a.qmr b.qmr 1 2 >debug.txt
echo "exit $?"
head -n 1 debug.txt
# The echo lines, then the listing of the blocks, then the image loop.
sed -n '/^output constant/,/^ ImageLoop/p' debug.txt
grep -c '^ Calculating' debug.txt
