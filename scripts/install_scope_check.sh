#!/bin/sh
# Checks what make install would do (make -n, nothing is run): configure its
# own build folder without tests and benchmarks, build the reference, and
# install no package of the test tool chain.
#
#   scripts/install_scope_check.sh SOURCE_DIR
set -eu
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "install scope check: $*" >&2; exit 1; }
make -s -C "$src" -n install PREFIX="$tmp/prefix" BUILD="$tmp/build" >"$tmp/plan.txt"
make -s -C "$src" -pn install PREFIX="$tmp/prefix" BUILD="$tmp/build" 2>/dev/null >"$tmp/db.txt" || true
test_packages=$(sed -n 's/^TEST_PACKAGES := //p' "$tmp/db.txt")
build_packages=$(sed -n 's/^BUILD_PACKAGES := //p' "$tmp/db.txt")
[ -n "$test_packages" ] && [ -n "$build_packages" ] || fail "no package lists in the Makefile"
for p in $test_packages; do
  grep -qw -- "$p" "$tmp/plan.txt" && fail "make install would install the test package $p"
done
for p in $build_packages; do
  grep -qw -- "$p" "$tmp/plan.txt" || fail "make install does not install the build package $p"
done
for want in "-B $tmp/build-install" "-DSARN_BUILD_TESTS=OFF" "-DSARN_BUILD_BENCH=OFF" \
            "--target docs" "cmake --install $tmp/build-install --prefix $tmp/prefix"; do
  grep -qF -- "$want" "$tmp/plan.txt" || fail "make install does not run '$want'"
done
grep -q "cmake -S . -B $tmp/build " "$tmp/plan.txt" && fail "make install configures the test build"
echo "install scope check passed"
