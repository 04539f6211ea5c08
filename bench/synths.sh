#!/usr/bin/env bash
# spkdrv render against two General MIDI synthesizers on the same real
# music: a 4-minute song and a 20-minute one (three songs joined) from the
# songs of bench/songs/make-songs.sh, each rendered to a 48 kHz WAV file, and
# by spkdrv also to /dev/null. Prints wall time, x real time and peak memory
# (/usr/bin/time) of each run; the figures in bench/README.md come from it.
#
#   bench/synths.sh [SPKDRV]        (SPKDRV defaults to build/cli/spkdrv)
#
# Installs fluidsynth, timidity and a General MIDI sound font through the
# set-up when they are missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
spkdrv=${1:-$root/build/cli/spkdrv}
songs=$root/build/cache/songs
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$root/scripts/setup.sh" fluidsynth timidity fluid-soundfont-gm time freedoom python3-mido
[ -f "$songs/freedoom2-romero.mid" ] || "$root/bench/songs/make-songs.sh" "$songs" "$spkdrv" >/dev/null
cp "$songs/freedoom1-e1m3.mid" "$work/4min.mid"
/usr/bin/python3 "$root/bench/songs/join_songs.py" "$work/20min.mid" \
  "$songs/freedoom2-romero.mid" "$songs/freedoom2-romer2.mid" "$songs/freedoom2-adrian.mid"
font=/usr/share/sounds/sf2/FluidR3_GM.sf2

run() {  # NAME SECONDS-OF-MUSIC COMMAND...
  local name=$1 length=$2
  shift 2
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1
  read -r wall kb <"$work/time"
  awk -v n="$name" -v w="$wall" -v l="$length" -v k="$kb" \
    'BEGIN { printf "%-28s %8.2f s %9.0fx %7.1f MiB\n", n, w, (w > 0 ? l / w : 0), k / 1024 }'
}

for song in 4min 20min; do
  length=$(/usr/bin/python3 -c "import mido, sys; print(mido.MidiFile(sys.argv[1]).length)" "$work/$song.mid")
  printf '%s: %.1f s of music\n' "$song" "$length"
  run "  spkdrv render -o FILE" "$length" "$spkdrv" render "$work/$song.mid" -o "$work/a.wav" --force -q
  run "  spkdrv render -o /dev/null" "$length" "$spkdrv" render "$work/$song.mid" -o /dev/null -q
  run "  fluidsynth -F FILE" "$length" fluidsynth -ni -q -F "$work/b.wav" -r 48000 "$font" "$work/$song.mid"
  run "  timidity -Ow FILE" "$length" timidity -Ow -s 48000 -o "$work/c.wav" "$work/$song.mid"
done
