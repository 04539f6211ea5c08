#!/usr/bin/env bash
# The full check: set up, build with sanitizers and warnings as errors, run
# every test. Exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SPKDRV_TEST_BUILD:-$root/build-test}

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DSPKDRV_SANITIZE=ON -DSPKDRV_WERROR=ON
cmake --build "$build" -j "$(nproc)"
# The unit tests keep their temporary files in the build folder, so that two
# checkouts tested at once never share one.
export TEST_TMPDIR="$build/test-tmp"
rm -rf "$TEST_TMPDIR" && mkdir -p "$TEST_TMPDIR"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
