#!/usr/bin/env bash
# The main job on the bundled example: sets up the machine, builds spkdrv
# and renders the bundled tune through the driver to tune.wav.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SPKDRV_BUILD:-$root/build}

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSPKDRV_TESTS=OFF > /dev/null
cmake --build "$build" -j "$(nproc)" --target spkdrv driver_image spkdrv_man > /dev/null
"$build/cli/spkdrv" render "$root/examples/tune.xmi" -o "${1:-tune.wav}" --force
