# Installation below a staging root: every program goes to bin and every manual page to
# share/man/man1, and nothing else is installed but the Python module (which its own tests
# check); each installed program runs (-h stops vorn_pinv
# with status 40, the tools with 0), each installed page is the one of the source tree and renders
# without a single warning.
build=$(dirname "$(dirname "$(command -v vorn_pinv)")")
pages=$(dirname "$0")/../../man

# cmake prints absolute paths: its output is shown only when it fails.
DESTDIR=$PWD/stage cmake --install "$build" --prefix /usr/local >install.log 2>&1
status=$?
echo "install exit $status"
[ "$status" -eq 0 ] || cat install.log >&2

echo "== installed files"
# The Python module, built where the interpreter's packages are, is checked by its own tests.
(cd stage && find . ! -type d | sed 's|^\./||' | grep -v '/python3[^/]*/' | LC_ALL=C sort)

echo "== programs"
for program in stage/usr/local/bin/*; do
  "$program" -h >/dev/null 2>&1
  status=$?
  echo "${program##*/} -h: exit $status"
done

echo "== manual pages"
# Fixed width and locale, no extra options from the caller: the warnings must not depend on
# the terminal or the machine.
unset MANROFFOPT MANOPT
for page in stage/usr/local/share/man/man1/*.1; do
  name=${page##*/}
  cmp -s "$page" "$pages/$name" || echo "$name: differs from man/$name"
  if command -v man >/dev/null 2>&1; then
    warnings=$(LC_ALL=C MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  else
    warnings=$(LC_ALL=C groff -man -ww -z "$page" 2>&1)
  fi
  if [ -z "$warnings" ]; then
    echo "$name: no warnings"
  else
    echo "$name:"
    printf '%s\n' "$warnings"
  fi
done
