#!/usr/bin/python3
"""tune_share.py TABLE [--spkdrv PATH] [--channel VALUE] [--jobs N]

The share of the tune that the speaker plays, for every song of TABLE
(lines "FILE | CHANNELS | judgement", CHANNELS the tune's channels as
judged from the file, e.g. "4" or "1,4"; "-" for a song with no tune; #
comments; FILE relative to $TUNE_SONGS). Each song is rendered with
`spkdrv render` (with --channel VALUE when given) at 16 kHz; the pitch of
the render is tracked in 10 ms frames (normalised autocorrelation of a
50 ms window); in every frame where a tune channel sounds, its top note is
the tune's pitch. A frame counts when the render's pitch is within 0.6
semitone of the tune's pitch or of an octave above or below it. Prints one
line a song (the share, the channel render chose) and the mean and the
lowest share over the songs with a tune."""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile
import wave

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import midi_notes  # noqa: E402

RATE = 16000
FRAME = 0.01
WINDOW = 800


def pitch_track(samples):
    """The key (a float, MIDI numbering) of every 10 ms frame; NaN where the
    render is silent or has no clear period."""
    hop = int(RATE * FRAME)
    n = len(samples) // hop
    padded = np.concatenate([np.zeros(WINDOW // 2), samples, np.zeros(WINDOW)])
    block = 4000  # frames at a time, to bound the memory
    return np.concatenate([block_keys(padded, i, min(n, i + block), hop) for i in range(0, n, block)] or [np.zeros(0)])


def block_keys(padded, first, end, hop):
    n = end - first
    idx = (first + np.arange(n))[:, None] * hop + np.arange(WINDOW)[None, :]
    frames = padded[idx]
    frames = frames - frames.mean(axis=1, keepdims=True)
    energy = (frames ** 2).sum(axis=1)
    spec = np.fft.rfft(frames, 2 * WINDOW, axis=1)
    acf = np.fft.irfft(np.abs(spec) ** 2, axis=1)[:, :WINDOW]
    acf = acf / np.maximum(acf[:, :1], 1e-12)
    lo, hi = int(RATE / 4500), int(RATE / 30)
    keys = np.full(n, np.nan)
    loud = energy > 1e-4 * WINDOW
    for i in np.nonzero(loud)[0]:
        r = acf[i, lo:hi]
        best = r.max()
        if best < 0.5:
            continue
        peaks = np.nonzero((r[1:-1] >= r[:-2]) & (r[1:-1] >= r[2:]) & (r[1:-1] > 0.85 * best))[0]
        if len(peaks) == 0:
            continue
        j = peaks[0] + 1
        # Parabolic refinement of the lag.
        a, b, c = r[j - 1], r[j], r[j + 1]
        d = 0.5 * (a - c) / (a - 2 * b + c) if a - 2 * b + c != 0 else 0
        lag = lo + j + d
        keys[i] = 69 + 12 * np.log2(RATE / lag / 440)
    return keys


def tune_track(notes, channels, frames):
    """The tune's top key in every frame; NaN where no tune channel sounds."""
    top = np.full(frames, -1.0)
    for s, e, c, k in notes:
        if c not in channels:
            continue
        a, b = int(round(s / FRAME)), int(round(e / FRAME))
        if b > a:
            top[a:min(b, frames)] = np.maximum(top[a:min(b, frames)], k)
    top[top < 0] = np.nan
    return top


def share(path, channels, spkdrv, channel):
    notes, _, _, length = midi_notes.read(path)
    with tempfile.TemporaryDirectory() as d:
        wav = os.path.join(d, 'r.wav')
        cmd = [spkdrv, 'render', path, '-o', wav, '--rate', str(RATE), '--force', '--allow-silence']
        if channel:
            cmd += ['--channel', channel]
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode != 0:
            return None, r.stderr.strip()
        with wave.open(wav) as w:
            samples = np.frombuffer(w.readframes(w.getnframes()), dtype='<i2').astype(np.float64) / 32768
    said = next((l for l in r.stderr.splitlines() if 'plays' in l), '')
    keys = pitch_track(samples)
    if not channels:
        return float('nan'), said
    ref = tune_track(notes, channels, len(keys))
    mask = ~np.isnan(ref)
    if mask.sum() == 0:
        return float('nan'), said
    d = keys[mask] - ref[mask]
    ok = np.zeros(mask.sum(), dtype=bool)
    for octave in (-12, 0, 12):
        ok |= np.abs(d - octave) <= 0.6
    return ok.mean(), said


def chosen(said):
    m = re.match(r'channel (\d+) plays the tune', said)
    if m:
        top = 'its top line plays' in said
        follows = re.search(r'follows channels? ([\d, ]+), (?:section|phrase)', said)
        return m.group(1) + ('>' + follows.group(1).replace(' ', '') if follows else '') + (':top' if top else '')
    m = re.search(r'top line of channels? ([\d, ]+)', said)
    if m:
        return m.group(1).replace(' ', '') + ':top'
    m = re.match(r'channel (\d+) plays', said)
    return m.group(1) if m else '?'


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('table')
    ap.add_argument('--spkdrv', default='build-rel/cli/spkdrv')
    ap.add_argument('--channel', default='')
    ap.add_argument('--jobs', type=int, default=4)
    a = ap.parse_args()
    base = os.environ.get('TUNE_SONGS', '.')
    rows = []
    held_out = False
    held = []
    for line in open(a.table):
        if line.startswith('# held out'):
            held_out = True
        line = line.split('#', 1)[0].strip()
        if not line:
            continue
        f, ch, judgement = [x.strip() for x in (line.split('|') + ['', ''])[:3]]
        channels = set() if ch == '-' else {int(x) - 1 for x in ch.split(',')}
        rows.append((f, ch, channels, judgement))
        held.append(held_out)
    with concurrent.futures.ProcessPoolExecutor(a.jobs) as ex:
        results = list(ex.map(share, [os.path.join(base, f) for f, _, _, _ in rows], [c for _, _, c, _ in rows],
                              [a.spkdrv] * len(rows), [a.channel] * len(rows)))
    groups = {'tuned on': [], 'held out': []}
    for (f, ch, channels, _), (s, said), h in zip(rows, results, held):
        if s is None:
            print('%-45s tune %-6s FAILED %s' % (f, ch, said))
            continue
        if channels:
            groups['held out' if h else 'tuned on'].append(s)
        print('%-45s tune %-6s chosen %-12s %s' % (f, ch, chosen(said), '  -' if s != s else '%3.0f%%' % (100 * s)))
    groups['all'] = groups['tuned on'] + groups['held out']
    for name, shares in groups.items():
        if shares:
            print('%s: %d songs with a tune, mean %.1f%%, lowest %.1f%%, below 60%%: %d' % (
                name, len(shares), 100 * np.mean(shares), 100 * np.min(shares), sum(1 for s in shares if s < 0.6)))


if __name__ == '__main__':
    main()
