#!/usr/bin/env bash
# Builds the web player into build-web/ (or $SPKDRV_WEB_BUILD): the player
# library compiled with Debian's emscripten from the same sources as the
# native one (spkdrv.wasm), the ES module that loads it (spkdrv.mjs) and the
# page around them, and nothing else. Serve the folder with any static file
# server, e.g.
#   python3 -m http.server -d build-web
# The npm package of the engine goes to build-npm/ (or $SPKDRV_WEB_PACKAGE;
# `npm pack` there makes its tarball), the CMake tree to build-wasm/ (or
# $SPKDRV_WEB_CMAKE).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${SPKDRV_WEB_BUILD:-$root/build-web}
npm_package=${SPKDRV_WEB_PACKAGE:-$root/build-npm}
tree=${SPKDRV_WEB_CMAKE:-$root/build-wasm}

if ! command -v emcmake > /dev/null || ! command -v node > /dev/null; then
  bash "$root/scripts/setup.sh" web
fi
# Debian's emscripten runs its JavaScript tools with whichever node is on the
# path; their modules (acorn) are Debian packages in /usr/share/nodejs.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}

# The CMake tree of an older build lived in the site folder.
rm -rf "$out/cmake"
emcmake cmake -S "$root" -B "$tree" -DCMAKE_BUILD_TYPE=Release -DSPKDRV_WERROR=ON -DSPKDRV_WEB_SITE="$out" \
  -DSPKDRV_WEB_PACKAGE="$npm_package" > /dev/null
cmake --build "$tree" -j "${SPKDRV_JOBS:-$(nproc)}"
echo "build-web: $(du -b "$out/spkdrv.wasm" | cut -f1) bytes of WebAssembly in $out/spkdrv.wasm; serve $out; the npm package is in $npm_package"
