#!/usr/bin/python3
"""Joins Standard MIDI Files end to end into one format 0 file, for the
benchmarks that need a long real song (each file's tempo map is kept; its
ticks are rescaled to the first file's resolution).

  join_songs.py OUT.mid IN.mid...
"""
import sys

import mido


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 1
    songs = [mido.MidiFile(p) for p in argv[2:]]
    ppqn = songs[0].ticks_per_beat
    out = mido.MidiFile(type=0, ticks_per_beat=ppqn)
    track = mido.MidiTrack()
    carry = 0  # ticks since the last event written, across a join
    for song in songs:
        scale = ppqn / song.ticks_per_beat
        exact = 0.0
        last = 0
        for msg in mido.merge_tracks(song.tracks):
            exact += msg.time * scale
            now = round(exact)
            gap, last = now - last, now
            if msg.type == 'end_of_track':
                carry += gap
                continue
            track.append(msg.copy(time=gap + carry))
            carry = 0
    track.append(mido.MetaMessage('end_of_track', time=carry))
    out.tracks.append(track)
    out.save(argv[1])
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
