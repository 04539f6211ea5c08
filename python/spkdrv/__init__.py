"""spkdrv: the PC-speaker sound driver as a music player, for Python.

A thin layer on libspkdrv's C API (through ctypes): the samples are exactly
those of ``spkdrv render`` for the same options.

    import spkdrv
    samples = spkdrv.render("tune.xmi")            # numpy int16 array, 48000 Hz mono
    facts = spkdrv.info("tune.xmi")                 # dict: sequences, channel, length, ...
    with spkdrv.Player(song_bytes, rate=44100) as p:
        p.seek(10.0)
        block = p.render(4096, dtype="float32")

Songs are XMID or Standard MIDI files, given as a path or as bytes. Without
numpy, sample arrays are ``array.array`` ('h' for int16, 'f' for float32).
Failures raise ``spkdrv.Error``, which carries the library's result code.

The library is found as libspkdrv.so.0 on the system's library path, or at
the path in the environment variable SPKDRV_LIBRARY.
"""

import array as _array
import ctypes as _ct
import ctypes.util as _ctutil
import os as _os

try:
    import numpy as _numpy
except ImportError:  # pragma: no cover - exercised by the tests through _numpy = None
    _numpy = None

__all__ = ["Error", "Player", "render", "info", "sequence_count", "version", "version_number", "CHANNEL_TOP"]


def _load_library():
    path = _os.environ.get("SPKDRV_LIBRARY")
    if path:
        return _ct.CDLL(path)
    try:
        return _ct.CDLL("libspkdrv.so.0")
    except OSError:
        found = _ctutil.find_library("spkdrv")
        if found:
            return _ct.CDLL(found)
        raise ImportError("libspkdrv.so.0 was not found: install libspkdrv0, or set SPKDRV_LIBRARY to its path")


_lib = _load_library()

# ---- the C API's types, as <spkdrv/player.h> declares them ----

CHANNEL_TOP = -1
_SPEAKERS = {"flat": 0, "pc": 1}
_ENDS = {0: "playing", 1: "song", 2: "loops", 3: "limit", 4: "safety"}

# spkdrv_result
OK = 0
END_OF_SONG = 1
_RESULT_NAMES = {
    0: "OK",
    1: "END_OF_SONG",
    -1: "ERROR_ARGUMENT",
    -2: "ERROR_NOT_A_SONG",
    -3: "ERROR_MALFORMED",
    -4: "ERROR_TOO_LARGE",
    -5: "ERROR_NO_SEQUENCE",
    -6: "ERROR_NO_MEMORY",
    -7: "ERROR_BUSY",
    -8: "ERROR_REFUSED",
    -9: "ERROR_INTERNAL",
}
for _code, _name in _RESULT_NAMES.items():
    globals()[_name] = _code


class _Options(_ct.Structure):
    _fields_ = [
        ("struct_size", _ct.c_uint32),
        ("sample_rate", _ct.c_uint32),
        ("sequence", _ct.c_int32),
        ("channel", _ct.c_int32),
        ("tempo_percent", _ct.c_int32),
        ("loops", _ct.c_int32),
        ("fade_ms", _ct.c_int32),
        ("limit_ms", _ct.c_int32),
        ("limit_fade_ms", _ct.c_int32),
        ("speaker", _ct.c_int32),
    ]


class _Status(_ct.Structure):
    _fields_ = [
        ("result", _ct.c_int32),
        ("reserved", _ct.c_int32),
        ("offset", _ct.c_int64),
        ("message", _ct.c_char * 256),
    ]


def _declare(name, restype, *argtypes):
    f = getattr(_lib, name)
    f.restype = restype
    f.argtypes = list(argtypes)
    return f


