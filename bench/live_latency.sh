#!/usr/bin/env bash
# The latency of `spkdrv live` (figures in bench/README.md, "Live latency").
#
# JACK: for each period (64, 128, 256 frames at 48 kHz) a dummy server is
# started, spkdrv live plays into it, and the test client of tests/live
# (jack_phrase) sends 20 note-ons at known frames, none on a period
# boundary, into spkdrv's MIDI port while it records spkdrv's audio port in
# the same period. The latency of a note is the frame of the first edge of
# the speaker's square wave (the steepest sample of its band-limited step)
# less the note-on's frame.
#
# pcspkr: spkdrv live --midi-in - --device pcspkr:FIFO, a FIFO standing in
# for the PC speaker's event node. The latency of a note is the time from
# writing its note-on to standard input to reading its tone record from the
# FIFO (50 notes).
#   bench/live_latency.sh [BUILD_DIR]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
spkdrv=$build/cli/spkdrv client=$build/tests/live/jack_phrase
[ -x "$spkdrv" ] && [ -x "$client" ] || { echo "live_latency: build spkdrv and jack_phrase in $build first" >&2; exit 1; }
work=$(mktemp -d)
export JACK_DEFAULT_SERVER=spkdrv-bench-$$
jackd_pid="" live_pid=""
stop() {
  [ -n "$live_pid" ] && kill "$live_pid" 2>/dev/null && wait "$live_pid" 2>/dev/null
  [ -n "$jackd_pid" ] && kill "$jackd_pid" 2>/dev/null && wait "$jackd_pid" 2>/dev/null
  live_pid="" jackd_pid=""
}
trap 'stop; rm -rf "$work"' EXIT

python3 - "$work/events" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    for k in range(20):
        on = 4800 * (k + 1) + 37 * k + 5  # never on a boundary of a 64-frame period
        f.write("%d 144 %d 100\n%d 128 %d 0\n" % (on, 60 + k % 12, on + 2400, 60 + k % 12))
PY
for period in 64 128 256; do
  jackd --no-realtime -t 10000 -d dummy -r 48000 -p "$period" >"$work/jackd.log" 2>&1 &
  jackd_pid=$!
  jack_wait -w -t 20 >/dev/null
  "$spkdrv" live --name lat -q &
  live_pid=$!
  for _ in $(seq 200); do jack_lsp 2>/dev/null | grep -qx lat:out && break; sleep 0.05; done
  # A recording with xruns has gaps: made again, five times at the most.
  for _ in 1 2 3 4 5; do
    status=0
    "$client" lat:midi_in lat:out "$work/events" 110000 "$work/rec.f32" 2>/dev/null || status=$?
    [ "$status" = 3 ] || break
  done
  [ "$status" = 0 ] || echo "live_latency: the $period-frame recording had xruns every time; its figures are spoilt" >&2
  stop
  python3 - "$work/events" "$work/rec.f32" "$period" <<'PY'
import array, statistics, sys
ons = [int(l.split()[0]) for l in open(sys.argv[1]) if l.split()[1] == "144"]
x = array.array("f")
x.frombytes(open(sys.argv[2], "rb").read())
period = int(sys.argv[3])
lat = []
for on in ons:
    start = next(i for i in range(on - 32, len(x)) if abs(x[i] - x[i - 1]) > 0.05)
    edge = max(range(start, start + 32), key=lambda i: abs(x[i] - x[i - 1]))
    lat.append(edge - on)
ms = lambda f: f / 48.0
print("JACK %3d-frame period (%.2f ms): latency %d / %d / %d frames (min / median / max) = %.2f / %.2f / %.2f ms; "
      "goal %.2f ms" % (period, ms(period), min(lat), statistics.median(lat), max(lat), ms(min(lat)),
                        ms(statistics.median(lat)), ms(max(lat)), ms(period) + 0.5))
PY
done

mkfifo "$work/pcspkr.fifo"
python3 - "$spkdrv" "$work/pcspkr.fifo" <<'PY'
import os, statistics, struct, subprocess, sys, time
live = subprocess.Popen([sys.argv[1], "live", "--midi-in", "-", "--device", "pcspkr:" + sys.argv[2], "-q"],
                        stdin=subprocess.PIPE)
fifo = os.open(sys.argv[2], os.O_RDONLY)
size = struct.calcsize("llHHi")
def tone():
    data = b""
    while len(data) < size:
        data += os.read(fifo, size - len(data))
    return struct.unpack("llHHi", data)[4]
lat = []
for k in range(50):
    time.sleep(0.01)
    t0 = time.monotonic()
    live.stdin.write(bytes([0x90, 60 + k % 12, 100]))
    live.stdin.flush()
    hz = tone()
    lat.append((time.monotonic() - t0) * 1000)
    assert hz > 0
    live.stdin.write(bytes([0x80, 60 + k % 12, 0]))
    live.stdin.flush()
    assert tone() == 0
live.stdin.close()
live.wait()
os.close(fifo)
print("pcspkr: note-on written to standard input to tone record read: %.3f / %.3f / %.3f ms (min / median / max)"
      % (min(lat), statistics.median(lat), max(lat)))
PY
