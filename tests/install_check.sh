#!/bin/sh
# Installs the build into a scratch prefix, where the tools, their manual
# pages and shell completions must land where they are looked for, then
# builds every C example against it: with pkg-config (shared, and static
# with --static), and with find_package(quilan) (quilan::quilan and
# quilan::quilan_static). The demo of each kind runs; the static ones must
# not need libquilan.so.
set -eu
build=$1; src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
for tool in quilan-invoke quilan-admin quilan-serve; do
  [ -x "$work/prefix/bin/$tool" ] || { echo "not installed: bin/$tool"; exit 1; }
done
echo "installed the three tools"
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
# The shell completions land where bash-completion and zsh look for them,
# and the bash file registers the tool it is named after.
for tool in quilan-invoke quilan-admin; do
  bash_file="$work/prefix/share/bash-completion/completions/$tool"
  zsh_file="$work/prefix/share/zsh/site-functions/_$tool"
  [ -f "$bash_file" ] || { echo "bash completion not installed: $tool"; exit 1; }
  [ -f "$zsh_file" ] || { echo "zsh completion not installed: _$tool"; exit 1; }
  bash -c '. "$0" && complete -p "$1"' "$bash_file" "$tool" >/dev/null ||
    { echo "$bash_file does not register $tool"; exit 1; }
done
echo "shell completions installed"
export PKG_CONFIG_PATH="$libdir/pkgconfig"

static_only() { # the program does not load libquilan.so
  if readelf -d "$1" | grep -q 'NEEDED.*libquilan'; then
    echo "$1 needs libquilan.so"; exit 1
  fi
}

flags=$(pkg-config --cflags --libs quilan)
# The archive by its file name, so that the linker cannot take the shared
# library instead; everything else it needs comes from --static.
static_flags=$(pkg-config --static --cflags --libs quilan | sed 's/\(^\| \)-lquilan\( \|$\)/\1-l:libquilan.a\2/')
case $static_flags in *-l:libquilan.a*) ;; *) echo "no -lquilan in: $static_flags"; exit 1 ;; esac
for ex in "$src"/examples/*.c; do
  name=$(basename "$ex" .c)
  cc -std=c99 -Wall -Wextra -Werror "$ex" -o "$work/$name" $flags -Wl,-rpath,"$libdir"
  cc -std=c99 -Wall -Wextra -Werror "$ex" -o "$work/${name}_static" $static_flags
  static_only "$work/${name}_static"
  echo "pkg-config: built $name and ${name}_static"
done

cmake -S "$src/tests/install" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" \
      -DEXAMPLES_DIR="$src/examples" >/dev/null
cmake --build "$work/consumer" >/dev/null
echo "find_package: built $(ls "$work/consumer" | grep -c -v -e CMake -e Makefile -e cmake_install) targets"
static_only "$work/consumer/demo_static"

# The demos run: against the installed shared library, and static.
"$work/demo" >/dev/null
"$work/demo_static" >/dev/null
"$work/consumer/demo_static" >/dev/null
echo "installed demos ran (shared, pkg-config --static, quilan::quilan_static)"
