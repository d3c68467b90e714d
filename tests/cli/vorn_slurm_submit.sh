# vorn-slurm with a stand-in for sbatch that records its arguments: the job array and the merge
# job that depends on it; --dry-run; slices of uneven, short and backward ranges; an input
# sequence that steps along; the refusals of command lines that cannot be split.
mkdir bin
cat >bin/sbatch <<'END'
#!/bin/sh
# Records one line per call and answers with the next job id.
n=$(($(cat ids 2>/dev/null || echo 100) + 1))
echo "$n" >ids
printf 'sbatch' >>sbatch.calls
for a in "$@"; do printf ' [%s]' "$a" >>sbatch.calls; done
echo >>sbatch.calls
echo "$n;cluster"
END
chmod +x bin/sbatch
PATH=$PWD/bin:$PATH
qmrmake -n 4 -d 8 4 -v _n -k Center_1=4 -k Center_2=2 in.qmr
# Paths of this run and of the build as words that do not change.
tidy() { sed "s|$PWD|WORK|g; s|$(dirname "$(command -v vorn_pinv)")|BIN|g; s|$(dirname "$(command -v qmrcat)")|TOOLS|g"; }

echo "== submitted"
vorn-slurm -n 2 -c 3 -J pinv -S --partition=short -S '--comment=a b' -- vorn_pinv -omod n \
  -i1fst 1 -i1lst 4 -onam out.qmr in.qmr
echo "exit $?"
cat sbatch.calls
ls out.qmr.parts
bash -n out.qmr.parts/array.sh && bash -n out.qmr.parts/merge.sh && echo "scripts parse"
echo "-- the same run again is refused while its parts are there"
touch out.qmr.parts/part_0001.qmr
vorn-slurm -n 2 -- vorn_pinv -omod n -i1fst 1 -i1lst 4 -onam out.qmr in.qmr
echo "exit $?"
echo "-- a rerun submits the slices without a part file"
vorn-slurm --rerun out.qmr.parts
tail -n 2 sbatch.calls

echo "== dry run"
vorn-slurm -n 3 --dry-run -- vorn_pinv -omod n -I1FST 10 -i1lst 1 -i1inc -2 -i2fst 7 -i2inc 3 \
  -i3fst 2 -otit 'x y' -onam back.qmr in.qmr | tidy
ls back.qmr.parts 2>&1 | sed 's/^ls: //'
echo "-- more tasks than images"
vorn-slurm -n 5 --dry-run -- vorn_pinv -i1fst 1 -i1lst 2 -onam two.qmr in.qmr | grep -E '^ +[0-9]\)'
echo "-- --local"
vorn-slurm --local 2 --dry-run -- vorn_pinv -i1fst 1 -i1lst 3 -onam l.qmr in.qmr | sed -n '/^== submit/,$p'

echo "== refused"
for args in \
  "-- vorn_pinv -onam x.qmr in.qmr" \
  "-- vorn_pinv -i1fst 1 -i1lst 4 in.qmr" \
  "-- vorn_pinv -i1fst 1 -i1lst 2*2 -onam x.qmr in.qmr" \
  "-- vorn_pinv -i1fst 1 -i1lst 4 -i1inc 0 -onam x.qmr in.qmr" \
  "-- vorn_pinv -i1fst 1 -i1lst 4 -oinc 0 -onam x.qmr in.qmr" \
  "-- vorn_pinv -i1fst 1 -i1lst 4 -add 2 -onam x.qmr in.qmr" \
  "-- vorn_pinv -i1fst 1 -i1lst 4 -i2inc 1 -onam x.qmr in.qmr" \
  "-- vorn_pinv -i1fst 1 -i1lst 4 -i2lst 3 -onam x.qmr in.qmr" \
  "-- vorn_pinv -i1fst 1 -i1lst 4 -onam o_[INUM].qmr in.qmr" \
  "-- vorn_pinv -i1fst 1 -i1lst 4 -onam in.qmr in.qmr" \
  "-- vorn_pinv -i1fst 1 -i1lst 4 -omod o -onam x.qmr in.qmr" \
  "-d \$HOME -- vorn_pinv -i1fst 1 -i1lst 4 -onam x.qmr in.qmr" \
  "-- vorn_pinv -i1fst 1 -i1lst" \
  "-- no_such_program -i1fst 1 -i1lst 4 -onam x.qmr" \
  "-c 2 --local 2 -- vorn_pinv -i1fst 1 -i1lst 4 -onam x.qmr in.qmr" \
  "-n 0 -- vorn_pinv -i1fst 1 -i1lst 4 -onam x.qmr in.qmr" \
  "-x" \
  ""; do
  # shellcheck disable=SC2086
  vorn-slurm -n 2 $args 2>&1
  echo "exit $?"
done
vorn-slurm -h | head -1
