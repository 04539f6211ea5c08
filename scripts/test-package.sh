#!/usr/bin/env bash
# The Debian package from end to end: builds it with CPack, installs it with
# dpkg, runs the installed program, builds examples/embed against the
# installed files (CMake package and pkg-config) and runs it, removes and
# purges the package and checks that nothing of it is left. Needs root (or sudo), and
# refuses to run when a spkdrv package is installed already.
#   scripts/test-package.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-package}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sudo=()
[ "$(id -u)" = 0 ] || sudo=(sudo)

"$root/scripts/setup.sh"
if dpkg -s spkdrv >/dev/null 2>&1; then
  echo "test-package: a spkdrv package is installed already; remove it first (dpkg -r spkdrv)" >&2
  exit 2
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSPKDRV_TESTS=OFF >/dev/null
cmake --build "$build" -j 8 >/dev/null
rm -f "$build"/spkdrv_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/spkdrv_*.deb)
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"
dpkg-deb -f "$deb" Package Version Depends
dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$'

"${sudo[@]}" dpkg -i "$deb"
removed=0
remove() {
  [ "$removed" = 1 ] || "${sudo[@]}" dpkg -r spkdrv
  removed=1
}
trap 'remove; rm -rf "$work"' EXIT

[ "$(command -v spkdrv)" = /usr/bin/spkdrv ]
/usr/bin/spkdrv --version
/usr/bin/spkdrv render "$root/examples/tunes.xmi" -s 1 -o "$work/cli.wav"
/usr/bin/spkdrv play "$root/examples/tunes.xmi" --device pcspkr:/dev/null
# (Never a reader that stops early at the end of a pipe, like grep -q or
# head: under pipefail the writer's SIGPIPE fails the check.)
[ -s /usr/share/man/man1/spkdrv.1 ]
[[ "$(head -c 300 /usr/share/man/man1/spkdrv.1)" == *spkdrv* ]]
pkg-config --modversion spkdrv
for way in package pkgconfig; do
  flag=$([ $way = pkgconfig ] && echo -DSPKDRV_USE_PKG_CONFIG=ON || true)
  cmake -S "$root/examples/embed" -B "$work/$way" -DCMAKE_BUILD_TYPE=Release $flag >/dev/null
  cmake --build "$work/$way" >/dev/null
  grep -Eq 'libspkdrv.so.0 => (/usr)?/lib/libspkdrv.so.0' <<<"$(ldd "$work/$way/spkdrv_embed_render")"
  "$work/$way/spkdrv_embed_render" "$root/examples/tunes.xmi" "$work/$way.raw" s16 1
done
data=$(grep -obUa data "$work/cli.wav" | sed -n '1s/:.*//p')
cmp -i "$((data + 8)):0" "$work/cli.wav" "$work/package.raw"
cmp "$work/package.raw" "$work/pkgconfig.raw"
echo "installed: the program and the example give the same samples"

remove
# dpkg -r keeps the package's removal script (the linker cache update) until
# a purge; nothing else may stay.
status=$(dpkg-query -W -f='${Status}' spkdrv 2>/dev/null || true)
if [ -n "$status" ] && [ "$status" != "deinstall ok config-files" ]; then
  echo "FAIL: after dpkg -r the package is '$status'" >&2
  exit 1
fi
"${sudo[@]}" dpkg -P spkdrv >/dev/null
if dpkg -s spkdrv >/dev/null 2>&1; then echo "FAIL: still known to dpkg after dpkg -P" >&2; exit 1; fi
left=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\.||' | grep -v '/$' | while read -r f; do [ -e "$f" ] && echo "$f"; done || true)
if [ -n "$left" ]; then echo "FAIL: files left after dpkg -r: $left" >&2; exit 1; fi
if grep -q libspkdrv <<<"$(ldconfig -p)"; then echo "FAIL: libspkdrv still in the linker cache" >&2; exit 1; fi
echo "test-package: installed, ran and removed cleanly"
