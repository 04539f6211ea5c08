#!/usr/bin/env python3
"""The phrase of the live tests and the analysis of what they record.

  phrase.py write DIR               phrase.mid (a Standard MIDI file), phrase.events
                                    (frame status data1 data2 at 48 kHz)
  phrase.py feed                    the phrase as raw MIDI bytes on standard output,
                                    with running status and real-time bytes, paced
                                    by the clock (for a live input)
  phrase.py compare REF.wav REC [--period N] [--latency N] [--order-only] [--repeats N]
                                    the notes of REC (a WAV file or raw float32
                                    samples at 48 kHz) against those of REF:
                                    the same pitches, and unless --order-only
                                    onsets and ends within N frames of REF's plus
                                    the latency, and silence between them;
                                    with --repeats, REC holds the phrase N times
"""
import array
import struct
import sys
import time
import wave

RATE = 48000
TICK_FRAMES = RATE // 120  # one tick at PPQN 60 and 120 beats a minute: one service call
# (tick, status, data1, data2): a rest, a legato step, a bend, a low note.
PHRASE = [
    (12, 0x90, 60, 100), (48, 0x80, 60, 0),
    (60, 0x90, 64, 100), (84, 0x80, 64, 0), (84, 0x90, 67, 100), (120, 0x80, 67, 0),
    (132, 0x90, 72, 90), (150, 0xE0, 0, 96), (168, 0x80, 72, 0), (168, 0xE0, 0, 64),
    (180, 0x90, 48, 100), (204, 0x80, 48, 0),
]
END_TICK = 216


def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.insert(0, 0x80 | (n & 0x7F))
        n >>= 7
    return bytes(out)


def write(folder):
    track, last = b"", 0
    for tick, status, d1, d2 in PHRASE:
        track += vlq(tick - last) + bytes([status, d1, d2])
        last = tick
    track += vlq(END_TICK - last) + b"\xff\x2f\x00"
    smf = b"MThd" + struct.pack(">IHHH", 6, 0, 1, 60) + b"MTrk" + struct.pack(">I", len(track)) + track
    with open(folder + "/phrase.mid", "wb") as f:
        f.write(smf)
    with open(folder + "/phrase.events", "w") as f:
        for tick, status, d1, d2 in PHRASE:
            f.write("%d %d %d %d\n" % (tick * TICK_FRAMES, status, d1, d2))
    print(END_TICK * TICK_FRAMES)


def feed():
    out = sys.stdout.buffer
    last_status, last_tick = None, 0
    for tick, status, d1, d2 in PHRASE:
        time.sleep((tick - last_tick) / 120 * 2)  # half speed: plenty of room between messages
        last_tick = tick
        # Running status for repeated statuses, a clock byte inside each message.
        msg = bytes([d1, 0xF8, d2]) if status == last_status else bytes([status, d1, 0xF8, d2])
        if tick == 60:
            msg = b"\xf0\x7e\x7f\x09\x01\xf7" + bytes([status, d1, d2])  # a SysEx before it, skipped
        last_status = status if tick != 60 else status
        out.write(msg)
        out.flush()
    time.sleep(0.2)


def samples(path):
    if path.endswith(".wav"):
        with wave.open(path) as w:
            assert w.getsampwidth() == 2 and w.getnchannels() == 1, path
            raw = w.readframes(w.getnframes())
        a = array.array("h", raw)
        return [v / 32768 for v in a]
    a = array.array("f")
    with open(path, "rb") as f:
        a.frombytes(f.read())
    return list(a)


def notes(x):
    """(onset, end, hz) of each note: runs of square-wave edges."""
    edges, i = [], 1
    while i < len(x):
        if abs(x[i] - x[i - 1]) > 0.08:
            j = i
            while j + 1 < len(x) and abs(x[j + 1] - x[j]) > 0.02 and j - i < 8:
                j += 1
            edges.append(i)
            i = j + 4
        else:
            i += 1
    runs, cur = [], []
    for e in edges:
        if cur and (e - cur[-1] > 2000 or (len(cur) > 4 and abs((e - cur[-1]) - median(cur)) > 0.05 * median(cur) + 2)):
            runs.append(cur)
            cur = []
        cur.append(e)
    if cur:
        runs.append(cur)
    out = []
    for r in runs:
        if len(r) < 6:
            continue  # the partial half-cycles of a note change
        out.append((r[0], r[-1], RATE / (2 * median(r))))
    return out


def median(run):
    d = sorted(b - a for a, b in zip(run, run[1:]))
    return d[len(d) // 2]


def compare(ref_path, rec_path, period, latency, order_only, repeats):
    ref, rec = notes(samples(ref_path)) * repeats, notes(samples(rec_path))
    faults = []
    if len(ref) != len(rec):
        faults.append("%d notes recorded, %d in the file render" % (len(rec), len(ref)))
    for k, (a, b) in enumerate(zip(ref, rec)):
        if abs(b[2] / a[2] - 1) > 0.01:
            faults.append("note %d: %.1f Hz, the file render has %.1f Hz" % (k, b[2], a[2]))
        if not order_only:
            for what, i in (("onset", 0), ("end", 1)):
                if abs(b[i] - a[i] - latency) > period:
                    faults.append("note %d: %s at frame %d, the file render's at %d (+%d latency, %d allowed)"
                                  % (k, what, b[i], a[i], latency, period))
    for line in faults:
        print("phrase.py compare: " + line, file=sys.stderr)
    print("notes (onset, end, Hz): render %s" % [(a, b, round(c, 1)) for a, b, c in ref])
    print("notes (onset, end, Hz): recorded %s" % [(a, b, round(c, 1)) for a, b, c in rec])
    return 1 if faults or not ref else 0


def main():
    a = sys.argv[1:]
    if a[:1] == ["write"]:
        write(a[1])
    elif a[:1] == ["feed"]:
        feed()
    elif a[:1] == ["compare"]:
        opt = lambda name, default: int(a[a.index(name) + 1]) if name in a else default
        sys.exit(compare(a[1], a[2], opt("--period", 64), opt("--latency", 16), "--order-only" in a,
                         opt("--repeats", 1)))
    else:
        sys.exit(__doc__)


main()
