#!/usr/bin/env bash
# spkdrv live on a real JACK server (the dummy backend, 48 kHz, 64-frame
# periods): a test client plays the phrase into spkdrv's MIDI port at exact
# frames and records its audio port; the notes must have the pitches of a
# file render of the same phrase, their onsets and ends within one period
# of the render's (plus the engine's fixed latency), silence between them.
# Then the session ends by SIGTERM: its -o capture is complete and kept.
# The server and every client are stopped on any exit.
#   jack_test.sh SPKDRV JACK_PHRASE WORKDIR
set -euo pipefail
spkdrv=$1 client=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
cd "$work"

# A server of our own name, so that no other server or test is touched.
export JACK_DEFAULT_SERVER=spkdrv-test-$$
export JACK_NO_AUDIO_RESERVATION=1
jackd_pid="" live_pid=""
cleanup() {
  [ -n "$live_pid" ] && kill "$live_pid" 2>/dev/null && wait "$live_pid" 2>/dev/null
  [ -n "$jackd_pid" ] && kill "$jackd_pid" 2>/dev/null && wait "$jackd_pid" 2>/dev/null
  rm -rf "/dev/shm/jack_${JACK_DEFAULT_SERVER}"* 2>/dev/null
  true
}
trap cleanup EXIT

# A client timeout of 10 s: a busy machine slows the clients, it must not
# make the server drop them.
jackd --no-realtime -t 10000 -d dummy -r 48000 -p 64 >jackd.log 2>&1 &
jackd_pid=$!
jack_wait -w -t 20 >/dev/null || { cat jackd.log; echo "jackd did not start" >&2; exit 1; }

"$spkdrv" live --name spkdrv_t -o capture.wav >live.out 2>live.err &
live_pid=$!
wait_for_ports() {
  for _ in $(seq 400); do
    jack_lsp 2>/dev/null | grep -qx "spkdrv_t:out" && break
    kill -0 "$live_pid" 2>/dev/null || { cat live.err; exit 1; }
    sleep 0.05
  done
  jack_lsp | grep -qx "spkdrv_t:midi_in" || { echo "no MIDI port spkdrv_t:midi_in" >&2; jack_lsp >&2; exit 1; }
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
  if ! jack_lsp 2>/dev/null | grep -qx "spkdrv_t:out"; then
    kill "$live_pid" 2>/dev/null; wait "$live_pid" 2>/dev/null || true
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
wait "$live_pid" || status=$?
live_pid=""
[ "$status" = 0 ] || { echo "spkdrv live ended with status $status" >&2; cat live.err >&2; exit 1; }
grep -q "ended by a signal; captured to capture.wav" live.out || { cat live.out live.err >&2; exit 1; }
python3 "$here/phrase.py" compare render.wav capture.wav --order-only --repeats "$played"
echo "jack_test: the phrase played live matches the file render"