_P = _ct.c_void_p
_options_init = _declare("spkdrv_player_options_init", None, _ct.POINTER(_Options))
_open = _declare("spkdrv_player_open_status", _P, _ct.c_char_p, _ct.c_size_t, _ct.POINTER(_Options), _ct.POINTER(_Status))
_close = _declare("spkdrv_player_close", None, _P)
_render_s16 = _declare("spkdrv_player_render_s16", _ct.c_size_t, _P, _ct.c_void_p, _ct.c_size_t)
_render_f32 = _declare("spkdrv_player_render_f32", _ct.c_size_t, _P, _ct.c_void_p, _ct.c_size_t)
_skip = _declare("spkdrv_player_skip", _ct.c_size_t, _P, _ct.c_size_t)
_result = _declare("spkdrv_player_result", _ct.c_int, _P)
_message = _declare("spkdrv_player_message", _ct.c_char_p, _P)
_result_text = _declare("spkdrv_result_text", _ct.c_char_p, _ct.c_int32)
_version = _declare("spkdrv_version", _ct.c_char_p)
_version_number = _declare("spkdrv_version_number", _ct.c_int32)
_sequence_count = _declare("spkdrv_sequence_count_status", _ct.c_int32, _ct.c_char_p, _ct.c_size_t, _ct.POINTER(_Status))
_channel = _declare("spkdrv_player_channel", _ct.c_int32, _P)
_channel_reason = _declare("spkdrv_player_channel_reason", _ct.c_char_p, _P)
_length = _declare("spkdrv_player_length", _ct.c_double, _P)
_length_frames = _declare("spkdrv_player_length_frames", _ct.c_uint64, _P)
_endless = _declare("spkdrv_player_endless", _ct.c_int32, _P)
_position = _declare("spkdrv_player_position", _ct.c_double, _P)
_seek = _declare("spkdrv_player_seek", _ct.c_int, _P, _ct.c_double)
_end = _declare("spkdrv_player_end", _ct.c_int32, _P)
_notes_sounded = _declare("spkdrv_player_notes_sounded", _ct.c_uint64, _P)
_notes_cut = _declare("spkdrv_player_notes_cut", _ct.c_uint64, _P)
_notes_dropped = _declare("spkdrv_player_notes_dropped", _ct.c_uint64, _P)
_warning_count = _declare("spkdrv_player_warning_count", _ct.c_int32, _P)
_warning = _declare("spkdrv_player_warning", _ct.c_char_p, _P, _ct.c_int32)
_halt = _declare("spkdrv_player_halt", _ct.c_int, _P)
_continue = _declare("spkdrv_player_continue", _ct.c_int, _P)
_set_tempo = _declare("spkdrv_player_set_tempo", _ct.c_int, _P, _ct.c_int32, _ct.c_uint32)
_tempo = _declare("spkdrv_player_tempo", _ct.c_int32, _P)
_set_volume = _declare("spkdrv_player_set_volume", _ct.c_int, _P, _ct.c_int32, _ct.c_uint32)
_volume = _declare("spkdrv_player_volume", _ct.c_int32, _P)
_jump_to_marker = _declare("spkdrv_player_jump_to_marker", _ct.c_int, _P, _ct.c_int32)


class Error(Exception):
    """A call of libspkdrv that failed.

    code is its spkdrv_result (spkdrv.ERROR_NOT_A_SONG, ...), name that
    result's name ("ERROR_NOT_A_SONG"), message the library's one line, and
    offset the byte of the song at fault (None when unknown)."""

    def __init__(self, code, message, offset=None):
        self.code = code
        self.name = _RESULT_NAMES.get(code, "unknown result %d" % code)
        self.message = message
        self.offset = offset
        super().__init__(message if message else _result_text(code).decode())


def version():
    """The library's version, "MAJOR.MINOR.PATCH"."""
    return _version().decode()


def version_number():
    """The library's version as MAJOR * 1000000 + MINOR * 1000 + PATCH."""
    return _version_number()


def _song_bytes(song):
    if isinstance(song, (bytes, bytearray, memoryview)):
        return bytes(song)
    if isinstance(song, (str, _os.PathLike)):
        with open(song, "rb") as f:
            return f.read()
    raise TypeError("a song is a path or bytes, not %s" % type(song).__name__)


