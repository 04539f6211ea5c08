#!/usr/bin/env bash
# spkdrv render and spkdrv play from the outside: bad files and options, the
# golden render of a short fixture, standard output, cuts and fades, the
# channel choice, and play through SDL's file-writing audio driver.
#   cli_test.sh SPKDRV FIXTURES WORKDIR
set -u
# shellcheck source=../tools/cli_expect.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tools/cli_expect.sh"
spkdrv=$1
fixtures=$2
work=$3
enter_workdir "$work"

for f in short forever channels no_end indirect_loop held; do
  "$spkdrv" asm "$fixtures/$f.xmt" -o "$f.xmi" || exit 2
done
: >empty.xmi
printf 'hello, this is not music at all\n' >garbage.xmi
head -c 40 short.xmi >truncated.xmi
head -c 5 short.xmi >tiny.xmi

# ---- bad input: exit status 2, the file named with what is wrong ----
expect missing 2 "nothere.xmi: No such file or directory" -- "$spkdrv" render nothere.xmi
expect empty 2 "empty.xmi: empty file" -- "$spkdrv" render empty.xmi
expect garbage 2 'garbage.xmi: not an XMID file: it begins with "hell"' -- "$spkdrv" render garbage.xmi
expect truncated 2 'truncated.xmi: truncated: "FORM" at 0 declares 51 data bytes, but only 32 follow' -- "$spkdrv" render truncated.xmi
expect tiny 2 "tiny.xmi: truncated: 5 bytes" -- "$spkdrv" render tiny.xmi
expect no_end 2 "no_end.xmi: sequence 0: the event stream reaches the end of its EVNT chunk (EVNT+5) without an end-of-track event" -- "$spkdrv" render no_end.xmi
expect no_sequence 2 "short.xmi: has 1 sequence (0 to 0); there is no sequence 3" -- "$spkdrv" render short.xmi -s 3
expect play_garbage 2 'garbage.xmi: not an XMID file' -- "$spkdrv" play garbage.xmi
for f in empty garbage truncated tiny no_end; do
  [ ! -e "$f.wav" ] && ok || bad "$f: a failed render left $f.wav behind"
done

# ---- bad command lines: exit status 1 ----
expect rate 1 "--rate" -- "$spkdrv" render short.xmi --rate 7000
expect format 1 "--format" -- "$spkdrv" render short.xmi --format aiff
expect channel_range 1 "must be a channel 1 to 16, a list of them with :top, auto or top, not '17'" -- "$spkdrv" render short.xmi --channel 17
expect channel_zero 1 "must be a channel 1 to 16" -- "$spkdrv" render short.xmi --channel 0
expect channel_word 1 "must be a channel 1 to 16" -- "$spkdrv" render short.xmi --channel drums
expect channel_list_alone 1 "a list of channels plays as its top line: add :top, not '1,4'" -- "$spkdrv" render short.xmi --channel 1,4
expect channel_suffix 1 "after ':' only 'top' may follow" -- "$spkdrv" render short.xmi --channel 3:bottom
expect channel_list_gap 1 "must be a channel 1 to 16" -- "$spkdrv" render short.xmi --channel 1,,4:top
expect channel_list_range 1 "must be a channel 1 to 16" -- "$spkdrv" render short.xmi --channel 2,17:top
expect channel_top_one 0 "channel 2 plays the top line of channel 2 (4 notes): as asked (--channel 2:top)" -- "$spkdrv" render short.xmi --channel 2:top -o top1.wav
expect channel_top_list 0 "top line of channel 2 (4 notes): as asked (--channel 2,16:top)" -- "$spkdrv" render short.xmi --channel 16,2:top -o top2.wav
expect tempo 1 "--tempo" -- "$spkdrv" render short.xmi --tempo 0
expect duration 1 "--duration" -- "$spkdrv" render short.xmi --duration -1
expect speaker 1 "--speaker" -- "$spkdrv" render short.xmi --speaker huge
expect sequence_word 1 "--sequence" -- "$spkdrv" render short.xmi -s two
expect unknown 1 "--bogus" -- "$spkdrv" render short.xmi --bogus
expect no_file 1 "FILE" -- "$spkdrv" render
expect fade_range 1 "--fade" -- "$spkdrv" render short.xmi --fade 61
expect fade_too_long 1 "--fade is longer than --duration" -- "$spkdrv" render short.xmi --duration 2 --fade 3
expect flac_float 1 "FLAC holds integer samples only" -- "$spkdrv" render short.xmi -o x.flac --float
expect play_option 1 "--tempo" -- "$spkdrv" play short.xmi --tempo 5000
expect help 0 "--speaker" -- "$spkdrv" render --help
expect version 0 "spkdrv" -- "$spkdrv" --version
expect render_version 0 "spkdrv" -- "$spkdrv" render --version
expect play_help 0 "--speaker" -- "$spkdrv" play --help

