# The Python module on the installed library: its samples against those of
# the installed `spkdrv render` on the bundled songs, with and without numpy;
# errors with their codes; the Player's transport; info.
#   SPKDRV_PROGRAM: the spkdrv program to compare with; SPKDRV_SOURCE_DIR: the tree.
import array
import os
import struct
import subprocess

import pytest

import spkdrv

SOURCE = os.environ.get("SPKDRV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
PROGRAM = os.environ.get("SPKDRV_PROGRAM", "spkdrv")
EXAMPLES = os.path.join(SOURCE, "examples")


def example(name):
    return os.path.join(EXAMPLES, name)


def wav_data(path):
    """The bytes of a WAV file's data chunk."""
    with open(path, "rb") as f:
        raw = f.read()
    pos = 12
    while pos + 8 <= len(raw):
        cid, size = struct.unpack_from("<4sI", raw, pos)
        if cid == b"data":
            return raw[pos + 8:pos + 8 + size]
        pos += 8 + size + (size & 1)
    raise AssertionError(path + " has no data chunk")


def cli_render(tmp_path, song, sequence, float_samples):
    out = tmp_path / ("%s-%d-%s.wav" % (os.path.basename(song), sequence, float_samples))
    cmd = [PROGRAM, "render", song, "-s", str(sequence), "-o", str(out)] + (["--float"] if float_samples else [])
    subprocess.run(cmd, check=True, capture_output=True)
    return wav_data(str(out))


SONGS = [(name, s) for name, count in (("tune.xmi", 1), ("tunes.xmi", 3)) for s in range(count)]
SONGS += [("forever.xmi", 0)]


@pytest.mark.parametrize("name,sequence", SONGS)
def test_samples_equal_those_of_spkdrv_render(tmp_path, name, sequence):
    song = example(name)
    for dtype, float_samples in (("int16", False), ("float32", True)):
        expected = cli_render(tmp_path, song, sequence, float_samples)
        got = spkdrv.render(song, sequence=sequence, dtype=dtype)
        assert got.dtype.name == dtype
        assert got.tobytes() == expected, "%s sequence %d %s" % (name, sequence, dtype)


def test_without_numpy_the_samples_come_as_an_array(monkeypatch):
    song = example("tunes.xmi")
    with_numpy = spkdrv.render(song, sequence=1)
    monkeypatch.setattr(spkdrv, "_numpy", None)
    plain = spkdrv.render(song, sequence=1)
    assert isinstance(plain, array.array) and plain.typecode == "h"
    assert plain.tobytes() == with_numpy.tobytes()
    with spkdrv.Player(song, sequence=1) as p:
        block = p.render(1000, dtype="float32")
        assert isinstance(block, array.array) and block.typecode == "f" and len(block) == 1000


def test_a_path_and_its_bytes_give_the_same_samples():
    song = example("tune.xmi")
    with open(song, "rb") as f:
        data = f.read()
    assert spkdrv.render(data, rate=22050).tobytes() == spkdrv.render(song, rate=22050).tobytes()
    assert spkdrv.render(bytearray(data), limit_ms=1000).size == 48000


# A Standard MIDI file cut inside its first note-on.
TRUNCATED_MIDI = b"MThd\0\0\0\6\0\0\0\1\0\x60MTrk\0\0\0\x40\0\x90\x40"


@pytest.mark.parametrize(
    "song,options,code,words",
    [
        (b"hello, not music", {}, spkdrv.ERROR_NOT_A_SONG, "not an XMID file"),
        (TRUNCATED_MIDI, {}, spkdrv.ERROR_MALFORMED, "at byte"),
        (example("tune.xmi"), {"sequence": 4}, spkdrv.ERROR_NO_SEQUENCE, "no sequence 4"),
        (example("tune.xmi"), {"rate": 7999}, spkdrv.ERROR_ARGUMENT, "sample rate"),
        (example("tune.xmi"), {"channel": 17}, spkdrv.ERROR_ARGUMENT, "channel"),
        (example("tune.xmi"), {"speaker": "big"}, spkdrv.ERROR_ARGUMENT, "speaker"),
        (example("tune.xmi"), {"loops": "two"}, spkdrv.ERROR_ARGUMENT, "options"),
        (example("forever.xmi"), {"loops": 0}, spkdrv.ERROR_ARGUMENT, "endless"),
    ],
)
def test_errors_carry_the_code_and_the_message(song, options, code, words):
    with pytest.raises(spkdrv.Error) as caught:
        spkdrv.render(song, **options)
    e = caught.value
    assert e.code == code, e.message
    assert e.name == spkdrv._RESULT_NAMES[code]
    assert words in str(e)
    assert (e.offset is not None) == (song == TRUNCATED_MIDI)


def test_the_edges_of_the_options_are_taken():
    assert spkdrv.render(example("tunes.xmi"), sequence=2, rate=8000, tempo=1000).size > 0
    assert spkdrv.render(example("tunes.xmi"), sequence=2, rate=192000, channel=16, tempo=1).size > 0


def test_info_gives_the_facts_of_the_song():
    facts = spkdrv.info(example("tunes.xmi"), sequence=2)
    assert facts["sequences"] == 3
    assert facts["sequence"] == 2
    assert 1 <= facts["channel"] <= 16 and facts["channel_reason"]
    assert facts["endless"] is False
    assert facts["frames"] == spkdrv.render(example("tunes.xmi"), sequence=2).size
    assert facts["length"] == pytest.approx(facts["frames"] / 48000)
    endless = spkdrv.info(example("forever.xmi"), loops=0)
    assert endless["endless"] is True and endless["length"] is None and endless["frames"] == 0


# A Standard MIDI file that bends the format once: the data bytes after a
# meta event are read with the running status before it.
BENT_MIDI = bytes.fromhex("4d546864 00000006 0000 0001 0060 4d54726b 00000010 00903c40 00ff010174 103c00 00ff2f00")


def test_the_warnings_are_those_spkdrv_render_prints(tmp_path):
    bent = tmp_path / "bent.mid"
    bent.write_bytes(BENT_MIDI)
    said = subprocess.run([PROGRAM, "render", str(bent), "-o", str(tmp_path / "bent.wav")], check=True,
                          capture_output=True, text=True).stderr.splitlines()
    prefix = "%s: warning: " % bent
    expected = [line[len(prefix):] for line in said if line.startswith(prefix)]
    assert expected == ["a data byte after a meta or SysEx event read with the running status before it "
                        "(1 time, first at byte 32)"]
    with spkdrv.Player(BENT_MIDI, channel="top") as p:
        assert p.warnings == expected
    assert spkdrv.info(str(bent))["warnings"] == expected
    assert spkdrv.info(example("tune.xmi"))["warnings"] == []


def test_notes_a_full_note_queue_lost_are_counted_as_render_says(tmp_path):
    # 64 held notes under a tune: 33 of them end early to make room.
    held = tmp_path / "held.xmi"
    subprocess.run([PROGRAM, "asm", os.path.join(SOURCE, "tests", "audio", "fixtures", "held.xmt"), "-o", str(held)],
                   check=True, capture_output=True)
    said = subprocess.run([PROGRAM, "render", str(held), "-o", str(tmp_path / "held.wav")], check=True,
                          capture_output=True, text=True).stdout
    assert ", 33 cut short by a full note queue," in said
    for song, cut in ((str(held), 33), (example("tune.xmi"), 0)):
        with spkdrv.Player(song) as p:
            while p.skip(1 << 16) == 1 << 16:
                pass
            assert (p.notes_cut, p.notes_dropped) == (cut, 0), song


def test_a_song_of_unknown_length_renders_to_its_end():
    # The loop count comes from the host's indirect values: length 0, unknown.
    events = bytes.fromhex("b17300 b17403 9145643c 78 b1757f ff2f00")
    evnt = b"EVNT" + len(events).to_bytes(4, "big") + events
    song = b"FORM" + (4 + len(evnt)).to_bytes(4, "big") + b"XMID" + evnt
    facts = spkdrv.info(song, rate=8000, limit_ms=1000)
    assert facts["endless"] is False and facts["length"] == 0 and facts["frames"] == 0
    assert spkdrv.render(song, rate=8000, limit_ms=1000).size == 8000
    assert spkdrv.sequence_count(example("tunes.xmi")) == 3
    with pytest.raises(spkdrv.Error) as caught:
        spkdrv.sequence_count(b"nothing of the kind")
    assert caught.value.code == spkdrv.ERROR_NOT_A_SONG


def test_the_player_moves_through_the_song_as_a_full_render():
    song = example("tune.xmi")
    whole = spkdrv.render(song, dtype="float32")
    with spkdrv.Player(song) as p:
        p.skip(48000 * 12)
        p.seek(5.0)
        assert p.position == 5.0
        rest = p.render(len(whole))
        assert rest.tobytes() == whole[5 * 48000:].tobytes()
        assert p.end == "song" and len(p.render(10)) == 0
    with spkdrv.Player(song) as p:
        p.set_tempo(200)
        assert p.tempo == 200
        assert p.length == pytest.approx(14.0, abs=0.05)
        p.halt()
        p.skip(4800)
        assert p.position == 0
        p.resume()
        p.set_volume(50)
        assert p.volume == 50
        with pytest.raises(spkdrv.Error) as caught:
            p.set_tempo(0)
        assert caught.value.code == spkdrv.ERROR_ARGUMENT and "tempo" in caught.value.message
        p.jump_to_marker(2)
        assert p.channel == spkdrv.info(song)["channel"]
    p.close()
    with pytest.raises(spkdrv.Error):
        p.position


def test_the_version_is_the_library_s():
    major, minor, patch = (int(x) for x in spkdrv.version().split("."))
    assert spkdrv.version_number() == major * 1000000 + minor * 1000 + patch
