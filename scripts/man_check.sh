#!/bin/sh
# Checks the manual pages against the commands they describe:
#   - each page renders with groff (man macros, every warning on) and with
#     man -l without a warning;
#   - every option and command that the program's --help lists appears in
#     its page, read from the program at the time of the check, so that a
#     page cannot fall behind its program.
#
#   scripts/man_check.sh MAN_DIR PROGRAM...
# MAN_DIR holds PROGRAM.1 for each PROGRAM (a path to the executable).
set -eu
mandir=$1
shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
for prog in "$@"; do
  name=$(basename "$prog")
  page=$mandir/$name.1
  [ -f "$page" ] || { echo "man check: no page $page" >&2; failed=1; continue; }

  groff -man -Tutf8 -ww -z "$page" 2>"$tmp/groff.err" || true
  if [ -s "$tmp/groff.err" ]; then
    echo "man check: groff warns about $page:" >&2
    cat "$tmp/groff.err" >&2
    failed=1
  fi
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >"$tmp/man.out" 2>"$tmp/man.err" || true
  if [ -s "$tmp/man.err" ] || [ ! -s "$tmp/man.out" ]; then
    echo "man check: man -l $page warns or shows nothing:" >&2
    cat "$tmp/man.err" >&2
    failed=1
  fi

  # The page as plain text on lines long enough that nothing is hyphenated
  # or broken.
  groff -man -Tascii -rLL=2000n -rHY=0 -P-cbou "$page" 2>/dev/null >"$tmp/page.txt"
  "$prog" --help >"$tmp/help.txt" || true
  [ -s "$tmp/help.txt" ] || { echo "man check: $prog --help printed nothing" >&2; failed=1; continue; }
  # sarnctl's --help-all adds the options of its commands.
  "$prog" --help-all >"$tmp/help-all.txt" 2>/dev/null || cp "$tmp/help.txt" "$tmp/help-all.txt"
  # Options: every -x and --name in the help texts.  Commands: the names
  # --help lists under "Subcommands:".
  {
    cat "$tmp/help.txt" "$tmp/help-all.txt" |
      grep -oE -- '(^|[[:space:],[(])--?[A-Za-z][A-Za-z0-9-]*' | sed 's/^[[:space:],[(]*//'
    sed -n '/^Subcommands:/,/^$/p' "$tmp/help.txt" | sed -n 's/^  \([a-z][a-z-]*\) .*/\1/p'
  } | sort -u >"$tmp/names.txt"
  [ -s "$tmp/names.txt" ] || { echo "man check: found no option in $prog --help" >&2; failed=1; continue; }
  while read -r opt; do
    if ! grep -qE -- "(^|[^A-Za-z0-9-])$opt([^A-Za-z0-9-]|\$)" "$tmp/page.txt"; then
      echo "man check: $page does not describe $opt (from $name --help)" >&2
      failed=1
    fi
  done <"$tmp/names.txt"
  echo "man check: $page: $(wc -l <"$tmp/names.txt") options and commands of $name --help described"
done
exit $failed