# ---- the golden render ----
expect render 0 "short.wav: 0:00.44, 4 notes sounded, sequence 0 of short.xmi, 48000 Hz 16-bit WAV" -- \
  "$spkdrv" render short.xmi
# Golden checksum of the 16-bit WAV (header and samples). A change of the
# speaker model, the band-limited steps, the filters or the driver's writes
# changes it; the renderer's unit tests hold the tolerance checks.
golden=b8e4712905454ab319cf8e099ded3dfd6e88d2f398e62f9ef3d1c39c84634298
sum=$(sha256sum short.wav | cut -d' ' -f1)
[ "$sum" = "$golden" ] && ok || bad "golden: short.wav has sha256 $sum, wanted $golden"
# 0.44 s = 53 service calls: 21,200 samples to the end of the last call
# (rounded up) and 16 of the last step's ringing, after a 44-byte header.
size=$(stat -c %s short.wav)
[ "$size" = $((44 + 2 * (21200 + 16))) ] && ok || bad "golden: short.wav is $size bytes"

expect no_overwrite 2 "short.wav: exists already (use --force to overwrite it)" -- "$spkdrv" render short.xmi
expect force 0 "short.wav" -- "$spkdrv" render short.xmi --force
"$spkdrv" render short.xmi -o - 2>/dev/null | cat >piped.wav
cmp -s piped.wav short.wav && ok || bad "stdout: the WAV on a pipe differs from the file"
# A loop whose count comes from the host's indirect values: its length is
# unknown until played, so a --duration longer than the song does not make
# the header on a pipe promise sound that never comes.
printf 'FORM\0\0\0\x36XMIDEVNT\0\0\0\x2a\xff\x58\x04\x04\x02\x18\x08\xff\x51\x03\x07\xa1\x20\x91\x3c\x64\x01\x48\xb1\x74\x3c\x91\xff\xff\xff\xff\xff\xff\x01\x00\xb1\x73\x00\x00\x24\x01\xb1\x75\x7f\xff\x2f\x00' >indirect.xmi
"$spkdrv" render indirect.xmi --duration 3 -o indirect.wav -q
"$spkdrv" render indirect.xmi --duration 3 -o - -q 2>&1 | cat >indirect_piped.wav
cmp -s indirect_piped.wav indirect.wav && ok || bad "indirect loop count: the WAV on a pipe differs from the file"
# It plays once (kept in a temporary file until its end gives the header its
# sizes): the channel reason is said once; a float WAV comes out whole too.
"$spkdrv" render indirect.xmi --duration 3 -o - 2>indirect_piped.err | cat >/dev/null
[ "$(grep -c "plays the tune" indirect_piped.err)" = 1 ] && ok || bad "indirect on a pipe: $(cat indirect_piped.err)"
"$spkdrv" render indirect.xmi --duration 3 --sample-format float -o indirect_f.wav -q
"$spkdrv" render indirect.xmi --duration 3 --sample-format float -o - -q | cat >indirect_f_piped.wav
cmp -s indirect_f_piped.wav indirect_f.wav && ok || bad "indirect, float: the WAV on a pipe differs from the file"
# No temporary file can be made: said, exit 2, nothing on the pipe.
out=$(TMPDIR="$PWD/no_such_dir" "$spkdrv" render indirect.xmi --duration 3 -o - -q 2>&1 >indirect_none.wav)
rc=$?
[[ $rc = 2 && "$out" == *"standard output: cannot be written: no temporary file in $PWD/no_such_dir to hold the WAV until its length is known: No such file or directory"* && ! -s indirect_none.wav ]] &&
  ok || bad "no temporary folder: exit $rc: $out"
