#!/usr/bin/env bash
# The web player's tests: builds the page and the npm package
# (scripts/build-web.sh) and the native command line, installs the pinned
# playwright-core and typescript from the npm registry (package-lock.json),
# then runs, with Node's test runner, the engine module against `spkdrv
# render` in Node, the npm package packed, installed into an empty folder,
# used by name and type-checked with `tsc --strict`, and the page in
# Debian's chromium, headless, served on 127.0.0.1 by the test itself (with
# the mouse, and with the keyboard alone), its live keyboard and MIDI input
# (their notes' pitch in the samples it plays), and its Download WAV in Debian's
# firefox-esr, headless, driven by puppeteer-core.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SPKDRV_BUILD:-$root/build}
export SPKDRV_WEB_BUILD=${SPKDRV_WEB_BUILD:-$root/build-web}
export SPKDRV=$build/cli/spkdrv
export SPKDRV_CHROMIUM=${SPKDRV_CHROMIUM:-/usr/bin/chromium}
export SPKDRV_FIREFOX=${SPKDRV_FIREFOX:-/usr/bin/firefox-esr}

if ! bash "$root/scripts/setup.sh" web; then
  echo "test-web: the web packages could not all be installed; going on without the browser if need be"
  bash "$root/scripts/setup.sh" emscripten nodejs
fi
# npm comes with Debian's nodejs package only as a package of its own.
command -v npm > /dev/null || bash "$root/scripts/setup.sh" npm

bash "$root/scripts/build-web.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSPKDRV_TESTS=OFF > /dev/null
cmake --build "$build" -j "$(nproc)" --target spkdrv > /dev/null
(cd "$root" && npm ci --no-audit --no-fund --loglevel=error)

tests=("$root/tests/web/engine.test.mjs" "$root/tests/web/package.test.mjs")
if [ -x "$SPKDRV_CHROMIUM" ]; then
  tests+=("$root/tests/web/page.test.mjs" "$root/tests/web/keyboard.test.mjs" "$root/tests/web/live.test.mjs")
else
  echo "test-web: SKIPPED the browser tests: no chromium at $SPKDRV_CHROMIUM (scripts/setup.sh web could not install it)"
fi
if [ -x "$SPKDRV_FIREFOX" ]; then
  tests+=("$root/tests/web/firefox.test.mjs")
else
  echo "test-web: SKIPPED the Firefox test: no firefox-esr at $SPKDRV_FIREFOX (scripts/setup.sh web could not install it)"
fi
node --test "${tests[@]}"
