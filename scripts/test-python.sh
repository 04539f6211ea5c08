#!/usr/bin/env bash
# The Python module as a user gets it: the library built and installed into
# a fresh prefix, `pip install` of python/ into a fresh virtual environment
# (no network: nothing is fetched), and its tests run with pytest against
# that installed library and the installed spkdrv program.
#   scripts/test-python.sh [WORKDIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$root/build-python}
# The same build as scripts/test-web.sh's, so that CI builds it once.
build=${SPKDRV_BUILD:-$root/build}
# Debian's Python, whose packages (numpy, pytest) the set-up installs.
python=${SPKDRV_PYTHON:-/usr/bin/python3}

"$root/scripts/setup.sh" python
mkdir -p "$work"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSPKDRV_TESTS=OFF >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; exit 1; }
cmake --build "$build" -j "$(nproc)" >"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; exit 1; }
rm -rf "$work/prefix" "$work/venv"
cmake --install "$build" --prefix "$work/prefix" >/dev/null

"$python" -m venv --system-site-packages "$work/venv"
PIP_NO_INDEX=1 "$work/venv/bin/pip" install --no-deps --quiet "$root"
# Run from outside the tree, so that the installed module is the one imported.
cd "$work"
status=0
LD_LIBRARY_PATH=$work/prefix/lib SPKDRV_PROGRAM=$work/prefix/bin/spkdrv SPKDRV_SOURCE_DIR=$root \
  "$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$root/python/tests" || status=$?
# pytest's 5: it collected no test, which here is a fault of the tree.
[ "$status" != 5 ] || echo "FAIL: pytest found no test in python/tests"
exit "$status"
