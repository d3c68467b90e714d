# Output-block options that fail while the dialogue derives the proposed output header: the
# report names the option's text (the output file is not known yet), and nothing is written.
qmrmake -n 2 -d 4 4 -v '_n' -k Center_1=2 -k Center_2=2 in.qmr

for option in '-oori 17' '-oori -1' '-odum 1/0' '-odim 4 x'; do
  echo "== $option"
  vorn_pinv $option in.qmr = out.qmr 1 1 >/dev/null
  echo "exit $?"
  ls
done


# The cast (long int) in option values keeps its blank when the white space is removed.
for option in "-i1fst '(long int)2.5'" "-i1lst '(long  int)1.5'"; do
  echo "== $option"
  eval vorn_pinv "$option" in.qmr = cast.qmr >run.log
  echo "exit $?"
  grep -E 'Writing|first image|last image' run.log
  rm -f cast.qmr
done
echo "== -odim '(long int)5.9' 4"
vorn_pinv -odim '(long int)5.9' 4 in.qmr = cast.qmr 1 >run.log
echo "exit $?"
qmrinfo -H 1 cast.qmr | grep Dim_ | sed 's|^cast.qmr *||'
