#!/usr/bin/env bash
# The Debian packages from end to end, in a minimal Debian 12 root (the one
# scripts/fresh-check.sh makes once and keeps as a tarball):
#  - `dpkg-buildpackage -us -uc -b` builds them from a copy of the tree
#    (the tests are scripts/test.sh's, so the build has nocheck);
#  - lintian finds no error and no warning in any of them;
#  - libspkdrv0 and libspkdrv-dev pull nothing of a desktop (X11, Wayland,
#    PulseAudio, ICU) into the minimal root, and the number of packages each
#    set pulls is printed;
#  - piuparts installs and purges them all, and upgrades them from a
#    previous version (the same files under a lower version, from a local
#    repository), leaving nothing behind;
#  - autopkgtest runs debian/tests in the minimal root: a consumer built
#    against the installed -dev package renders, and the program with its
#    modules works as installed.
# Needs root (piuparts, autopkgtest's chroot runner). Installs nothing on
# this machine but the tools (scripts/setup.sh build package fresh).
#   scripts/test-package.sh [OUT_DIR]   (default: a temporary folder, removed)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "test-package: must run as root (piuparts and autopkgtest need it)" >&2
  exit 1
fi
bash "$root/scripts/setup.sh" build package fresh

if [ -n "${1:-}" ]; then
  work=$(mkdir -p "$1" && cd "$1" && pwd)
  rm -rf "$work/src" "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$work/prev"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
say() { echo "test-package: $*"; }

# The packages' version (a ctest, tests/changelog_version.cmake, checks that
# it is the one of CMakeLists.txt).
deb_version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)

# ---- build ----
# The tree as it is (committed or not, less what git ignores), so that the
# build's folders and the packages stay out of it.
mkdir -p "$work/src/spkdrv"
git -C "$root" ls-files -co --exclude-standard -z | (cd "$root" && tar --null -T - -cf -) | tar -C "$work/src/spkdrv" -xf -
start=$(date +%s)
if ! (cd "$work/src/spkdrv" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage -us -uc -b) \
  >"$work/build.log" 2>&1; then
  tail -40 "$work/build.log" >&2
  echo "FAIL: dpkg-buildpackage (its log: $work/build.log)" >&2
  exit 1
fi
mv "$work"/src/*.deb "$work"/src/*.changes "$work"/src/*.buildinfo "$work/"
changes=$(ls "$work"/spkdrv_*.changes)
debs=()
for d in "$work"/*.deb; do
  case $d in *-dbgsym_*) ;; *) debs+=("$d") ;; esac
done
say "built in $(($(date +%s) - start)) s: $(cd "$work" && ls ./*.deb | sed 's|^\./||' | paste -sd ' ')"
for d in "${debs[@]}"; do
  echo "  $(dpkg-deb -f "$d" Package): $(dpkg-deb -f "$d" Depends)"
done

# ---- lintian ----
lintian_status=0
lintian_out=$(lintian --pedantic --fail-on error,warning "$changes" 2>&1) || lintian_status=$?
lintian_out=$(grep -v 'running with root privileges' <<<"$lintian_out" || true)
if [ "$lintian_status" -ne 0 ]; then
  echo "$lintian_out" >&2
  echo "FAIL: lintian found errors or warnings" >&2
  exit 1
fi
say "lintian: no error, no warning${lintian_out:+; besides:}"
[ -z "$lintian_out" ] || sed 's/^/  /' <<<"$lintian_out"

# ---- what the packages pull into a minimal root ----
tarball=$(bash "$root/scripts/fresh-check.sh" --root-only | tail -1)
tar -xzf "$tarball" ./var/lib/dpkg/status -O >"$work/minimal-status"
pulled() {
  local out
  out=$(apt-get -s -o Dir::State::status="$work/minimal-status" -o APT::Install-Recommends=false install "$@" 2>&1) || {
    echo "$out" >&2
    echo "FAIL: apt cannot install $* in the minimal root" >&2
    exit 1
  }
  sed -n 's/^Inst \([^ ]*\) .*/\1/p' <<<"$out"
}
deb() { echo "$work/${1}_${deb_version}_$(dpkg --print-architecture).deb"; }
library=$(pulled "$(deb libspkdrv0)" "$(deb libspkdrv-dev)")
desktop=$(grep -E '^lib(x11|xcb|xext|wayland|pulse|icu|gtk|gdk|cairo|sdl)' <<<"$library" || true)
if [ -n "$desktop" ]; then
  echo "FAIL: the library's packages pull desktop packages into a minimal root: $(paste -sd ' ' <<<"$desktop")" >&2
  exit 1
