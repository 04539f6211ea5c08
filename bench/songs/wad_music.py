#!/usr/bin/python3
"""Writes the MIDI music lumps of WAD files as .mid files.

  wad_music.py OUT_DIR WAD...

A WAD is a 12-byte header ("IWAD" or "PWAD", the lump count and the offset
of the directory, little-endian) and a directory of 16-byte entries (offset,
size, 8-byte name padded with zeros). Music lumps whose data is a Standard
MIDI File are written as OUT_DIR/NAME.mid (lower case, without the "D_"
prefix); a lump whose bytes were already written from an earlier WAD is left
out. Prints one line a file written.
"""
import hashlib
import os
import struct
import sys


def lumps(path):
    with open(path, 'rb') as f:
        data = f.read()
    ident, count, directory = struct.unpack_from('<4sii', data, 0)
    if ident not in (b'IWAD', b'PWAD'):
        raise SystemExit('%s: not a WAD file' % path)
    if count < 0 or directory < 0 or directory + 16 * count > len(data):
        raise SystemExit('%s: the lump directory lies outside the file' % path)
    for i in range(count):
        offset, size, name = struct.unpack_from('<ii8s', data, directory + 16 * i)
        if offset < 0 or size < 0 or offset + size > len(data):
            raise SystemExit('%s: lump %d lies outside the file' % (path, i))
        yield name.rstrip(b'\0').decode('ascii', 'replace'), data[offset:offset + size]


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 1
    out = argv[1]
    os.makedirs(out, exist_ok=True)
    seen = set()
    for wad in argv[2:]:
        prefix = os.path.splitext(os.path.basename(wad))[0]
        for name, data in lumps(wad):
            if not name.startswith('D_') or not data.startswith(b'MThd'):
                continue
            digest = hashlib.sha256(data).hexdigest()
            if digest in seen:
                continue
            seen.add(digest)
            path = os.path.join(out, '%s-%s.mid' % (prefix, name[2:].lower()))
            with open(path, 'wb') as f:
                f.write(data)
            print(path)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
