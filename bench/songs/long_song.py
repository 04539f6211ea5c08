#!/usr/bin/python3
"""Writes a 10-minute Standard MIDI File of 15,000 notes (format 1, PPQN
480, four tracks, a tempo change every bar in the first track) for the
from-midi figures in formats/README.md.

  long_song.py OUT.mid
"""
import sys

import mido


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 1
    f = mido.MidiFile(type=1, ticks_per_beat=480)
    tempo = mido.MidiTrack()
    # 300 bars of 4 quarters at about 120 quarters a minute: 10 minutes.
    tempo.append(mido.MetaMessage('time_signature', numerator=4, denominator=4, time=0))
    for bar in range(300):
        tempo.append(mido.MetaMessage('set_tempo', tempo=500000 + (bar % 7 - 3) * 1000, time=0 if bar == 0 else 1920))
    tempo.append(mido.MetaMessage('end_of_track', time=1920))
    f.tracks.append(tempo)
    # 15,000 notes over four tracks: 3,750 each, one every 1920 * 300 / 3750 ticks.
    step = 1920 * 300 // 3750
    for t in range(4):
        track = mido.MidiTrack()
        track.append(mido.Message('program_change', channel=t, program=t * 8, time=0))
        for i in range(3750):
            key = 40 + (i * 7 + t * 5) % 40
            track.append(mido.Message('note_on', channel=t, note=key, velocity=80, time=0 if i == 0 else step // 2))
            track.append(mido.Message('note_off', channel=t, note=key, velocity=0, time=step - step // 2))
        f.tracks.append(track)
    f.save(argv[1])
    print('%s: %.1f s, %d notes' % (argv[1], f.length, 15000))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
