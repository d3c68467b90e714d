# vorn-slurm --local with a stand-in for GNU parallel that runs the tasks one after the other:
# the merged slices equal one run; a slice over missing images leaves the merge unrun, the
# other parts in place and a report, and --rerun finishes the run once the images exist; every
# argument reaches the program as it was given.
compare="python3 $(dirname "$0")/qmrcompare.py --history-args"
mkdir bin
cat >bin/parallel <<'END'
#!/bin/sh
# Runs "bash SCRIPT N" for every N after ":::", one after the other; the status counts failures.
if [ "$1" = --version ]; then echo "GNU parallel (stand-in)"; exit 0; fi
echo "parallel $*" >>parallel.calls
while [ "$1" != bash ]; do shift; done
script=$2
shift 4
failed=0
for t in "$@"; do bash "$script" "$t" || failed=$((failed + 1)); done
exit $failed
END
chmod +x bin/parallel
PATH=$PWD/bin:$PATH
make_input() { qmrmake -n "$1" -d 8 4 -v '_i1*_i2+_n' -e '_v+1' -k Center_1=4 -k Center_2=2 in.qmr; }
make_input 6

echo "== 3 slices, 2 at a time"
vorn_pinv -omod n -i1fst 1 -i1lst 6 -onam single.qmr -p in.qmr >/dev/null
vorn-slurm --local 2 -n 3 -- vorn_pinv -omod n -i1fst 1 -i1lst 6 -onam out.qmr in.qmr
echo "exit $?"
sed "s|$PWD/||g" parallel.calls
$compare single.qmr out.qmr
ls out.qmr.parts
grep -h '^Writing' out.qmr.parts/task_*.log

echo "== a slice over missing images"
vorn-slurm --local 2 -n 3 -- vorn_pinv -omod n -i1fst 1 -i1lst 9 -onam late.qmr in.qmr
echo "exit $?"
ls late.qmr late.qmr.parts 2>&1 | sed 's/^ls: //'
cat late.qmr.parts/FAILED
grep -c CouldNotFindHeader late.qmr.parts/task_3.log
echo "-- the images arrive, the failed slice and the merge run again"
make_input 9
vorn-slurm --local 2 --dry-run --rerun late.qmr.parts
vorn-slurm --local 2 --rerun late.qmr.parts
echo "exit $?"
vorn_pinv -omod n -i1fst 1 -i1lst 9 -onam single9.qmr -p in.qmr >/dev/null
$compare single9.qmr late.qmr
ls late.qmr.parts

echo "== every argument as given"
cat >bin/args <<'END'
#!/bin/sh
# Prints its arguments one per line and writes the images of its slice into its part file.
for a in "$@"; do printf '[%s]\n' "$a"; done
while [ $# -gt 0 ]; do
  case $1 in
    -i1fst) first=$2; shift ;;
    -i1lst) last=$2; shift ;;
    -onam) part=$2; shift ;;
  esac
  shift
done
qmrmake -n $((last - first + 1)) -f "$first" -d 2 2 "$part"
END
chmod +x bin/args
vorn-slurm --local 1 -n 2 -- bin/args -i1fst 3 -i1lst 4 -onam 'odd name.qmr'
echo "exit $? (the part directory needs a plain name)"
vorn-slurm --local 1 -n 2 -d parts -- bin/args -i1fst 3 -i1lst 4 -onam 'odd name.qmr' \
  -otit 'a "b" $(touch bad1) `touch bad2`; x' '' 'in put.qmr' '*'
echo "exit $?"
cat parts/task_1.log
ls bad1 bad2 2>&1 | sed 's/^ls: //'
qmrinfo -n -t 'odd name.qmr' | cut -f 2,3