"$spkdrv" render short.xmi -o short.flac >/dev/null
[ "$(head -c 4 short.flac)" = "fLaC" ] && ok || bad "flac: short.flac is not a FLAC stream"
expect rate_44100 0 "44100 Hz" -- "$spkdrv" render short.xmi -o short44.wav --rate 44100 --speaker pc
[ "$(stat -c %s short44.wav)" = $((44 + 2 * (19478 + 16))) ] && ok || bad "44100: short44.wav has the wrong length"

# ---- cuts, fades, channels, tempo ----
expect cut 0 "cut at 0:02.00 (the sequence was still playing, faded over the last 1 s)" -- \
  "$spkdrv" render forever.xmi --duration 2 --fade 1
[ "$(stat -c %s forever.wav)" = $((44 + 2 * 96000)) ] && ok || bad "cut: forever.wav is not 2 s long"
# A song that ends plays to its end whatever the limit; an endless one plays
# its loop --loops times, then fades over --fade seconds.
expect long_limit 0 "long.wav: 0:00.44, 4 notes sounded" -- "$spkdrv" render short.xmi --duration 86400 -o long.wav
expect loops_default 0 "forever.wav: 0:07.00, 7 notes sounded, sequence 0 of forever.xmi, 48000 Hz 16-bit WAV; the endless loop played 2 passes, then faded over 5 s" -- \
  "$spkdrv" render forever.xmi --force
[ "$(stat -c %s forever.wav)" = $((44 + 2 * 7 * 48000)) ] && ok || bad "loops: forever.wav is not 7 s long"
expect loops_given 0 "forever.wav: 0:05.00, 5 notes sounded, sequence 0 of forever.xmi, 48000 Hz 16-bit WAV; the endless loop played 3 passes, then faded over 2 s" -- \
  "$spkdrv" render forever.xmi --force --loops 3 --fade 2
expect loops_tempo 0 "forever.wav: 0:09.00" -- "$spkdrv" render forever.xmi --force --tempo 50 --fade 5
expect loops_range 1 "--loops" -- "$spkdrv" render forever.xmi --loops 0
expect safety_cap 0 "indirect_loop.xmi: cut at 30:05.00 by the safety cap: its length could not be worked out (the loop controller at EVNT+" -- \
  "$spkdrv" render indirect_loop.xmi --rate 8000 -o /dev/null
expect auto_channel 0 "3 notes sounded, sequence 0 of channels.xmi, channel 4 on the speaker" -- \
  "$spkdrv" render channels.xmi --channel auto
expect silent_channel 2 "channels.xmi: sequence 0: nothing would sound: no note sounded on channel 6; channel 4 has 3 notes: try --channel 4" -- \
  "$spkdrv" render channels.xmi --channel 6 -o ch6.wav
[ ! -e ch6.wav ] && ok || bad "silent_channel: a refused render left ch6.wav behind"
expect allow_silence 0 "0 notes sounded" -- "$spkdrv" render channels.xmi --channel 6 -o ch6.wav --allow-silence
expect default_channel 0 "channel 4 plays the tune: one note at a time" -- "$spkdrv" render channels.xmi -o def.wav
expect file_channel 0 "1 notes sounded, sequence 0 of channels.xmi, 48000" -- "$spkdrv" render channels.xmi --channel 2 -o ch2.wav
expect top_reason 0 "channel 2 plays the top line of channels 2, 4 (4 notes)" -- "$spkdrv" render channels.xmi --channel top -o top.wav
expect top_notes 0 "4 notes sounded, sequence 0 of channels.xmi, 48000" -- "$spkdrv" render channels.xmi --channel top -o top.wav --force
expect tempo_half 0 "short.wav: 0:00.88" -- "$spkdrv" render short.xmi --tempo 50 --force
# Notes a full note queue ends early are said, at any tempo; none lost, nothing is said (render above).
expect queue_cut 0 "held.wav: 0:16.01, 32 notes sounded, 33 cut short by a full note queue, sequence 0 of held.xmi" -- \
  "$spkdrv" render held.xmi -o held.wav
