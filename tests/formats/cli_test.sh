#!/usr/bin/env bash
# spkdrv from-midi, to-midi and Standard MIDI wherever a song is read, from
# the outside, on songs that an independent MIDI library (mido) writes and
# reads: lengths against mido's, one CAT for several inputs, `render
# song.mid` sounding exactly as the converted file, the round trip keeping
# every note, dump then asm giving back every bundled file and converter
# output byte for byte, and bad files refused with the byte offset and no
# output left.
#   cli_test.sh SPKDRV SOURCE_ROOT WORKDIR
set -u
# shellcheck source=../tools/cli_expect.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tools/cli_expect.sh"
spkdrv=$1
root=$2
examples=$root/examples
work=$3
check="$(cd "$(dirname "$0")" && pwd)/midi_check.py"
enter_workdir "$work"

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

# ---- info of a MIDI file: the file itself, its channels, render's choice ----
expect info_mid 0 "file: restrike.mid, $(stat -c %s restrike.mid) bytes, Standard MIDI File of format 1, 3 tracks, 96 ticks a quarter" -- \
  "$spkdrv" info restrike.mid
expect info_mid_channel 0 "channel 4 (index 3): \"Sp"$'\xc3\xa5'"r 3\", 1 note, C5 to C5, around C5" -- "$spkdrv" info restrike.mid
expect info_mid_conversion 0 "converted: 1 sequence, 0:01.51, 7 notes; kept 3 names" -- "$spkdrv" info restrike.mid
said=$("$spkdrv" render restrike.mid -o info.wav 2>&1 | head -1)
"$spkdrv" info restrike.mid | grep -qxF "  render plays: $said" || bad "info_mid: render plays '$said', info says $("$spkdrv" info restrike.mid | grep 'render plays')"
"$spkdrv" info restrike.mid | grep -q "try --channel" && bad "info_mid: a hint of a channel to try"
"$spkdrv" info --json restrike.mid >info.json
/usr/bin/python3 - info.json "$(stat -c %s restrike.mid)" <<'PY' || bad "info --json of a .mid: $(head -c 300 info.json)"
import json, sys
d = json.load(open(sys.argv[1]))
assert d['size'] == int(sys.argv[2]) and d['xmid_size'] < d['size'], d
assert d['midi']['format'] == 1 and d['midi']['tracks'] == 3 and d['midi']['division'] == {'ppqn': 96}, d['midi']
s = d['sequences'][0]
assert [c['channel'] for c in s['channels']] == [1, 4] and s['channels'][0]['name'] == 'Strums / Echo', s['channels']
assert s['render_plays'].startswith('channel 1 plays the tune'), s['render_plays']
PY
# A rule the file bends is a warning; an XMID is described as before.
printf 'MThd\0\0\0\6\0\0\0\1\0\140MTrk\0\0\0\20\0\x90\x3c\x40\0\xff\1\1t\x10\x3c\0\0\xff\x2f\0' >bent.mid
expect info_bent 0 "warning: a data byte after a meta or SysEx event read with the running status before it (1 time, first at byte 32)" -- \
  "$spkdrv" info bent.mid
expect from_midi_bent 0 "bent.mid: warning: a data byte after a meta or SysEx event" -- "$spkdrv" from-midi bent.mid -o bent.xmi
expect info_xmid 0 "file: bent.xmi, $(stat -c %s bent.xmi) bytes, FORM XMID with 1 sequence" -- "$spkdrv" info bent.xmi
# render and roll say it too, even under -q, each line of a batch under its file's name; the XMID has nothing to say.
bent_warning="bent.mid: warning: a data byte after a meta or SysEx event read with the running status before it (1 time, first at byte 32)"
expect render_bent 0 "$bent_warning" -- "$spkdrv" render bent.mid -o bent.wav
expect render_bent_quiet 0 "$bent_warning" -- "$spkdrv" render -q bent.mid -o bent.wav --force
expect roll_bent 0 "$bent_warning" -- "$spkdrv" roll bent.mid -o bent.png
# dump and to-midi read the same song model: the same warning.
expect dump_bent 0 "$bent_warning" -- "$spkdrv" dump bent.mid
expect to_midi_bent 0 "$bent_warning" -- "$spkdrv" to-midi bent.mid -o bent.again.mid
cp bent.mid bent2.mid
expect render_bent_batch 0 "${bent_warning/bent.mid/bent2.mid}" -- "$spkdrv" render -j 2 --force bent.mid bent2.mid
"$spkdrv" render bent.xmi -o bent.wav --force 2>&1 | grep -q "warning" && bad "render_xmid: a warning for an XMID that bends nothing"

