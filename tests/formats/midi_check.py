#!/usr/bin/python3
"""Standard MIDI files for the tests, read and written by an independent
MIDI library (mido), not by spkdrv's own code.

  midi_check.py make DIR          writes the test songs into DIR
  midi_check.py length FILE       the file's length in seconds, as mido computes it
  midi_check.py notes FILE        the file's notes, one a line: channel key velocity start length
  midi_check.py names FILE        "CHANNELS NAME" for each track with notes
  midi_check.py shape FILE        "format F, T tracks, C controllers N" for each controller number N used
  midi_check.py compare A B       every note of A is in B (same channel, key and velocity,
                                  start and length within one 1/120 s tick), and B has no others
"""
import sys

import mido

TICK = 1 / 120


def notes(path):
    """(channel, key, velocity, start, length) of every note, in seconds, as
    a synthesizer sounds them: one voice a channel and key, so a new strike
    ends the note sounding (two strikes at once are one note), a note-off
    ends the note sounding, and a note-off with none is nothing."""
    sounding = {}
    out = []
    now = 0.0
    for msg in mido.MidiFile(path):
        now += msg.time
        if msg.type not in ('note_on', 'note_off'):
            continue
        key = (msg.channel, msg.note)
        if key in sounding:
            start, velocity = sounding[key]
            struck = msg.type == 'note_on' and msg.velocity > 0
            if not (struck and now == start):
                out.append((msg.channel, msg.note, velocity, start, now - start))
            del sounding[key]
        if msg.type == 'note_on' and msg.velocity > 0:
            sounding[key] = (now, msg.velocity)
    for (channel, key), (start, velocity) in sounding.items():
        out.append((channel, key, velocity, start, now - start))
    return sorted(out, key=lambda n: (n[3], n[0], n[1]))


def names(path):
    """The name of each track that has notes, one a line: channel name."""
    for t in mido.MidiFile(path).tracks:
        name = next((m.name for m in t if m.type == 'track_name'), '')
        channels = sorted({m.channel for m in t if m.type == 'note_on'})
        if channels:
            print(' '.join(map(str, channels)), name)


def compare(a_path, b_path):
    a, b = notes(a_path), notes(b_path)
    faults = []
    unmatched = list(b)
    for n in a:
        match = None
        for m in unmatched:
            if m[:3] == n[:3] and abs(m[3] - n[3]) <= TICK + 1e-6 and abs(m[4] - n[4]) <= TICK + 1e-6:
                match = m
                break
        if match is None:
            faults.append('missing in %s: %r' % (b_path, n))
        else:
            unmatched.remove(match)
    faults += ['extra in %s: %r' % (b_path, m) for m in unmatched]
    for f in faults[:10]:
        print(f)
    print('%d notes, %d kept, %d faults' % (len(a), len(a) - len(faults), len(faults)))
    return 1 if faults else 0


def track(*messages):
    t = mido.MidiTrack()
    t.extend(messages)
    return t


def note(channel, key, velocity, wait, length, off_as_zero=False):
    """A note-on after `wait` ticks and its note-off `length` ticks later."""
    off = (mido.Message('note_on', channel=channel, note=key, velocity=0, time=length) if off_as_zero
           else mido.Message('note_off', channel=channel, note=key, velocity=64, time=length))
    return [mido.Message('note_on', channel=channel, note=key, velocity=velocity, time=wait), off]


