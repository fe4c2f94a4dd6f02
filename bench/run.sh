#!/bin/sh
# Builds the library, quilan-serve and the benchmark with -O2 into
# build-bench/ and runs the benchmark. Arguments pass to quilan-bench
# (section names: parse write tree memory dispatch rpc server server-attack
# fanout multi python), e.g. `sh bench/run.sh server`; QN_BENCH_PARTS=bodies,tag,
# reply-tag,unread,stop runs some parts of server-attack only.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
sh "$root/scripts/install-bench-deps"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQN_BUILD_TESTS=OFF -DQN_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs" --target quilan_internal quilan_static >/dev/null
# quilan-serve is the round-trip peer; the rest runs without it.
cmake --build "$build" -j "$jobs" --target quilan-serve >/dev/null 2>&1 ||
  echo "quilan-serve did not build; the round-trip section will be skipped" >&2
# The clients of the server-attack section.
cmake --build "$build" -j "$jobs" --target quilan-invoke quilan-admin >/dev/null 2>&1 ||
  echo "quilan-invoke or quilan-admin did not build; their part will be skipped" >&2
cmake -S "$root/bench" -B "$build/bench" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQN_BUILD="$build" -DQN_WERROR=ON >/dev/null
cmake --build "$build/bench" -j "$jobs" >/dev/null
# The server section holds thousands of connections open, each a
# descriptor here and in the server.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
[ $# -eq 0 ] && set -- parse write tree memory dispatch rpc server server-attack fanout multi python
# The Python section runs the package installed from this build's static
# library into a virtual environment of Debian's interpreter.
python_opt=""
for section in "$@"; do
  [ "$section" = python ] || continue
  python=${PYTHON:-/usr/bin/python3}
  venv="$build/python-venv"
  if "$python" -m venv --clear --system-site-packages "$venv" >/dev/null &&
     QN_BUILD_DIR="$build" QN_PY_BUILD_BASE="$build/python-build" \
       "$venv/bin/python" -m pip install --quiet --no-build-isolation --no-index \
       --disable-pip-version-check "$root/python"; then
    python_opt="--python $venv/bin/python"
  else
    echo "the Python package did not install; the python section will be skipped" >&2
  fi
done
# Its temporary files (nginx configuration and logs, the wrk script) go
# below a folder of this run, removed however the run ends; quilan-bench
# stops the programs it started itself.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/quilan-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM
TMPDIR=$tmp
export TMPDIR
# Freed memory stays in the process: page faults are costly on VMs.
GLIBC_TUNABLES=${GLIBC_TUNABLES:-glibc.malloc.trim_threshold=1073741824:glibc.malloc.mmap_threshold=1073741824}
export GLIBC_TUNABLES
echo "machine: $(nproc) CPUs, $(uname -srm), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "GLIBC_TUNABLES=$GLIBC_TUNABLES"
# Each section runs in a process of its own, so that one section's heap
# does not shape the next one's figures.
for section in "$@"; do
  # shellcheck disable=SC2086 # python_opt is an option and its value
  "$build/bench/quilan-bench" --serve "$build/tools/serve/quilan-serve" $python_opt "$section" |
    if [ "$section" = "$1" ]; then cat; else tail -n +2; fi
done
