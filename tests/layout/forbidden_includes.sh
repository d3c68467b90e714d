#!/bin/sh
# Configures a copy of the source tree into which forbidden includes were put, and checks that
# the configuration fails and names each of them: a library reaching up to one it does not
# link, the framework's command layer reaching into its image layer, and a program taking an
# internal header of a library.
#   forbidden_includes.sh SOURCE_DIR
set -eu
src=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-layout-XXXXXX")
trap 'rm -rf "$work"' EXIT
for part in CMakeLists.txt cmake qmrpack vornpack src tools man; do
  cp -R "$src/$part" "$work/$part"
done
echo '#include "qmrpack/qmrfile/qmrio.h"' >>"$work/qmrpack/expr/gamma.cpp"
echo '#include "vornpack/image/VornImage.h"' >>"$work/vornpack/command/VornOption_codes.cpp"
echo '#include "qmrpack/qmrfile/qmrio_internal.h"' >>"$work/src/vorn_pinv.cpp"

if cmake -S "$work" -B "$work/build" -DBUILD_TESTING=OFF -DVORN_PYTHON=OFF \
    >"$work/out" 2>"$work/err"; then
  echo "the configuration accepted forbidden includes" >&2
  exit 1
fi
status=0
for line in \
  "qmrpack/expr/gamma.cpp (qmr_expr) includes qmrpack/qmrfile/qmrio.h of qmr_file, which qmr_expr does not link" \
  "vornpack/command/VornOption_codes.cpp (vorn_command) includes vornpack/image/VornImage.h of vorn_image, which vorn_command does not link" \
  "src/vorn_pinv.cpp (vorn_pinv) includes qmrpack/qmrfile/qmrio_internal.h, an internal header of qmr_file"; do
  if ! grep -qF "  $line" "$work/err"; then
    echo "not reported: $line" >&2
    status=1
  fi
done
if [ "$(grep -c ' includes ' "$work/err")" -ne 3 ]; then
  echo "reported more than the three includes:" >&2
  status=1
fi
[ $status -eq 0 ] || cat "$work/err" >&2
exit $status
