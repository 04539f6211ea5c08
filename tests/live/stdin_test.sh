#!/usr/bin/env bash
# spkdrv live without a JACK server: raw MIDI bytes on standard input
# (running status, clock bytes inside messages, a SysEx), captured with
# --device none (and again through SDL2's dummy audio driver): the capture
# ends with the input and holds the phrase's notes in order with the
# pitches of a file render (the input is paced by
# the clock, so only the order and pitches are compared); on the PC's own
# speaker, the tones of a file's play. Then the faults:
# an input that cannot be opened, a capture over an existing file, a
# capture in a format other than WAV, --device none without a capture.
#   stdin_test.sh SPKDRV WORKDIR
set -euo pipefail
spkdrv=$1 work=$2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
cd "$work"
# No server by this name runs.
export JACK_DEFAULT_SERVER=spkdrv-none-$$
export SDL_AUDIODRIVER=dummy

python3 "$here/phrase.py" write . >/dev/null
"$spkdrv" render phrase.mid --channel 1 -o render.wav -q
python3 "$here/phrase.py" feed | "$spkdrv" live --midi-in - --device none -o take.wav >live.out
grep -q "ended by the end of the MIDI input; captured to take.wav" live.out || { cat live.out >&2; exit 1; }
python3 "$here/phrase.py" compare render.wav take.wav --order-only
# The same through SDL2's audio callback (its dummy driver): the messages
# reach the callback through the inbox.
python3 "$here/phrase.py" feed | "$spkdrv" live --midi-in - --device sdl -o sdl.wav >sdl.out
grep -q "ended by the end of the MIDI input; captured to sdl.wav" sdl.out || { cat sdl.out >&2; exit 1; }
python3 "$here/phrase.py" compare render.wav sdl.wav --order-only
# On the PC's own speaker (its event node stood in for by a FIFO, recorded
# at its other end): the tones of the phrase, in order, are those that play
# gives for the file.
tones() {  # the SND_TONE values of an input_event record file, one line
  od -An -v -w24 -t u2 "$1" | awk '$(NF-3) == 18 && $(NF-2) == 2 {printf "%d ", $(NF-1) + 65536 * $NF}'
}
record_tones() {  # COMMAND...: runs it with its tones recorded to tones.bin
  rm -f tones.fifo
  mkfifo tones.fifo
  cat tones.fifo >tones.bin &
  exec 9>tones.fifo
  "$@"
  exec 9>&-
  wait
}
record_tones "$spkdrv" play phrase.mid --channel 1 --device pcspkr:tones.fifo -q
want=$(tones tones.bin)
[ "$(wc -w <<<"$want")" -ge 10 ] || { echo "FAIL: play gave the tones '$want'" >&2; exit 1; }
live_on_pcspkr() { python3 "$here/phrase.py" feed | "$spkdrv" live --midi-in - --device pcspkr:tones.fifo -q; }
record_tones live_on_pcspkr
got=$(tones tones.bin)
[ "$got" = "$want" ] || { echo "FAIL: live on the PC speaker gave the tones '$got', wanted '$want'" >&2; exit 1; }

expect() {  # STATUS MESSAGE COMMAND...
  local want=$1 message=$2 status=0
  shift 2
  "$@" </dev/null >out.txt 2>err.txt || status=$?
  if [ "$status" != "$want" ] || ! grep -qF -- "$message" err.txt; then
    echo "FAIL: $* gave status $status (wanted $want) and:" >&2
    cat err.txt >&2
    exit 1
  fi
}
expect 2 "spkdrv live: --midi-in ./no-such-node: No such file or directory" \
  "$spkdrv" live --midi-in ./no-such-node --device none -o x.wav
cp render.wav kept.wav
expect 2 "kept.wav: " "$spkdrv" live --midi-in - --device none -o kept.wav
cmp render.wav kept.wav
expect 1 "the capture is a WAV file" "$spkdrv" live --midi-in - --device none -o take.flac
expect 1 "--device none needs -o FILE" "$spkdrv" live --midi-in - --device none
expect 1 "--priority" "$spkdrv" live --midi-in - --device none -o x.wav --priority newest
if [ -e x.wav ] || [ -e take.flac ]; then echo "FAIL: a refused capture left a file" >&2; exit 1; fi
if [ ! -e /dev/snd/seq ]; then
  expect 2 "no MIDI input: no JACK server runs" "$spkdrv" live --device none -o x.wav
fi
# --force replaces; the empty input gives a capture of the tail alone.
"$spkdrv" live --midi-in - --device none -o kept.wav --force -q </dev/null
if cmp -s render.wav kept.wav; then echo "FAIL: --force left the old capture" >&2; exit 1; fi
echo "stdin_test: raw MIDI on standard input plays the phrase"
