# Output-block options that fail while the dialogue derives the proposed output header: the
# report names the option's text (the output file is not known yet), and nothing is written.
qmrmake -n 2 -d 4 4 -v '_n' -k Center_1=2 -k Center_2=2 in.qmr

for option in '-oori 17' '-oori -1' '-odum 1/0' '-odim 4 x'; do
  echo "== $option"
  vorn_pinv $option in.qmr = out.qmr 1 1 >/dev/null
  echo "exit $?"
  ls
done
