#!/usr/bin/env bash
# spkdrv live on a real JACK server (the dummy backend, 48 kHz, 64-frame
# periods): a test client plays the phrase into spkdrv's MIDI port at exact
# frames and records its audio port; the notes must have the pitches of a
# file render of the same phrase, their onsets and ends within one period
# of the render's (plus the engine's fixed latency), silence between them.
# Then the session ends by SIGTERM: its -o capture is complete and kept.
# Last, with the server stopped (SIGSTOP), the test client ends at its time
# limit with status 1 and a message instead of waiting for ever.
# The server and every client are stopped on any exit.
#   jack_test.sh SPKDRV JACK_PHRASE WORKDIR
set -euo pipefail
spkdrv=$1 client=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
cd "$work"

source "$here/jack_server.sh" spkdrv-test
live_pid=""
cleanup() {
  if [ -n "$live_pid" ] && kill "$live_pid" 2>/dev/null; then
    wait_exit "$live_pid" "spkdrv live" 2>/dev/null || kill -KILL "$live_pid" 2>/dev/null
  fi
  [ -n "$jackd_pid" ] && kill -CONT "$jackd_pid" 2>/dev/null
  jack_server_stop
  true
}
trap cleanup EXIT

jack_server_start

"$spkdrv" live --name spkdrv_t -o capture.wav >live.out 2>live.err &
live_pid=$!
wait_for_ports() {
  for _ in $(seq 400); do
    jack_has_port spkdrv_t:out && break
    kill -0 "$live_pid" 2>/dev/null || { cat live.err; exit 1; }
    sleep 0.05
  done
  jack_has_port spkdrv_t:midi_in || { echo "no MIDI port spkdrv_t:midi_in" >&2; timeout 20 jack_lsp >&2; exit 1; }
}
wait_for_ports

frames=$(python3 "$here/phrase.py" write .)
# A recording with xruns (a server late on a busy machine) has gaps: it is
# made again, and the third time with the server in freewheel mode (every
# period run to its end, none late).
played=0
for attempt in 1 2 3; do
  status=0
  played=$((played + 1))
  JACK_PHRASE_FREEWHEEL=$([ "$attempt" = 3 ] && echo 1 || echo 0) \
    "$client" spkdrv_t:midi_in spkdrv_t:out phrase.events "$frames" recorded.f32 || status=$?
  [ "$status" = 3 ] || break
  # A dropped client is not coming back: a new spkdrv live.
  if ! jack_has_port spkdrv_t:out; then
    kill "$live_pid" 2>/dev/null; wait_exit "$live_pid" "spkdrv live" || true
    "$spkdrv" live --name spkdrv_t -o capture.wav --force >live.out 2>live.err &
    live_pid=$!
    played=0
    wait_for_ports
  fi
done
[ "$status" = 0 ] || { echo "jack_phrase failed (status $status)" >&2; exit 1; }
"$spkdrv" render phrase.mid --channel 1 -o render.wav -q
python3 "$here/phrase.py" compare render.wav recorded.f32 --period 64 --latency 16

# SIGTERM ends the session: exit 0, the capture in place and holding the phrase.
kill -TERM "$live_pid"
status=0
wait_exit "$live_pid" "spkdrv live" || status=$?
live_pid=""
[ "$status" = 0 ] || { echo "spkdrv live ended with status $status" >&2; cat live.err >&2; exit 1; }
grep -q "ended by a signal; captured to capture.wav" live.out || { cat live.out live.err >&2; exit 1; }
python3 "$here/phrase.py" compare render.wav capture.wav --order-only --repeats "$played"

# A stalled server: the client gives up at its limit (2 s here) with status 1.
kill -STOP "$jackd_pid"
status=0
JACK_PHRASE_LIMIT=2 "$client" spkdrv_t:midi_in spkdrv_t:out phrase.events "$frames" stalled.f32 2>stalled.err || status=$?
kill -CONT "$jackd_pid"
[ "$status" = 1 ] && grep -q "made no progress within the time limit while opening the clients" stalled.err ||
  { echo "jack_phrase on a stalled server: status $status" >&2; cat stalled.err >&2; exit 1; }
echo "jack_test: the phrase played live matches the file render; a stalled server ends the client at its limit"
