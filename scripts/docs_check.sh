#!/bin/sh
# Builds the API reference from the configured Doxyfile into a temporary
# folder and checks it: no warning, the pages of the headers and classes
# carry the headers' comments; then the same settings on a copy of a header
# with a faulty comment must fail, naming the file.
#
#   scripts/docs_check.sh BUILD_DIR/docs/Doxyfile
set -eu
doxyfile=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
src=$(sed -n 's/^INPUT *= *\([^ ]*\)\/include\/sarn .*/\1/p' "$doxyfile")
[ -d "$src/include/sarn" ] || { echo "docs check: no INPUT in $doxyfile" >&2; exit 1; }

{ cat "$doxyfile"; echo "OUTPUT_DIRECTORY = $tmp/good"; } | doxygen - >"$tmp/good.log" 2>&1 || {
  echo "docs check: doxygen failed on the public headers:" >&2
  cat "$tmp/good.log" >&2
  exit 1
}
if grep -q 'warning\|error' "$tmp/good.log"; then
  echo "docs check: doxygen warned:" >&2
  cat "$tmp/good.log" >&2
  exit 1
fi
html=$tmp/good/html
for page in index.html task_8h.html classSarnTask.html classSarnTaskMgr.html classSarnAppMgr.html; do
  [ -s "$html/$page" ] || { echo "docs check: no $page in the reference" >&2; exit 1; }
done
# A file comment, a class comment and a member's trailing comment arrive.
grep -q 'the base class of every task' "$html/task_8h.html" ||
  { echo "docs check: the comment of sarn/task.h is not in its page" >&2; exit 1; }
grep -q 'a worker holds the task' "$html/task_8h.html" ||
  { echo "docs check: the trailing comment of TASK_STATE_BUSY is not in the reference" >&2; exit 1; }

mkdir -p "$tmp/bad/include/sarn"
cp "$src"/include/sarn/*.h "$tmp/bad/include/sarn/"
cat >>"$tmp/bad/include/sarn/types.h" <<'HDR'

// Adds one, see \nosuchcommand.
int SarnDocsCheckAddOne(int x);
HDR
{
  cat "$doxyfile"
  echo "INPUT = $tmp/bad/include/sarn $src/docs/api.md"
  echo "OUTPUT_DIRECTORY = $tmp/bad/out"
} | doxygen - >"$tmp/bad.log" 2>&1 && {
  echo "docs check: doxygen accepted a faulty comment" >&2
  exit 1
}
grep -q 'types.h:[0-9]*: .*nosuchcommand' "$tmp/bad.log" || {
  echo "docs check: the failure does not name the faulty comment:" >&2
  cat "$tmp/bad.log" >&2
  exit 1
}
echo "docs check passed"
