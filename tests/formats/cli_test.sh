#!/usr/bin/env bash
# spkdrv from-midi and Standard MIDI wherever a song is read, from the
# outside, on songs that an independent MIDI library (mido) writes: lengths
# against mido's, one CAT for several inputs, bad files refused with the
# byte offset and no output left, and `render song.mid` sounding exactly as
# the converted file.
#   cli_test.sh SPKDRV WORKDIR
set -u
spkdrv=$1
work=$2
check="$(cd "$(dirname "$0")" && pwd)/midi_check.py"
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 2

failed=0
bad() {
  failed=$((failed + 1))
  echo "FAIL: $*"
}
# expect NAME STATUS TEXT -- COMMAND...: exit status and a part of the output.
expect() {
  local name=$1 status=$2 text=$3
  shift 4
  local out rc
  out=$("$@" 2>&1 </dev/null)
  rc=$?
  [ "$rc" = "$status" ] || bad "$name: exit status $rc, wanted $status; output: $out"
  [[ "$out" == *"$text"* ]] || bad "$name: output lacks '$text': $out"
}
# played SONG: the played length in seconds that `info` reports.
played() { "$spkdrv" info --json "$1" | sed -n 's/.*"played_seconds": \([0-9.]*\).*/\1/p' | head -1; }

"$check" make . || exit 2

# ---- lengths: the XMID lasts what mido computes for the MIDI file, to half a tick ----
for f in song1 song0; do
  expect "$f" 0 "$f.xmi: 1 sequence" -- "$spkdrv" from-midi "$f.mid" -o "$f.xmi"
  mido_len=$("$check" length "$f.mid")
  xmid_len=$(played "$f.xmi")
  awk -v a="$mido_len" -v b="$xmid_len" 'BEGIN { d = a - b; exit !(d <= 1/240 && d >= -1/240) }' ||
    bad "$f: played $xmid_len s, mido says $mido_len s"
  [ "$(played "$f.mid")" = "$xmid_len" ] || bad "$f: info on the .mid differs from info on the .xmi"
done
expect summary 0 "notes 1 ended at the end" -- "$spkdrv" from-midi song0.mid -o /dev/null
expect kept 0 "kept 3 tempo, 1 time signature, 1 marker" -- "$spkdrv" from-midi song1.mid -o song1b.xmi

# ---- several inputs and format 2: one CAT, one sequence each, in order ----
expect cat 0 "4 sequences" -- "$spkdrv" from-midi song0.mid patterns.mid song1.mid -o all.xmi
n=$("$spkdrv" info --json all.xmi | grep -c '"played_seconds"')
[ "$n" = 4 ] || bad "cat: info finds $n sequences, wanted 4"
[ "$(played all.xmi)" = "$(played song0.xmi)" ] || bad "cat: sequence 0 is not song0"

# ---- render song.mid gives the samples of from-midi then render ----
"$spkdrv" render song1.mid -o direct.wav --duration 3 >/dev/null 2>&1 || bad "render of the .mid failed"
"$spkdrv" render song1.xmi -o converted.wav --duration 3 >/dev/null 2>&1 || bad "render of the .xmi failed"
cmp -s direct.wav converted.wav || bad "render song1.mid and render song1.xmi differ"

# ---- bad input: exit status 2, the file and the byte offset named, no output left ----
head -c 60 song1.mid >cut.mid
printf 'MThd\0\0\0\6\0\1\0\1\0\0MTrk\0\0\0\4\0\xff\x2f\0' >division.mid
printf 'not music' >text.mid
expect cut 2 "cut.mid: chunk length" -- "$spkdrv" from-midi cut.mid -o cut.xmi
expect division 2 "division.mid: division 0: no ticks per quarter note at byte 12" -- "$spkdrv" from-midi division.mid -o division.xmi
expect text 2 'text.mid: not a song file: it begins with "not "' -- "$spkdrv" from-midi text.mid -o text.xmi
expect xmid_in 2 "song1.xmi: an XMID file, not a Standard MIDI File" -- "$spkdrv" from-midi song1.xmi -o again.xmi
expect one_bad_of_two 2 "division.mid: division 0" -- "$spkdrv" from-midi song0.mid division.mid -o two.xmi
expect render_cut 2 "cut.mid: chunk length" -- "$spkdrv" render cut.mid -o cut.wav
expect info_cut 2 "cut.mid: chunk length" -- "$spkdrv" info cut.mid
for f in cut.xmi division.xmi text.xmi again.xmi two.xmi cut.wav; do
  [ ! -e "$f" ] || bad "a failed command left $f behind"
done
ls ./*.part-* >/dev/null 2>&1 && bad "a temporary file was left behind"
expect exists 2 "song0.xmi: exists already" -- "$spkdrv" from-midi song0.mid -o song0.xmi
expect no_output 1 "--output" -- "$spkdrv" from-midi song0.mid

[ "$failed" = 0 ] && echo "all checks passed"
exit $((failed > 0))