expect queue_cut_fast 0 "32 notes sounded, 33 cut short by a full note queue, sequence 0" -- \
  "$spkdrv" render held.xmi -o held.wav --tempo 300 --force
expect queue_roll 0 "held.png: 1600x" -- "$spkdrv" roll held.xmi -o held.png
expect queue_roll_title 0 "64 on other channels; 33 cut short by a full note queue" -- "$spkdrv" roll held.xmi -o held.png --force
expect progress 0 "progress 100 0.44 0.44" -- "$spkdrv" render short.xmi --progress --force

# ---- play through the file-writing audio driver ----
export SDL_AUDIODRIVER=disk SDL_DISKAUDIODELAY=0
"$spkdrv" render short.xmi --float -o float.wav >/dev/null
expect play 0 "played short.xmi sequence 0: 0:00.44, 4 notes sounded" -- \
  env SDL_DISKAUDIOFILE="$work/play.raw" "$spkdrv" play short.xmi
expect play_queue_cut 0 "played held.xmi sequence 0: 0:16.01, 32 notes sounded, 33 cut short by a full note queue" -- \
  env SDL_DISKAUDIOFILE="$work/held.raw" "$spkdrv" play held.xmi
# The device got the same samples as the float render, then silence. SDL
# writes silence while the device is still paused after opening, and with no
# delay the disk driver writes it as fast as it can: any amount of it may
# come first.
data=$(grep -obUa data float.wav | head -1 | cut -d: -f1)
samples=$((21200 + 16))
first=$(od -An -v -tx1 -w4 play.raw | grep -m1 -nv '^ 00 00 00 00$' | cut -d: -f1)
lead=$((4 * (${first:-1} - 1)))
if cmp -s -i "$((data + 8)):$lead" -n $((4 * samples)) float.wav play.raw; then ok; else
  bad "play: device samples differ from render (after $lead bytes of silence)"
fi
# A rule the MIDI file bends (running status after a meta event) is said as from-midi says it.
printf 'MThd\0\0\0\6\0\0\0\1\0\140MTrk\0\0\0\20\0\x90\x3c\x40\0\xff\1\1t\x10\x3c\0\0\xff\x2f\0' >bent.mid
expect play_bent 0 "bent.mid: warning: a data byte after a meta or SysEx event read with the running status before it" -- \
  env SDL_DISKAUDIOFILE="$work/bent.raw" "$spkdrv" play bent.mid
out=$(printf 'q' | SDL_DISKAUDIOFILE=$work/quit.raw "$spkdrv" play forever.xmi --loops 1000 2>&1)
[[ $? = 0 && "$out" == *"stopped by the user"* ]] && ok || bad "play q: $out"
# Several files: n and p move through them, q ends the list; the last file's
# end ends it, unless --repeat.
cp forever.xmi again.xmi
out=$(printf 'npq' | SDL_DISKAUDIOFILE=/dev/null "$spkdrv" play forever.xmi again.xmi --loops 1000 2>/dev/null)
want="played forever.xmi sequence 0: *, next file
played again.xmi sequence 0: *, previous file
played forever.xmi sequence 0: *, stopped by the user"
# shellcheck disable=SC2053
[[ "$out" == $want ]] && ok || bad "play n p q: $out"
out=$(SDL_DISKAUDIOFILE=/dev/null "$spkdrv" play short.xmi short.xmi 2>&1 </dev/null)
[[ "$out" == *"[1/2] playing short.xmi"*"[2/2] playing short.xmi"* && $(grep -c "^played short.xmi" <<<"$out") = 2 ]] &&
  ok || bad "play of two files: $out"
