#!/usr/bin/python3
"""Which channel the default channel choice plays on every song that
make-songs.sh made, beside the channel with the most notes (the choice of
old), each described by the part it plays there: a line (one note at a time
mostly, several pitches), chords, bass (a bass program or a mean below G2)
or a pulse (under four pitches). The scores come from `spkdrv -v render`.

  channel_table.py SONG_DIR [SPKDRV]

Prints a Markdown table, then the count of each part for both choices.
"""
import collections
import os
import re
import subprocess
import sys

NAMES = 'C C# D D# E F F# G G# A A# B'.split()
ROW = re.compile(r'([* ]) channel +(\d+): score +(-?[\d.]+), +(\d+) notes, one at a time +(\d+)%, sounding +(\d+)%, '
                 r'+(\d+) pitches around (\S+) *, steps +(\d+)%, variety +(\d+)%, +([\d.]+) a second, '
                 r'program +(-?\d+)(?:, "(.*)")?')


def key(name):
    m = re.match(r'([A-G]#?)(-?\d+)', name)
    return NAMES.index(m.group(1)) + 12 * (int(m.group(2)) + 1)


def part(c):
    if 33 <= c['program'] <= 40 or c['mean'] < 43:
        return 'bass'
    if c['pitches'] < 4:
        return 'pulse'
    if c['mono'] < 60:
        return 'chords'
    return 'line'


def channels(spkdrv, song):
    r = subprocess.run([spkdrv, '-v', 'render', song, '--duration', '0.01', '-o', '/dev/null'],
                       capture_output=True, text=True)
    out = []
    for line in r.stderr.splitlines():
        m = ROW.match(line)
        if m:
            out.append({'chosen': m.group(1) == '*', 'channel': int(m.group(2)), 'notes': int(m.group(4)),
                        'mono': int(m.group(5)), 'cover': int(m.group(6)), 'pitches': int(m.group(7)),
                        'mean': key(m.group(8)), 'program': int(m.group(12)), 'name': m.group(13) or ''})
    return out


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 1
    folder = argv[1]
    spkdrv = argv[2] if len(argv) > 2 else 'build/cli/spkdrv'
    songs = sorted(f for f in os.listdir(folder) if f.endswith('.mid'))
    print('| song | most notes | part | chosen | part | one at a time | sounding | pitches | name |')
    print('|---|---|---|---|---|---|---|---|---|')
    counts = {'most notes': collections.Counter(), 'chosen': collections.Counter()}
    for s in songs:
        cs = channels(spkdrv, os.path.join(folder, s))
        if not cs:
            print(f'| {s} | no channel with notes | | | | | | | |')
            continue
        new = next(c for c in cs if c['chosen'])
        old = max(cs, key=lambda c: (c['notes'], -c['channel']))
        counts['most notes'][part(old)] += 1
        counts['chosen'][part(new)] += 1
        print(f"| {s[:-4]} | {old['channel']} | {part(old)} | {new['channel']} | {part(new)} | {new['mono']}% | "
              f"{new['cover']}% | {new['pitches']} | {new['name'][:24]} |")
    print()
    for k, c in counts.items():
        print(f'{k}: ' + ', '.join(f'{n} {p}' for p, n in c.most_common()) + f' (of {sum(c.values())} songs)')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
