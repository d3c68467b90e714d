# -h prints version and usage, +h the full help; both stop with status 40 before the dialogue.
# An unknown option stops with NoOption.
echo "== -h"
vorn_pinv -h in.qmr
echo "exit $?"
echo "== +h (a few lines of it)"
vorn_pinv +h >help.txt
echo "exit $?"
head -n 3 help.txt
grep -e '-omod' -e 'Number of image blocks' -e 'Maximum number' -e 'Dummy file name' help.txt
grep -A1 'reference systems' help.txt
echo "== an unknown option"
vorn_pinv -xyz in.qmr
echo "exit $?"
