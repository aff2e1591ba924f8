#!/bin/sh
# Builds the API reference from the configured Doxyfile into a temporary
# folder and checks it: no warning, the pages of the headers and classes
# carry the headers' comments; then copies of the headers: one with comments
# already written for Doxygen (///, ///<, a group) must pass, one with a
# faulty comment must fail, naming the file.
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

# Comments already written for Doxygen pass through the filter unchanged.
mkdir -p "$tmp/mixed/include/sarn"
cp "$src"/include/sarn/*.h "$tmp/mixed/include/sarn/"
cat >>"$tmp/mixed/include/sarn/types.h" <<'HDR'

/// @name Values of the check
/// @{
/// Adds two to x.
int SarnDocsCheckAddTwo(int x);
const int SARN_DOCS_CHECK_K = 1;  ///< the constant of the check
/// @}
HDR
run_copy() {  # folder: builds the reference of the copy in folder
  {
    cat "$doxyfile"
    echo "INPUT = $1/include/sarn $src/docs/api.md"
    echo "OUTPUT_DIRECTORY = $1/out"
  } | doxygen - >"$1.log" 2>&1
}
run_copy "$tmp/mixed" && ! grep -q 'warning\|error' "$tmp/mixed.log" || {
  echo "docs check: comments written for Doxygen do not pass:" >&2
  cat "$tmp/mixed.log" >&2
  exit 1
}
for text in 'Adds two to x' 'the constant of the check'; do
  grep -q "$text" "$tmp/mixed/out/html/types_8h.html" ||
    { echo "docs check: '$text' is not in the reference" >&2; exit 1; }
done

# A fault in a comment fails the build and names the header.
mkdir -p "$tmp/bad/include/sarn"
cp "$src"/include/sarn/*.h "$tmp/bad/include/sarn/"
cat >>"$tmp/bad/include/sarn/types.h" <<'HDR'

// Adds one, see \nosuchcommand.
int SarnDocsCheckAddOne(int x);
HDR
if run_copy "$tmp/bad"; then
  echo "docs check: doxygen accepted a faulty comment" >&2
  exit 1
fi
grep -q 'types.h:[0-9]*: .*nosuchcommand' "$tmp/bad.log" || {
  echo "docs check: the failure does not name the faulty comment:" >&2
  cat "$tmp/bad.log" >&2
  exit 1
}
echo "docs check passed"
