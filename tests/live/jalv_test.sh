#!/usr/bin/env bash
# The LV2 instrument in jalv, the console LV2 host, on a real JACK server
# (the dummy backend, 48 kHz, 64-frame periods). jalv must show the
# plugin's MIDI input and audio output as JACK ports. A test client plays
# into the MIDI port and records the audio port: with no note-on (a
# note-off and a controller only) the output is silent; with the phrase
# the notes have the pitches of a file render, their onsets and ends
# within one period of the render's plus the plugin's reported latency.
# The server and every client are stopped on any exit.
#   jalv_test.sh SPKDRV JACK_PHRASE BUNDLE WORKDIR
set -euo pipefail
spkdrv=$(realpath "$1") client=$(realpath "$2") bundle=$(realpath "$3") work=$4
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
cd "$work"

source "$here/jack_server.sh" spkdrv-jalv-test
jalv_pid=""
cleanup() {
  if [ -n "$jalv_pid" ] && kill "$jalv_pid" 2>/dev/null; then
    wait_exit "$jalv_pid" jalv 2>/dev/null || kill -KILL "$jalv_pid" 2>/dev/null
  fi
  jack_server_stop
  exec 3>&- 2>/dev/null
  true
}
trap cleanup EXIT

jack_server_start

# The console host reads commands from standard input and quits at its end:
# a FIFO that this script holds open keeps it running (and lets it end
# with the script).
mkfifo commands
exec 3<>commands
# A plugin built with the sanitizers needs their runtimes loaded first into
# the host, which is not built with them; the host's own leaks at exit are
# not the plugin's.
preload=$(ldd "$bundle/spkdrv.so" | awk '/lib(a|ub)san\.so/ { printf "%s ", $3 }')
LD_PRELOAD=$preload ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 LV2_PATH=$(dirname "$bundle") jalv -x -n spkdrv_lv2_t urn:spkdrv:lv2:instrument <commands >jalv.out 2>jalv.err &
jalv_pid=$!
for _ in $(seq 400); do
  jack_has_port spkdrv_lv2_t:out && break
  kill -0 "$jalv_pid" 2>/dev/null || { cat jalv.out jalv.err >&2; echo "jalv ended" >&2; exit 1; }
  sleep 0.05
done
# The ports by name and by type.
timeout 20 jack_lsp -t >ports.txt 2>/dev/null || { echo "the JACK server did not list its ports" >&2; exit 1; }
grep -A1 -x "spkdrv_lv2_t:midi_in" ports.txt | grep -q "raw midi" ||
  { echo "no MIDI port spkdrv_lv2_t:midi_in" >&2; cat ports.txt jalv.err >&2; exit 1; }
grep -A1 -x "spkdrv_lv2_t:out" ports.txt | grep -q "audio" ||
  { echo "no audio port spkdrv_lv2_t:out" >&2; cat ports.txt jalv.err >&2; exit 1; }

# play EVENTS FRAMES OUT: a recording with xruns (a server late on a busy
# machine) has gaps; it is made again, the third time with the server in
# freewheel mode.
play() {
  local status=0
  for attempt in 1 2 3; do
    status=0
    JACK_PHRASE_FREEWHEEL=$([ "$attempt" = 3 ] && echo 1 || echo 0) \
      "$client" spkdrv_lv2_t:midi_in spkdrv_lv2_t:out "$1" "$2" "$3" || status=$?
    [ "$status" = 3 ] || break
    kill -0 "$jalv_pid" 2>/dev/null || { cat jalv.err >&2; echo "the server dropped jalv" >&2; exit 1; }
  done
  [ "$status" = 0 ] || { echo "jack_phrase failed (status $status)" >&2; exit 1; }
}

# No note-on: silence, though MIDI reaches the plugin.
printf '100 128 60 0\n2000 176 7 100\n' >quiet.events
play quiet.events 24000 quiet.f32
python3 - quiet.f32 <<'EOF'
import array, sys
x = array.array("f", open(sys.argv[1], "rb").read())
loud = max(abs(v) for v in x)
if len(x) != 24000 or loud != 0.0:
    sys.exit("jalv_test: %d samples, peak %g without a note-on (want silence)" % (len(x), loud))
EOF

# The phrase: its notes, where the file render has them.
frames=$(python3 "$here/phrase.py" write .)
play phrase.events "$frames" recorded.f32
"$spkdrv" render phrase.mid --channel 1 -o render.wav -q
python3 "$here/phrase.py" compare render.wav recorded.f32 --period 64 --latency 16

# jalv ends on SIGTERM with status 0.
kill -TERM "$jalv_pid"
status=0
wait_exit "$jalv_pid" jalv || status=$?
jalv_pid=""
[ "$status" = 0 ] || { echo "jalv ended with status $status" >&2; cat jalv.err >&2; exit 1; }
echo "jalv_test: the plugin in jalv is silent without a note-on and plays the phrase as the file render"