# ---- several inputs and format 2: one CAT, one sequence each, in order ----
expect cat 0 "4 sequences" -- "$spkdrv" from-midi song0.mid patterns.mid song1.mid -o all.xmi
n=$("$spkdrv" info --json all.xmi | grep -c '"played_seconds"')
[ "$n" = 4 ] || bad "cat: info finds $n sequences, wanted 4"
[ "$(played all.xmi)" = "$(played song0.xmi)" ] || bad "cat: sequence 0 is not song0"

# ---- render song.mid gives the samples of from-midi then render ----
"$spkdrv" render song1.mid -o direct.wav --duration 3 >/dev/null 2>&1 || bad "render of the .mid failed"
"$spkdrv" render song1.xmi -o converted.wav --duration 3 >/dev/null 2>&1 || bad "render of the .xmi failed"
cmp -s direct.wav converted.wav || bad "render song1.mid and render song1.xmi differ"

# ---- to-midi: the round trip keeps every note, checked by mido ----
for f in song1 song0; do
  expect "to_midi_$f" 0 "$f.back.mid: format 1, sequence 0" -- "$spkdrv" to-midi "$f.xmi" -o "$f.back.mid"
  "$check" compare "$f.mid" "$f.back.mid" >compare.txt || bad "$f round trip: $(cat compare.txt)"
done
expect format0 0 "format 0, sequence 1" -- "$spkdrv" to-midi all.xmi -s 1 --format0 -o pattern.mid
[ "$("$check" shape pattern.mid)" = "format 0, 1 tracks, controllers " ] || bad "format0: $("$check" shape pattern.mid)"
# The sequencer's own controllers stay controllers: the loop of tunes.xmi's sequence 2.
expect loops 0 "sequence 2" -- "$spkdrv" to-midi "$examples/tunes.xmi" -s 2 -o loops.mid
[ "$("$check" shape loops.mid)" = "format 1, 3 tracks, controllers 116 117" ] || bad "loops: $("$check" shape loops.mid)"
expect to_midi_direct 0 "35 notes" -- "$spkdrv" to-midi song1.mid -o direct.mid
# Note lengths as the driver's queue counts them: 2^31 + 1 lasts (here to
# the end of track, 3 ticks), 2^31 + 2 ends in the next tick, 0 right away.
printf 'form\nevnt\nnote 1 60 100 2147483649\nnote 1 62 100 2147483650\nnote 1 64 100 0\nnote 1 65 100 2\nwait 3\nend\nendevnt\nendform\n' >long.xmt
"$spkdrv" asm long.xmt -o long.xmi && "$spkdrv" to-midi long.xmi -o long.mid -q || bad "long notes: no MIDI file"
[ "$("$check" notes long.mid | tr '\n' ' ')" = "1 60 100 0.000000 0.025000 1 62 100 0.000000 0.008333 1 64 100 0.000000 0.000000 1 65 100 0.000000 0.016667 " ] ||
  bad "long notes: $("$check" notes long.mid | tr '\n' ' ')"
# Keys struck again while they sound: the notes a synthesizer sounds (mido
# pairing them as one voice a key), and the tracks' names, survive the trip.
expect restrike 0 "7 notes; kept 3 names; notes 3 ended by a new strike of their key, 1 struck twice at once (kept once); dropped 4 note-off with no note sounding" -- \
  "$spkdrv" from-midi restrike.mid -o restrike.xmi
expect restrike_back 0 "7 notes" -- "$spkdrv" to-midi restrike.xmi -o restrike.back.mid
"$check" compare restrike.mid restrike.back.mid >compare.txt || bad "restrike round trip: $(cat compare.txt)"
[ "$("$check" names restrike.back.mid)" = "$(printf '0 Strums\n3 Sp\303\245r 3 ')" ] ||
  bad "restrike: the names written back are $("$check" names restrike.back.mid)"

# ---- from-midi --for-speaker: render plays that file as it plays the .mid ----
for c in auto 4 1,4:top top; do
  expect "for_speaker_$c" 0 "restrike.speaker.xmi: 1 sequence" -- "$spkdrv" from-midi --for-speaker --channel "$c" restrike.mid -o restrike.speaker.xmi --force
  "$spkdrv" render restrike.mid --channel "$c" -o mid.wav --force >/dev/null 2>&1 || bad "$c: render of the .mid failed"
  expect "for_speaker_render_$c" 0 "channel 2 plays, as the file has it: it was written for the speaker" -- "$spkdrv" render restrike.speaker.xmi -o speaker.wav --force
  cmp -s mid.wav speaker.wav || bad "--for-speaker --channel $c: the render differs from the .mid's"
done
expect for_speaker_two 0 "sequence 1: channel 2 plays the top line" -- "$spkdrv" from-midi --for-speaker --channel top song0.mid patterns.mid -o two.speaker.xmi
expect channel_alone 1 "--channel goes with --for-speaker" -- "$spkdrv" from-midi --channel 3 song0.mid -o alone.xmi

