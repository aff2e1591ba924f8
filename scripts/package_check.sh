#!/bin/sh
# Checks the Debian packages make package built:
#   - the four packages are there, with the dependencies dpkg-shlibdeps
#     found and the ones between them;
#   - lintian reports no error (its warnings are printed);
#   - with BUILD_DIR, every file cmake --install puts under /usr is in one
#     of the packages (an install rule without a package's component is
#     caught here);
#   - unpacked into a scratch root (dpkg-deb -x), the consumer project, the
#     pkg-config consumer and the examples build and run against them
#     (scripts/consumer_check.sh --root), the manual pages are there, and
#     the packaged sarn-mdpd and sarnctl work together on loopback.
#
#   scripts/package_check.sh PACKAGE_DIR [BUILD_DIR]
set -eu
dir=$1
build=${2:-}
tmp=$(mktemp -d)
mdpd_pid=""
cleanup() {
  [ -z "$mdpd_pid" ] || { kill "$mdpd_pid" 2>/dev/null; wait "$mdpd_pid" 2>/dev/null || true; }
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "package check: $*" >&2; exit 1; }

for name in libsarn0 libsarn-dev sarn-mdpd sarnctl; do
  set -- "$dir/${name}_"*.deb
  [ -f "$1" ] || fail "no package $name in $dir"
  eval "deb_$(echo "$name" | tr -- '-' '_')=\$1"
done
depends() { dpkg-deb -f "$1" Depends; }
# The packages and what each must depend on.
for want_dep in "$deb_libsarn0:libace-" "$deb_libsarn0:libssl" "$deb_libsarn0:libc6" \
            "$deb_libsarn_dev:libsarn0 (= " "$deb_libsarn_dev:libace-dev" \
            "$deb_sarn_mdpd:libc6" "$deb_sarn_mdpd:libssl" "$deb_sarnctl:libc6"; do
  deb=${want_dep%%:*}
  want=${want_dep#*:}
  depends "$deb" | grep -qF -- "$want" ||
    fail "$(basename "$deb") does not depend on '$want' (Depends: $(depends "$deb"))"
done
dpkg-deb -c "$deb_libsarn0" >"$tmp/libsarn0.txt"
grep -q 'libsarn\.so\.0' "$tmp/libsarn0.txt" || fail "libsarn0 holds no libsarn.so.0"
dpkg-deb -I "$deb_libsarn0" shlibs >/dev/null 2>&1 || fail "libsarn0 has no shlibs file"

# lintian: errors fail, warnings are shown.
if ! lintian --fail-on error --no-tag-display-limit "$dir"/*.deb >"$tmp/lintian.txt" 2>&1; then
  cat "$tmp/lintian.txt" >&2
  fail "lintian found errors"
fi
if grep -q '^W:' "$tmp/lintian.txt"; then
  echo "lintian warnings:"
  grep '^W:' "$tmp/lintian.txt"
fi

root=$tmp/root
for deb in "$dir"/*.deb; do dpkg-deb -x "$deb" "$root"; done
if [ -n "$build" ]; then
  cmake --install "$build" --prefix "$tmp/full/usr" >/dev/null
  (cd "$tmp/full" && find . ! -type d | sort) >"$tmp/installed.txt"
  (cd "$root" && find . ! -type d | sort) >"$tmp/packaged.txt"
  missing=$(comm -23 "$tmp/installed.txt" "$tmp/packaged.txt")
  [ -z "$missing" ] || fail "installed, but in no package (give the install rule a COMPONENT):
$missing"
fi
for page in sarn-mdpd sarnctl; do
  [ -s "$root/usr/share/man/man1/$page.1.gz" ] || fail "no manual page $page(1)"
done
[ -s "$root/usr/share/doc/sarn/html/index.html" ] || fail "no API reference in libsarn-dev"
./scripts/consumer_check.sh --root "$root"

# The packaged sarn-mdpd on a port the kernel picks, and the packaged
# sarnctl asking it for its connection list.
"$root/usr/bin/sarn-mdpd" --listen 127.0.0.1:0 >"$tmp/mdpd.out" 2>"$tmp/mdpd.err" &
mdpd_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$tmp/mdpd.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || fail "the packaged sarn-mdpd did not listen: $(cat "$tmp/mdpd.err")"
SARN=$tmp/sarn timeout 30 "$root/usr/bin/sarnctl" --mdp "127.0.0.1:$port" procs >"$tmp/ctl.out" ||
  fail "the packaged sarnctl failed against the packaged sarn-mdpd"
grep -q "^MDP 127.0.0.1:$port\$" "$tmp/ctl.out" || fail "unexpected sarnctl output: $(cat "$tmp/ctl.out")"
echo "package check passed"