def make(folder):
    # Format 1, PPQN 480: a tempo map in its own track (changes in the
    # middle of notes), a melody with velocity-0 note-offs, a bass on the
    # same channel in another track, a chord on a third channel, and a rest
    # of 1.5 s at the end.
    f = mido.MidiFile(type=1, ticks_per_beat=480)
    f.tracks.append(track(
        mido.MetaMessage('time_signature', numerator=3, denominator=4, time=0),
        mido.MetaMessage('set_tempo', tempo=600000, time=0),
        mido.MetaMessage('set_tempo', tempo=428571, time=1000),
        mido.MetaMessage('marker', text='B', time=0),
        mido.MetaMessage('set_tempo', tempo=750001, time=1111),
        mido.MetaMessage('end_of_track', time=3000)))
    melody = [mido.Message('program_change', channel=1, program=12, time=0)]
    for i in range(24):
        melody += note(1, 60 + (i * 5) % 19, 60 + i, 7 if i else 0, 113 + (i % 3) * 50, off_as_zero=i % 2 == 0)
    f.tracks.append(track(*melody, mido.MetaMessage('end_of_track', time=0)))
    bass = []
    for i in range(8):
        bass += note(1, 36 + i, 90, 100 if i else 37, 333)
    f.tracks.append(track(*bass))
    chord = []
    for k in (48, 52, 55):
        chord.append(mido.Message('note_on', channel=4, note=k, velocity=70, time=0))
    chord.append(mido.Message('note_off', channel=4, note=48, velocity=0, time=2400))
    chord.append(mido.Message('note_off', channel=4, note=52, velocity=0, time=1))
    chord.append(mido.Message('note_off', channel=4, note=55, velocity=0, time=0))
    f.tracks.append(track(*chord))
    f.save(folder + '/song1.mid')

    # Format 0, PPQN 96 at 120 bpm: a step of 0.625 ticks, so rounding every
    # step would drift; a note still sounding at the end.
    f = mido.MidiFile(type=0, ticks_per_beat=96)
    t = [mido.MetaMessage('set_tempo', tempo=500000, time=0)]
    for i in range(200):
        t += note(1, 50 + i % 30, 100, 1, 3)
    t.append(mido.Message('note_on', channel=1, note=90, velocity=100, time=5))
    t.append(mido.MetaMessage('end_of_track', time=200))
    f.tracks.append(track(*t))
    f.save(folder + '/song0.mid')

    # Format 2: two independent patterns with their own tempos.
    f = mido.MidiFile(type=2, ticks_per_beat=120)
    for tempo, base in ((400000, 60), (900000, 72)):
        t = [mido.MetaMessage('set_tempo', tempo=tempo, time=0)]
        for i in range(6):
            t += note(1, base + i, 100, 30 if i else 0, 90)
        f.tracks.append(track(*t))
    f.save(folder + '/patterns.mid')

    # Format 1, PPQN 96: keys struck again while they sound, in one track
    # and from another track on the same channel, twice at once, with
    # surplus note-offs; named tracks (one name in Latin-1).
    f = mido.MidiFile(type=1, ticks_per_beat=96)
    on = lambda k, t, ch=0: mido.Message('note_on', channel=ch, note=k, velocity=90, time=t)
    off = lambda k, t, ch=0: mido.Message('note_off', channel=ch, note=k, velocity=0, time=t)
    f.tracks.append(track(mido.MetaMessage('track_name', name='Strums', time=0),
                          on(60, 0), on(64, 0), on(60, 48), on(64, 0), off(60, 48), off(64, 0), off(60, 10), off(64, 0),
                          on(67, 20), on(67, 0), off(67, 30), off(67, 0)))
    f.tracks.append(track(mido.MetaMessage('track_name', name='Echo', time=0), on(60, 24), off(60, 200)))
    f.tracks.append(track(mido.MetaMessage('track_name', name='Sp\xe5r 3 ', time=0), on(72, 250, 3), off(72, 40, 3)))
    f.save(folder + '/restrike.mid')


def main(argv):
    if len(argv) == 3 and argv[1] == 'make':
        make(argv[2])
    elif len(argv) == 3 and argv[1] == 'length':
        print('%.6f' % mido.MidiFile(argv[2]).length)
    elif len(argv) == 3 and argv[1] == 'notes':
        for n in notes(argv[2]):
            print('%d %d %d %.6f %.6f' % n)
    elif len(argv) == 3 and argv[1] == 'names':
        names(argv[2])
    elif len(argv) == 3 and argv[1] == 'shape':
        f = mido.MidiFile(argv[2])
        controls = sorted({m.control for t in f.tracks for m in t if m.type == 'control_change'})
        print('format %d, %d tracks, controllers %s' % (f.type, len(f.tracks), ' '.join(map(str, controls))))
    elif len(argv) == 4 and argv[1] == 'compare':
        return compare(argv[2], argv[3])
    else:
        print(__doc__, file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