# ---- dump then asm: the same bytes ----
for f in "$examples"/*.xmi "$root"/tests/golden/*/*.xmi song1.xmi song0.xmi all.xmi; do
  b=$(basename "$f" .xmi)
  "$spkdrv" dump "$f" >"$b.dump.txt" || bad "dump $f failed"
  "$spkdrv" asm "$b.dump.txt" -o "$b.again.xmi" || bad "asm of the dump of $f failed"
  cmp -s "$f" "$b.again.xmi" || bad "dump then asm of $f gives other bytes"
done
grep -q '^ *m0: *# marker 0 at EVNT+' song1.dump.txt || bad "dump: the MIDI marker's marked place is not labelled"
"$spkdrv" dump song1.mid >song1.mid.txt || bad "dump of a .mid failed"
cmp -s song1.mid.txt <(sed 's/of song1.xmi/of song1.mid/' song1.dump.txt) || bad "dump of the .mid differs from dump of its XMID"
"$spkdrv" dump all.xmi -s 2 --json >seq2.json || bad "dump --json failed"
/usr/bin/python3 - seq2.json <<'PY' || bad "dump --json: $(cat seq2.json | head -c 300)"
import json, sys
d = json.load(open(sys.argv[1]))
form = d['children'][0]
assert form['kind'] == 'form' and form['sequence'] == 2, form
evnt = [c for c in form['children'] if c['kind'] == 'evnt'][0]
notes = [e for e in evnt['children'] if e.get('type') == 'note']
assert len(notes) == 6 and notes[0]['note'] == 'C5' and notes[0]['channel'] == 1, notes[0]
assert notes[1]['tick'] == 108 and abs(notes[1]['seconds'] - 0.9) < 1e-9, notes[1]  # a quarter at 0.9 s
PY
# A sequence number past the model's index: each command says what render says.
no_nine="all.xmi: has 4 sequences (0 to 3); there is no sequence 9"
expect dump_sequence 2 "$no_nine" -- "$spkdrv" dump all.xmi -s 9
expect to_midi_no_nine 2 "$no_nine" -- "$spkdrv" to-midi all.xmi -s 9 -o nine.mid
expect render_no_nine 2 "$no_nine" -- "$spkdrv" render all.xmi -s 9 -o nine.wav
# A file the player refuses is still shown whole, with the reason on top.
printf 'CAT \0\0\0\4XMID' >no_form.xmi
expect dump_refused 0 "no_form.xmi: 12 bytes; the player refuses it: the CAT XMID at 0 holds no FORM XMID;" -- "$spkdrv" dump no_form.xmi
"$spkdrv" dump no_form.xmi >no_form.txt && "$spkdrv" asm no_form.txt -o no_form.again.xmi && cmp -s no_form.xmi no_form.again.xmi ||
  bad "dump then asm of a file the player refuses gives other bytes"
"$spkdrv" dump no_form.xmi --json | /usr/bin/python3 -c 'import json, sys; d = json.load(sys.stdin); assert d["refused"] == "the CAT XMID at 0 holds no FORM XMID" and d["children"][0]["kind"] == "cat", d' ||
  bad "dump --json of a refused file: no \"refused\""
expect dump_refused_sequence 2 "no_form.xmi: the CAT XMID at 0 holds no FORM XMID" -- "$spkdrv" dump no_form.xmi -s 0
expect asm_bad 2 "bad.txt:2: error: unknown event 'frob'" -- bash -c "printf 'evnt\nfrob\nendevnt\n' >bad.txt; '$spkdrv' asm bad.txt -o bad.xmi"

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
# to-midi reads the model the player builds: its fault is render's.
expect to_midi_text 2 'text.mid: truncated: 9 bytes, shorter than the 12-byte header of a FORM or CAT' -- "$spkdrv" to-midi text.mid -o text2.mid
expect render_text 2 'text.mid: truncated: 9 bytes, shorter than the 12-byte header of a FORM or CAT' -- "$spkdrv" render text.mid -o text2.wav
expect to_midi_sequence 2 "no sequence 5" -- "$spkdrv" to-midi song1.xmi -s 5 -o five.mid
for f in cut.xmi division.xmi text.xmi again.xmi two.xmi cut.wav text2.mid text2.wav five.mid nine.mid nine.wav bad.xmi alone.xmi; do
  [ ! -e "$f" ] || bad "a failed command left $f behind"
done
ls ./*.part-* >/dev/null 2>&1 && bad "a temporary file was left behind"
expect exists 2 "song0.xmi: exists already" -- "$spkdrv" from-midi song0.mid -o song0.xmi
expect no_output 1 "--output" -- "$spkdrv" from-midi song0.mid

finish
