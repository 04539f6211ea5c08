#!/usr/bin/env bash
# spkdrv roll from the outside: PNG, SVG and the display list as JSON, each
# checked with a real decoder at the width asked for; bad input and options
# with their exit status and no picture left behind.
#   roll_cli_test.sh SPKDRV EXAMPLES WORKDIR
set -u
spkdrv=$1
examples=$2
work=$3
# shellcheck source=../tools/cli_expect.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tools/cli_expect.sh"
enter_workdir "$work"

# check KIND FILE WIDTH: the file decodes as KIND and is WIDTH pixels wide.
check() {
  if python3 - "$@" <<'PY'
import json, struct, sys, xml.etree.ElementTree as ET, zlib
kind, path, width = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(path, 'rb').read()
if kind == 'png':
    assert data[:8] == b'\x89PNG\r\n\x1a\n'
    pos, idat, size = 8, b'', None
    while pos < len(data):
        n, = struct.unpack('>I', data[pos:pos + 4])
        tag, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        crc, = struct.unpack('>I', data[pos + 8 + n:pos + 12 + n])
        assert zlib.crc32(tag + body) == crc, tag
        if tag == b'IHDR':
            w, h, depth, colour = struct.unpack('>IIBB', body[:10])
            channels = {2: 3, 6: 4}[colour]
            size = (w, h, channels)
        elif tag == b'IDAT':
            idat += body
        pos += 12 + n
        if tag == b'IEND':
            break
    w, h, channels = size
    assert w == width and h > 100, size
    assert len(zlib.decompress(idat)) == h * (1 + w * channels)
elif kind == 'svg':
    root = ET.fromstring(data)
    assert root.tag.endswith('svg') and root.get('width') == f'{width}px', root.attrib
    assert len(root.findall('.//{http://www.w3.org/2000/svg}rect')) + len(root.findall('.//{http://www.w3.org/2000/svg}path')) > 50
else:
    j = json.loads(data)
    assert j['width'] == width and j['height'] > 100
    kinds = {item['kind'] for item in j['items']}
    assert kinds == {'rect', 'line', 'text'}, kinds
    assert any(i['kind'] == 'text' and i['text'] == 'marker 2' for i in j['items'])
PY
  then ok; else bad "$1 $2: not a valid picture of width $3"; fi
}

tune=$examples/tune.xmi
expect png 0 "roll.png: 900x" -- "$spkdrv" roll "$tune" -o roll.png --width 900
check png roll.png 900
expect svg 0 "roll.svg: 640x" -- "$spkdrv" roll "$tune" -o roll.svg --width 640
check svg roll.svg 640
expect svg_flag 0 "SVG" -- "$spkdrv" roll "$tune" -o picture.img --svg
check svg picture.img 1600
expect json 0 "display list" -- "$spkdrv" roll "$tune" -o roll.json --width 1000
check json roll.json 1000
expect window 0 "0:04.00 to 0:08.00" -- "$spkdrv" roll "$tune" -o part.png --from 4 --to 8
expect tune_notes 0 "52 notes sounded, 0 stolen, 0 cut short, 14 on other channels" -- "$spkdrv" roll "$tune" -o again.png
expect top 0 "channel 2 plays the top line" -- "$spkdrv" roll "$tune" -o top.png --channel top
expect top_arrangement 0 "53 notes sounded, 0 stolen, 0 cut short, 66 in the arrangement under the top line" -- \
  "$spkdrv" roll "$tune" -o top2.png --channel top
expect default_name 0 "tunes.png" -- "$spkdrv" roll "$examples/tunes.xmi" -s 2
expect top_sequence 0 "channel 2 plays the top line" -- "$spkdrv" roll "$examples/tunes.xmi" -s 2 --channel top -o top2.json
grep -q '"text":"tunes.xmi, sequence 2: the top line on the speaker' top2.json && ok || bad "top_sequence: the title names another sequence"

# A Standard MIDI file (told from its bytes), and an endless loop, which
# is shown for two minutes unless --to says otherwise.
python3 - <<'PY'
import struct
notes = b''.join(bytes([0, 0x91, k, 100, 60, 0x81, k, 0]) for k in (60, 62, 64, 65, 67))
track = b'\x00\xff\x03\x04Lead' + notes + b'\x00\xff\x2f\x00'
open('song.bin', 'wb').write(b'MThd' + struct.pack('>IHHH', 6, 0, 1, 120) + b'MTrk' + struct.pack('>I', len(track)) + track)
evnt = bytes([0xB1, 116, 0, 0x91, 60, 64, 60, 60, 0xB1, 117, 127, 0xFF, 0x2F, 0])
form = b'XMID' + b'EVNT' + struct.pack('>I', len(evnt)) + evnt
open('endless.xmi', 'wb').write(b'FORM' + struct.pack('>I', len(form)) + form)
PY
expect midi 0 "5 notes sounded, 0 stolen" -- "$spkdrv" roll song.bin -o midi.png
check png midi.png 1600
expect endless 0 "0:00.00 to 2:00.00, 240 notes sounded" -- "$spkdrv" roll endless.xmi -o endless.png
expect endless_to 0 "0:00.00 to 0:10.00, 20 notes sounded" -- "$spkdrv" roll endless.xmi -o endless10.png --to 10
expect dev_null 0 "/dev/null: 1600x" -- "$spkdrv" roll "$tune" -o /dev/null

# ---- bad input and options: no picture left behind ----
printf 'this is not music, not at all' >garbage.xmi
expect missing 2 "spkdrv roll: nothere.xmi: No such file or directory" -- "$spkdrv" roll nothere.xmi -o missing.png
expect garbage 2 'garbage.xmi: not an XMID file' -- "$spkdrv" roll garbage.xmi -o garbage.png
expect no_sequence 2 "there is no sequence 5" -- "$spkdrv" roll "$tune" -s 5 -o seq.png
expect exists 2 "roll.png: exists already" -- "$spkdrv" roll "$tune" -o roll.png
expect order 1 "--to must be later than --from" -- "$spkdrv" roll "$tune" -o order.png --from 5 --to 2
expect past_end 1 "the playback ends at 0:28.01" -- "$spkdrv" roll "$tune" -o late.png --from 100
expect narrow 1 "--width" -- "$spkdrv" roll "$tune" -o narrow.png --width 20
expect no_dir 2 "no/such/dir/x.png" -- "$spkdrv" roll "$tune" -o no/such/dir/x.png
for f in missing garbage seq order late narrow; do
  [ ! -e "$f.png" ] || bad "$f: a failed roll left $f.png behind"
done
leftovers=$(ls | grep -c '\.part-') 
[ "$leftovers" = 0 ] || bad "temporary files left behind: $(ls)"

finish
