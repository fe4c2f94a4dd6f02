#!/bin/sh
# Installs the build into a scratch prefix, then builds every C example
# against it twice: with pkg-config and with find_package(quilan).
set -eu
build=$1; src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(ls -d "$work"/prefix/lib*/ | head -n 1)
# The manual pages land in their sections, where man finds them by name.
mandir="$work/prefix/share/man"
for page in 1:quilan-invoke 1:quilan-admin 1:quilan-serve 3:quilan; do
  section=${page%%:*}; name=${page#*:}
  if [ ! -f "$mandir/man$section/$name.$section" ]; then
    echo "manual page not installed: man$section/$name.$section"; exit 1
  fi
  if command -v man >/dev/null 2>&1; then
    found=$(man -M "$mandir" -w "$section" "$name")
    [ "$found" = "$mandir/man$section/$name.$section" ] || {
      echo "man finds $name($section) at '$found'"; exit 1; }
  fi
done
echo "manual pages installed"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
flags=$(pkg-config --cflags --libs quilan)
for ex in "$src"/examples/*.c; do
  name=$(basename "$ex" .c)
  cc -std=c99 -Wall -Wextra -Werror "$ex" -o "$work/$name" $flags -Wl,-rpath,"$libdir"
  echo "pkg-config: built $name"
done
cmake -S "$src/tests/install" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" \
      -DEXAMPLES_DIR="$src/examples" >/dev/null
cmake --build "$work/consumer" >/dev/null
echo "find_package: built $(ls "$work/consumer" | grep -c -v -e CMake -e Makefile -e cmake_install) targets"
# The pkg-config build of the demo runs against the installed library.
"$work/demo" >/dev/null
echo "installed demo ran"
