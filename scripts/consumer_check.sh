#!/bin/sh
# Installs the build into a temporary prefix and uses it the way a project
# outside the tree does, with the library's private dependencies (spdlog,
# tinyxml2 and fmt) hidden from pkg-config and CMake:
#   - tests/consumer with find_package(Sarn), and main.cpp with pkg-config;
#   - the installed examples (share/doc/sarn/examples) as a project of their own;
#   - the umbrella header opens no header of a private dependency, and
#     compiles without a warning under g++ and clang++ (-Wall -Wextra -Werror).
#
#   scripts/consumer_check.sh [BUILD_DIR]
#   scripts/consumer_check.sh --root ROOT   (an installed tree under ROOT/usr,
#                                             e.g. unpacked Debian packages)
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [ "${1:-}" = "--root" ]; then
  prefix=$2/usr
else
  build=${1:-build}
  prefix=$tmp/prefix
  cmake --install "$build" --prefix "$prefix" >/dev/null
fi
# lib, or lib/<multiarch> for a /usr prefix.
pc=$(find "$prefix" -path '*/pkgconfig/sarn.pc' | head -n 1)
[ -n "$pc" ] || { echo "consumer check: no sarn.pc under $prefix" >&2; exit 1; }
libdir=$(dirname "$(dirname "$pc")")

# pkg-config sees every system module but the hidden ones; CMake does not
# look for them either.
hidden="spdlog tinyxml2 fmt"
mkdir "$tmp/pc"
for dir in $(pkg-config --variable pc_path pkg-config | tr ':' ' '); do
  [ -d "$dir" ] || continue
  for pc in "$dir"/*.pc; do
    [ -e "$pc" ] || continue
    name=$(basename "$pc" .pc)
    case " $hidden " in *" $name "*) continue ;; esac
    [ -e "$tmp/pc/$name.pc" ] || ln -s "$pc" "$tmp/pc/$name.pc"
  done
done
PKG_CONFIG_LIBDIR=$tmp/pc
export PKG_CONFIG_LIBDIR
no_find=""
for name in $hidden; do no_find="$no_find -DCMAKE_DISABLE_FIND_PACKAGE_$name=ON"; done
export LD_LIBRARY_PATH="$libdir"

# shellcheck disable=SC2086
cmake -S tests/consumer -B "$tmp/build" -DCMAKE_PREFIX_PATH="$prefix" --no-warn-unused-cli $no_find >/dev/null
cmake --build "$tmp/build" >/dev/null
"$tmp/build/sarn_consumer"
"$tmp/build/sarn_consumer_asn1"

PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
g++ -std=c++17 tests/consumer/main.cpp -o "$tmp/pc_consumer" $(pkg-config --cflags --libs sarn)
"$tmp/pc_consumer"

cp -r "$prefix/share/doc/sarn/examples" "$tmp/examples"
# shellcheck disable=SC2086
cmake -S "$tmp/examples" -B "$tmp/examples-build" -DCMAKE_PREFIX_PATH="$prefix" --no-warn-unused-cli $no_find >/dev/null
cmake --build "$tmp/examples-build" >/dev/null
for exe in "$tmp"/examples-build/bin/sarn-example-*; do
  [ -x "$exe" ] || { echo "consumer check: the examples built nothing" >&2; exit 1; }
done

echo '#include <sarn/sarn.h>' > "$tmp/umbrella.cpp"
cflags=$(pkg-config --cflags sarn)
# shellcheck disable=SC2086
opened=$(g++ -std=c++17 -H -fsyntax-only $cflags "$tmp/umbrella.cpp" 2>&1 |
  grep -E '^\.+ .*(spdlog|tinyxml2|fmt/|zlib\.h|openssl/|snacc|asn-incl)' || true)
if [ -n "$opened" ]; then
  echo "consumer check: the public headers open private dependencies:" >&2
  echo "$opened" >&2
  exit 1
fi
for cxx in g++ clang++; do
  # shellcheck disable=SC2086
  $cxx -std=c++17 -Wall -Wextra -Werror -fsyntax-only $cflags "$tmp/umbrella.cpp"
done
echo "consumer check passed"
