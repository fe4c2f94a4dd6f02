#!/bin/sh
# Installs the package into a fresh virtual environment with pip, from the
# static library of a CMake build and Debian's packages alone (no index),
# and runs its pytest suite there, outside the source tree so that the
# installed package is the one tested.
#   sh python/run-tests.sh PYTHON BUILD_DIR [pytest arguments]
# QN_SERVE and QN_INVOKE name quilan-serve and quilan-invoke of the build.
set -e
python=$1
build=$(cd "$2" && pwd)
shift 2
src=$(cd "$(dirname "$0")" && pwd)
venv="$build/python-venv"
rm -rf "$venv"
"$python" -m venv --system-site-packages "$venv"
QN_BUILD_DIR="$build" QN_PY_BUILD_BASE="$build/python-build" \
  "$venv/bin/python" -m pip install --quiet --no-build-isolation --no-index \
  --disable-pip-version-check "$src"
mkdir -p "$build/python-tests"
cd "$build/python-tests"
exec "$venv/bin/python" -m pytest -q -p no:cacheprovider "$src/tests" "$@"
