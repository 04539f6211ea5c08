#!/usr/bin/python3
"""The figures of every song that make-songs.sh made: the XMID's played
length (spkdrv info) against the MIDI file's own length (mido), the notes the
speaker sounds (spkdrv render), and the round trip MIDI -> XMID -> MIDI
checked note by note with mido.

  song_table.py SONG_DIR [SPKDRV]

Prints a Markdown table, then the totals.
"""
import json
import os
import re
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, '..', '..', 'tests', 'formats'))
import midi_check  # noqa: E402  (the note pairing the tests use)
import mido  # noqa: E402


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, check=True)


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 1
    folder = argv[1]
    spkdrv = argv[2] if len(argv) > 2 else os.path.join(here, '..', '..', 'build', 'cli', 'spkdrv')
    songs = sorted(f for f in os.listdir(folder) if f.endswith('.mid'))
    print('| song | MIDI length (mido) | XMID played (info) | difference | notes in the MIDI | notes sounded | round trip |')
    print('|---|---|---|---|---|---|---|')
    worst = 0.0
    kept_all = 0
    with tempfile.TemporaryDirectory() as tmp:
        for name in songs:
            mid = os.path.join(folder, name)
            xmi = mid[:-4] + '.xmi'
            midi_len = mido.MidiFile(mid).length
            report = json.loads(run(spkdrv, 'info', '--json', xmi).stdout)
            played = report['sequences'][0]['played_seconds']
            r = run(spkdrv, 'render', xmi, '-o', os.devnull, '--force')
            rendered = r.stdout + r.stderr
            sounded = re.search(r'(\d+) notes? sounded', rendered).group(1)
            back = os.path.join(tmp, 'back.mid')
            run(spkdrv, 'to-midi', xmi, '-o', back, '--force')
            a, b = midi_check.notes(mid), midi_check.notes(back)
            kept = sum(1 for n in a if in_set(b, n))
            kept_all += kept == len(a)
            worst = max(worst, abs(played - midi_len))
            trip = 'all %d kept' % len(a) if kept == len(a) else '%d of %d kept' % (kept, len(a))
            print('| %s | %.3f s | %.3f s | %+.4f s | %d | %s | %s |' % (
                name[:-4], midi_len, played, played - midi_len, len(a), sounded, trip))
    print()
    print('%d songs; largest length difference %.4f s (a tick is %.4f s); round trip keeps every note in %d' % (
        len(songs), worst, 1 / 120, kept_all))
    return 0


def in_set(notes, n):
    """n matches a note of `notes`: channel, key, velocity; start and length within a tick."""
    for m in notes:
        if m[:3] == n[:3] and abs(m[3] - n[3]) <= midi_check.TICK + 1e-6 and abs(m[4] - n[4]) <= midi_check.TICK + 1e-6:
            return True
    return False


if __name__ == '__main__':
    sys.exit(main(sys.argv))