out=$(printf 'nnnq' | SDL_DISKAUDIOFILE=/dev/null "$spkdrv" play forever.xmi again.xmi --repeat --shuffle --loops 1000 2>/dev/null)
[ "$(grep -c "next file" <<<"$out")" = 3 ] && [[ "$out" == *"stopped by the user" ]] && ok || bad "play --repeat: $out"
expect play_all_sequences 1 "play takes one sequence number" -- "$spkdrv" play short.xmi -s all
out=$(SDL_DISKAUDIOFILE=$work/int.raw timeout -s INT 1 "$spkdrv" play forever.xmi --loops 1000 2>&1 </dev/null)
[[ "$out" == *"played forever.xmi sequence 0:"*"stopped by the user"* ]] && ok || bad "play interrupted: $out"
# ---- play on the PC speaker: EV_SND / SND_TONE input events on a stand-in node ----
# tones: the record's type, code and value (input_event: two time words, then
# 16-bit type and code and a 32-bit value), one line each.
tones() { od -An -v -w24 -t u2 "$1" | awk '{print $(NF-3), $(NF-2), $(NF-1) + 65536 * $NF}'; }
# The stand-in for the event node is a FIFO, recorded at its other end.
rm -f tones.fifo
mkfifo tones.fifo
record_fifo tones.fifo events.bin
expect pcspkr 0 "played short.xmi sequence 0 on the PC speaker: 0:00.44, 4 notes sounded" -- \
  "$spkdrv" play short.xmi --device pcspkr:tones.fifo
end_fifo
# Note 69, the vibrato of note 81, the bent note 60, note 107; 0 each time the gate closes.
want="440 0 881 840 903 0 360 349 0 3964 0"
got=$(tones events.bin | awk '$1 == 18 && $2 == 2 {print $3}' | tr '\n' ' ')
[ "$got" = "$want " ] && ok || bad "pcspkr: tones '$got', wanted '$want'"
[ "$(tones events.bin | wc -l)" = 11 ] && ok || bad "pcspkr: records other than SND_TONE"
# Paced in real time: the note 107 starts 0.36 s after note 69.
span=$(od -An -v -w24 -t u8 events.bin | awk 'NR == 1 {t0 = $1 * 1e6 + $2} {t = $1 * 1e6 + $2} $0 != "" && NR == 10 {print int(t - t0)}')
[ "${span:-0}" -ge 340000 ] && ok || bad "pcspkr: note 107 came ${span:-?} us after note 69"
# Nothing but an input event node or a FIFO is written: not a file (the
# song itself least of all), not another device, not /proc.
cp short.xmi song.copy
for node in song.copy short.xmi /dev/null /dev/full /dev/zero /proc/version; do
  expect "pcspkr_refuses $node" 2 "--device: $node: is " -- "$spkdrv" play short.xmi --device "pcspkr:$node"
done
cmp -s song.copy short.xmi && ok || bad "pcspkr: the song was written over"
rm -f song.copy
# Keys on the PC speaker too; the FIFO held open read-write here, so that
# each file's player finds a reader.
rm -f keys.fifo
mkfifo keys.fifo
exec 9<>keys.fifo
out=$(printf 'nq' | "$spkdrv" play forever.xmi again.xmi --loops 1000 --device pcspkr:keys.fifo 2>/dev/null)
exec 9>&-
[[ "$out" == "played forever.xmi sequence 0 on the PC speaker: "*", next file
played again.xmi sequence 0 on the PC speaker: "*", stopped by the user" ]] && ok || bad "pcspkr n q: $out"
expect pcspkr_missing_node 2 "--device: nothere/event9: cannot be opened for writing" -- \
  "$spkdrv" play short.xmi --device pcspkr:nothere/event9
expect pcspkr_bad_name 1 "must be sdl, pcspkr or pcspkr:NODE" -- "$spkdrv" play short.xmi --device beeper
if ! grep -qi "pcspkr\|speaker" /proc/bus/input/devices 2>/dev/null && ! ls /dev/input/by-path/*pcspkr* >/dev/null 2>&1; then
  expect pcspkr_absent 2 "no PC speaker input device" -- "$spkdrv" play short.xmi --device pcspkr
fi
expect no_device 2 "no audio device" -- env SDL_AUDIODRIVER=none_such "$spkdrv" play short.xmi

finish