def _raise_status(status):
    offset = status.offset if status.offset >= 0 else None
    raise Error(status.result, status.message.decode("utf-8", "replace"), offset)


def _options(rate, sequence, channel, tempo, loops, fade_ms, limit_ms, limit_fade_ms, speaker):
    o = _Options()
    _options_init(_ct.byref(o))
    if channel is None:
        channel = 0
    if channel == "top":
        channel = CHANNEL_TOP
    if speaker not in _SPEAKERS:
        raise Error(-1, "speaker is 'flat' or 'pc', not %r" % (speaker,))
    try:
        o.sample_rate = rate
        o.sequence = sequence
        o.channel = channel
        o.tempo_percent = tempo
        o.loops = loops
        o.fade_ms = fade_ms
        o.limit_ms = limit_ms
        o.limit_fade_ms = limit_fade_ms
    except TypeError as e:
        raise Error(-1, "options: " + str(e)) from None
    o.speaker = _SPEAKERS[speaker]
    return o


_DTYPES = {"int16": ("h", 2, _render_s16), "float32": ("f", 4, _render_f32)}


def _buffer(frames, dtype):
    """A sample array of `frames` items and the address of its first."""
    if dtype not in _DTYPES:
        raise ValueError("dtype is 'int16' or 'float32', not %r" % (dtype,))
    code, size, _ = _DTYPES[dtype]
    if _numpy is not None:
        out = _numpy.zeros(frames, dtype=dtype)
        return out, out.ctypes.data
    out = _array.array(code, bytes(size * frames))
    return out, out.buffer_info()[0]


def _shrink(samples, n):
    if len(samples) == n:
        return samples
    return samples[:n].copy() if _numpy is not None else samples[:n]


class Player:
    """A song opened for playing: pull samples, move through it, change it.

    The options are those of spkdrv_player_options: rate (Hz), sequence,
    channel (0 or None: the default choice; 1..16; "top": the top line),
    tempo (percent), loops, fade_ms, limit_ms, limit_fade_ms and speaker
    ("flat" or "pc")."""

    _p = None  # the C player; None once closed or when the open failed

    def __init__(self, song, rate=48000, sequence=0, channel=0, tempo=100, loops=2, fade_ms=5000, limit_ms=0,
                 limit_fade_ms=0, speaker="flat"):
        data = _song_bytes(song)
        options = _options(rate, sequence, channel, tempo, loops, fade_ms, limit_ms, limit_fade_ms, speaker)
        status = _Status()
        self._p = _open(data, len(data), _ct.byref(options), _ct.byref(status))
        if not self._p:
            _raise_status(status)
        self.rate = rate

    def close(self):
        if self._p:
            _close(self._p)
            self._p = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()

    def _player(self):
        if not self._p:
            raise Error(-1, "the player is closed")
        return self._p

    def _check(self, code):
        if code < 0:
            raise Error(code, _message(self._player()).decode("utf-8", "replace"))
        return code

    # ---- samples ----
    def render(self, frames, dtype="float32"):
        """Up to `frames` samples (fewer only at the end of the song)."""
        samples, address = _buffer(frames, dtype)
        got = _DTYPES[dtype][2](self._player(), address, frames)
        self._check(_result(self._p))
        return _shrink(samples, got)

    def skip(self, frames):
        """Plays `frames` frames unheard; returns how many."""
        got = _skip(self._player(), frames)
        self._check(_result(self._p))
        return got

    # ---- transport ----
    def halt(self):
        self._check(_halt(self._player()))

    def resume(self):
        self._check(_continue(self._player()))

    def set_tempo(self, percent, ramp_ms=0):
        self._check(_set_tempo(self._player(), percent, ramp_ms))

    def set_volume(self, percent, ramp_ms=0):
        self._check(_set_volume(self._player(), percent, ramp_ms))

    def jump_to_marker(self, marker):
        self._check(_jump_to_marker(self._player(), marker))

    def seek(self, seconds):
        """Goes to `seconds` (down to the service call): what follows is what
        a render from the start gives there."""
        self._check(_seek(self._player(), float(seconds)))

    # ---- facts ----
    @property
    def tempo(self):
        return _tempo(self._player())

    @property
    def volume(self):
        return _volume(self._player())

    @property
    def position(self):
        """Seconds of the clock (time halted not counted)."""
        return _position(self._player())

    @property
    def length(self):
        """Seconds the render lasts on the same clock; None when endless."""
        seconds = _length(self._player())
        return None if seconds < 0 else seconds

    @property
    def length_frames(self):
        return _length_frames(self._player())

    @property
    def endless(self):
        return _endless(self._player()) == 1

    @property
    def end(self):
        """How the song ended: "playing", "song", "loops", "limit" or "safety"."""
        return _ENDS[_end(self._player())]

    @property
    def channel(self):
        return _channel(self._player())

    @property
    def channel_reason(self):
        return _channel_reason(self._player()).decode("utf-8", "replace")

    @property
    def notes_sounded(self):
        return _notes_sounded(self._player())

    @property
    def notes_cut(self):
        """Notes the full note queue ended early so far (spkdrv_player_notes_cut)."""
        return _notes_cut(self._player())

    @property
    def notes_dropped(self):
        """Notes the full note queue dropped so far (spkdrv_player_notes_dropped)."""
        return _notes_dropped(self._player())

    @property
    def warnings(self):
        """The rules of the MIDI format the song file bent, one line each, as
        `spkdrv render` prints them; [] for an XMID file."""
        p = self._player()
        return [_warning(p, i).decode("utf-8", "replace") for i in range(_warning_count(p))]


