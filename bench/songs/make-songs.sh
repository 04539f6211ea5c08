#!/usr/bin/env bash
# Real, freely licensed songs for the benchmarks: the MIDI music of Debian's
# `freedoom` package (BSD-style licence of the Freedoom project, see
# /usr/share/doc/freedoom/copyright, copied beside the songs), taken from its
# WAD files and converted with `spkdrv from-midi`.
#
#   bench/songs/make-songs.sh [OUT_DIR] [SPKDRV]
#
# OUT_DIR defaults to build/cache/songs (not committed), SPKDRV to
# build/cli/spkdrv. Writes OUT_DIR/NAME.mid and OUT_DIR/NAME.xmi for every
# song and OUT_DIR/songs.txt listing the .xmi files. Needs `freedoom`
# (apt-get install freedoom) and python3.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build/cache/songs}
spkdrv=${2:-$root/build/cli/spkdrv}
wads=(/usr/share/games/doom/freedoom1.wad /usr/share/games/doom/freedoom2.wad)

for w in "${wads[@]}"; do
  if [ ! -f "$w" ]; then
    echo "make-songs: $w is missing: install Debian's freedoom package (apt-get install freedoom)" >&2
    exit 1
  fi
done
if [ ! -x "$spkdrv" ]; then
  echo "make-songs: $spkdrv is not built (scripts/demo.sh or cmake --build build builds it)" >&2
  exit 1
fi

mkdir -p "$out"
cp /usr/share/doc/freedoom/copyright "$out/COPYRIGHT.freedoom"
python3 "$root/bench/songs/wad_music.py" "$out" "${wads[@]}" >"$out/songs.mid.txt"
: >"$out/songs.txt"
: >"$out/from-midi.log"
while read -r mid; do
  xmi=${mid%.mid}.xmi
  "$spkdrv" from-midi "$mid" -o "$xmi" --force 2>>"$out/from-midi.log"
  echo "$xmi" >>"$out/songs.txt"
done <"$out/songs.mid.txt"
echo "make-songs: $(wc -l <"$out/songs.txt") songs in $out (list: $out/songs.txt, summaries: $out/from-midi.log)"