fi
say "into a minimal root, libspkdrv0 with libspkdrv-dev pull $(wc -l <<<"$library") packages ($(paste -sd ' ' <<<"$library"))"
say "  spkdrv pulls $(pulled "$(deb spkdrv)" | wc -l), spkdrv with all its modules $(pulled "${debs[@]}" | wc -l)"

# ---- piuparts: install, upgrade, purge ----
# The previous version: the same packages under a version just below this
# one, in a local repository that piuparts installs first and upgrades from.
mkdir -p "$work/prev"
for d in "${debs[@]}"; do
  x=$work/prev/x
  rm -rf "$x"
  dpkg-deb -R "$d" "$x"
  sed -i -e "s/^Version: $deb_version\$/Version: $deb_version~prev/" \
    -e "s/(\(>\?=\) $deb_version)/(\1 $deb_version~prev)/g" "$x/DEBIAN/control"
  dpkg-deb -b "$x" "$work/prev/" >/dev/null
  rm -rf "$x"
done
(cd "$work/prev" && dpkg-scanpackages -m . 2>/dev/null >Packages)
start=$(date +%s)
if ! piuparts -d bookworm -b "$tarball" --bindmount="$work/prev" \
  --extra-repo="deb [trusted=yes] file://$work/prev ./" \
  "${debs[@]}" >"$work/piuparts.log" 2>&1; then
  grep -E 'ERROR|FAIL' "$work/piuparts.log" | head -30 >&2
  tail -30 "$work/piuparts.log" >&2
  echo "FAIL: piuparts (its log: $work/piuparts.log)" >&2
  exit 1
fi
passes=$(sed -n 's/.*INFO: PASS: //p' "$work/piuparts.log" | paste -sd ' ')
for want in 'Installation and purging test.' 'Installation, upgrade and purging tests.'; do
  if [[ "$passes" != *"$want"* ]]; then
    echo "FAIL: piuparts did not run its '$want' ($passes)" >&2
    exit 1
  fi
done
say "piuparts in $(($(date +%s) - start)) s: $passes"

# ---- autopkgtest ----
# In a new copy of the minimal root, through autopkgtest's chroot runner;
# the mounts are undone on the way out, whatever happens.
testbed=$work/testbed
mounted=()
unmount() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[$i]}" 2>/dev/null || umount -l "${mounted[$i]}" || true
  done
  mounted=()
}
trap 'unmount; rm -rf --one-file-system "$work"' EXIT
[ -z "${1:-}" ] || trap 'unmount' EXIT
rm -rf --one-file-system "$testbed"
mkdir -p "$testbed"
tar -C "$testbed" -xzf "$tarball"
cp /etc/resolv.conf "$testbed/etc/resolv.conf"
for m in "proc:-t proc proc" "dev:--bind /dev" "dev/pts:--bind /dev/pts" "sys:-t sysfs sysfs"; do
  # shellcheck disable=SC2086
  mount ${m#*:} "$testbed/${m%%:*}"
  mounted+=("$testbed/${m%%:*}")
done
start=$(date +%s)
if ! autopkgtest -B "${debs[@]}" "$work/src/spkdrv/" -- chroot "$testbed" >"$work/autopkgtest.log" 2>&1; then
  tail -40 "$work/autopkgtest.log" >&2
  echo "FAIL: autopkgtest (its log: $work/autopkgtest.log)" >&2
  exit 1
fi
unmount
rm -rf --one-file-system "$testbed"
say "autopkgtest in $(($(date +%s) - start)) s: $(sed -n '/@@@@ summary/,$ s/^\([a-z0-9]*\) *PASS$/\1 PASS/p' "$work/autopkgtest.log" | paste -sd ',' | sed 's/,/, /g')"
say "all packages built, lint-clean, installed, upgraded, purged and tested"
