#!/bin/sh
# Runs one command-line case as a user would and compares what it printed and its exit
# status with the expected files next to it.
#   run_case.sh CASE_DIR CASE BUILD_DIR
# The case script <CASE>.sh runs in a fresh temporary directory with the built programs on
# PATH; <CASE>.stdout, <CASE>.stderr and <CASE>.exit hold what it must produce.
# With UPDATE_EXPECTED=1 the expected files are rewritten from the actual run instead.
set -u
dir=$1
case=$2
build=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-cli-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
PATH="$build/src:$build/tools:$PATH"
export PATH
(cd "$work" && sh "$dir/$case.sh" >"$work/.stdout" 2>"$work/.stderr" </dev/null)
echo $? >"$work/.exit"

if [ "${UPDATE_EXPECTED:-0}" = 1 ]; then
  for kind in stdout stderr exit; do cp "$work/.$kind" "$dir/$case.$kind"; done
  echo "updated $case"
  exit 0
fi
status=0
for kind in stdout stderr exit; do
  if ! cmp -s "$dir/$case.$kind" "$work/.$kind"; then
    echo "--- $case: $kind differs (expected, actual):"
    diff "$dir/$case.$kind" "$work/.$kind" | head -40
    status=1
  fi
done
exit $status
