"""Notes of a Standard MIDI File as a synthesizer sounds them, read with
mido: one voice a channel and key (a new strike ends the note sounding, a
note-off ends it, a note-off with none is nothing), times in seconds."""
import mido


def read(path):
    """(notes, names, programs, length): notes as (start, end, channel, key)
    sorted by start; names[channel] the track or instrument names of the
    tracks whose notes are on that channel; programs[channel] the first
    program change."""
    f = mido.MidiFile(path, clip=True)
    names = {}
    for t in f.tracks:
        name = ' / '.join(m.name.strip() for m in t if m.type in ('track_name', 'instrument_name') and m.name.strip())
        for c in {m.channel for m in t if m.type == 'note_on'}:
            if name and c not in names:
                names[c] = name
    programs = {}
    sounding = {}
    notes = []
    now = 0.0
    for msg in f:
        now += msg.time
        if msg.type == 'program_change' and msg.channel not in programs:
            programs[msg.channel] = msg.program
        if msg.type not in ('note_on', 'note_off'):
            continue
        key = (msg.channel, msg.note)
        if key in sounding:
            start = sounding.pop(key)
            if not (msg.type == 'note_on' and msg.velocity > 0 and now == start):
                notes.append((start, now, msg.channel, msg.note))
        if msg.type == 'note_on' and msg.velocity > 0:
            sounding[key] = now
    for (c, k), start in sounding.items():
        notes.append((start, now, c, k))
    notes.sort()
    return notes, names, programs, now
