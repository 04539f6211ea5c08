#!/usr/bin/python3
"""channels.py SONG.mid...: for judging by hand which channel carries the
tune, before any choice is run: per channel its name, program, notes, the
share of its sounding time in chords, the share of the song it sounds,
its register (mean key and range) and its pace (onsets a second while it
sounds)."""
import sys

import numpy as np

import midi_notes

NAMES = 'C C# D D# E F F# G G# A A# B'.split()


def name(k):
    return '%s%d' % (NAMES[int(k) % 12], int(k) // 12 - 1)


def describe(path):
    notes, names, programs, length = midi_notes.read(path)
    print('== %s  (%.0f s)' % (path, length))
    frame = 0.05
    n = int(length / frame) + 1
    for c in sorted({x[2] for x in notes}):
        ns = [x for x in notes if x[2] == c]
        depth = np.zeros(n + 1)
        for s, e, _, _ in ns:
            a, b = int(s / frame), max(int(s / frame) + 1, int(e / frame))
            depth[a:b] += 1
        sounding = (depth >= 1).sum()
        chords = (depth >= 2).sum() / max(1, sounding)
        keys = np.array([x[3] for x in ns])
        pace = len(ns) / max(frame, sounding * frame)
        print('  ch %2d %-28.28s prog %3s %5d notes  chords %3.0f%%  sounds %3.0f%%  keys %s..%s mean %s  %4.1f/s' % (
            c + 1, names.get(c, ''), programs.get(c, '-'), len(ns), 100 * chords, 100 * sounding / n,
            name(keys.min()), name(keys.max()), name(keys.mean()), pace))


for p in sys.argv[1:]:
    describe(p)