def sequence_count(song):
    """Sequences in the song; Error when it is no song."""
    data = _song_bytes(song)
    status = _Status()
    n = _sequence_count(data, len(data), _ct.byref(status))
    if n < 0:
        _raise_status(status)
    return n


def render(song, rate=48000, sequence=0, channel=0, tempo=100, loops=2, fade_ms=5000, limit_ms=0, limit_fade_ms=0,
           speaker="flat", dtype="int16"):
    """The whole song as mono samples, as `spkdrv render` writes them:
    a numpy array (int16, or float32 with dtype="float32"), or an
    array.array without numpy. An endless song needs loops or limit_ms."""
    with Player(song, rate, sequence, channel, tempo, loops, fade_ms, limit_ms, limit_fade_ms, speaker) as p:
        frames = p.length_frames
        if frames == 0 and p.length is None:
            raise Error(-1, "the song is endless with loops=0: give loops or limit_ms")
        if frames == 0:
            # Not known before the song ends: in blocks, to its end.
            block = 1 << 16
            parts = [p.render(block, dtype)]
            while len(parts[-1]) == block:
                parts.append(p.render(block, dtype))
            if _numpy is not None:
                return _numpy.concatenate(parts)
            for part in parts[1:]:
                parts[0].extend(part)
            return parts[0]
        samples = p.render(frames, dtype)
        extra = p.render(1, dtype)  # the song's end, or a sample the plan did not count
        if len(extra):
            raise Error(-9, "the render went on past its planned length")
        return samples


def info(song, sequence=0, channel=0, rate=48000, tempo=100, loops=2, fade_ms=5000, limit_ms=0, limit_fade_ms=0,
         speaker="flat"):
    """The song's facts as a dict: sequences, sequence, channel,
    channel_reason, endless, length (seconds, None when endless), frames,
    rate, version, warnings (the rules of the MIDI format the file bent)."""
    data = _song_bytes(song)
    count = sequence_count(data)
    with Player(data, rate, sequence, channel, tempo, loops, fade_ms, limit_ms, limit_fade_ms, speaker) as p:
        return {
            "sequences": count,
            "sequence": sequence,
            "channel": p.channel,
            "channel_reason": p.channel_reason,
            "endless": p.endless,
            "length": p.length,
            "frames": p.length_frames,
            "rate": rate,
            "version": version(),
            "warnings": p.warnings,
        }

del _code, _name
