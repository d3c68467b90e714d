# -h prints the version and the usage and stops with status 40; the prompts name every
# positional argument and take their defaults from the file.
vorn_sample -n 3 --size 128 128 --pattern isotropic --center 61.2 63.4 s.qmr
vorn_center -h
echo "exit $?"
printf 's.qmr\n/dev/null\n2\n\n\n' | vorn_center +p -rout 50 | grep -v '^Reading'
echo "exit $?"
