// Sequencer clock and event interpreter: the service call, the tempo
// accumulator, one tick (due notes, wait, events, beat clock), the event
// handlers, and the transport functions play and halt.
#include "frame/time_base.h"
#include "platform/interrupt_guard.h"
#include "sequencer/meta_events.h"
#include "sequencer/sequencer.h"

namespace spkdrv {

namespace {

constexpr u8 kMetaEndOfTrack = meta::kEndOfTrack;
constexpr u8 kMetaTimeSignature = meta::kTimeSignature;
constexpr u8 kMetaTempo = meta::kTempo;

constexpr i32 kTickUnits = 100;          // tempo_acc per tick
constexpr i32 kMaxTempoAcc = 0x7FFFFFFF;  // the accumulator saturates
constexpr u32 kTickSixteenthsUs = 16'000'000 / kServiceCallsPerSecond; // a tick in sixteenths of a microsecond, rounded down
static_assert(kTickSixteenthsUs == 133333);
constexpr u32 kControllerBytes = midi::message_bytes(midi::kControlChange);

// The budget after an event that took `extra` units beyond the one every
// event takes (which the reader's loop counts), never below that one.
constexpr u32 spend(u32 budget, u32 extra) { return budget > extra ? budget - extra : 1; }

// beat_step for a time signature whose beat is the note value 2^-pow:
// one tick scaled to the beat, wrapping in 32 bits as the field does.
i32 beat_step_for(u8 pow) {
  if (pow >= 2) {
    const u32 shift = pow - 2u;
    return shift >= 32 ? 0 : as_i32(kTickSixteenthsUs << shift);
  }
  return static_cast<i32>(kTickSixteenthsUs >> (2u - pow));
}

}  // namespace

void Sequencer::drv_serve() {
  if (serve_depth_ != 0) return;
  if (slot_count_ != 0) serve_all();
  synth_.vibrato_step();
}

void Sequencer::serve_all() {
  // The counter is 0 here (drv_serve turns a nested call away), and 0 again
  // at the end: a drv_init from the trigger callback has set it back to 0
  // already, and a service call it then allowed has left it at 0.
  serve_depth_ = 1;
  serve_budget_ = kMaxWorkPerServe;
  for_each_sequence([&](u32 slot, HostAddr s) SPKDRV_STEP_LAMBDA {
    current_handle_ = handle_of(slot);
    if (r16(s, rec::status) == rec::kPlaying) serve_sequence(s);
  });
  serve_depth_ = 0;
}

void Sequencer::serve_sequence(HostAddr s) {
  // A relative tempo of 0 or below stops the clock: tempo_acc keeps its
  // value instead of falling without bound.
  const i32 rel = ri32(s, rec::rel_tempo);
  i32 acc = ri32(s, rec::tempo_acc);
  if (rel > 0 && __builtin_add_overflow(acc, rel, &acc)) acc = kMaxTempoAcc;
  event_budget_ = kMaxEventsPerServe;
  u32 ticks = 0;
  // Exactly one tick, as at the normal tempo: the tick count needs no test,
  // and the accumulator is written once.
  if (acc >= kTickUnits && acc < 2 * kTickUnits) {
    wi32(s, rec::tempo_acc, acc - kTickUnits);
    if (!run_tick(s)) return;
    acc = ri32(s, rec::tempo_acc);
    if (acc < kTickUnits) {
      ramp_step(s);
      return;
    }
    ticks = 1;
  } else if (rel > 0) {
    wi32(s, rec::tempo_acc, acc);
  }
  for (; acc >= kTickUnits; ++ticks) {
    if (ticks == kMaxTicksPerServe) {
      // Beyond this many ticks in one call the remaining whole ticks are
      // dropped, so that no tempo makes the service run unbounded.
      wi32(s, rec::tempo_acc, acc % kTickUnits);
      break;
    }
    wi32(s, rec::tempo_acc, acc - kTickUnits);
    if (!tick_apart(s)) return;
    // A callback of this tick may have changed the accumulator.
    acc = ri32(s, rec::tempo_acc);
  }
  ramp_step(s);
}

bool Sequencer::tick_apart(HostAddr s) { return run_tick(s); }

inline bool Sequencer::run_tick(HostAddr s) {
  if (r16(s, rec::note_count) != 0) due_notes(s);
  const i16 wait = as_i16(static_cast<u32>(static_cast<i32>(as_i16(r16(s, rec::interval_left)))) - 1u);
  w16(s, rec::interval_left, static_cast<u16>(wait));
  if (wait <= 0 && !read_events(s)) return false;
  beat_clock(s);
  return true;
}

// Notes that fall due get their note-offs, never held back by a lock.
void Sequencer::due_notes(HostAddr s) {
  // Every entry in use loses a tick; the walk ends once it has seen as many
  // entries in use as the count says (entries past the last one in use are
  // free). Four entries a round. A free entry (0xFF) has its top bit set
  // and the driver's own entries (channels 0-15) do not, so a word of four
  // channel bytes without a top bit set holds four entries in use: when the
  // walk does not end before their last, they take no test of their own.
  Memory m = mem();
  u32 unseen = r16(s, rec::note_count);
  for (u32 e = 0; e < rec::kQueueEntries; e += 4) {
    const HostAddr channel = s + rec::queue_channel + e;
    const HostAddr ticks = s + rec::queue_ticks + 4 * e;
    if ((m.u32_at(channel) & 0x80808080u) == 0 && unseen >= 4) {
#pragma GCC unroll 4
      for (u32 k = 0; k < 4; ++k) {
        const i32 left = wrap_sub(as_i32(m.u32_at(ticks + 4 * k)), 1);
        m.set_u32(ticks + 4 * k, as_u32(left));
        if (left < 0) release_entry(s, e + k);
      }
      unseen -= 4;
      if (unseen == 0) return;
      continue;
    }
#pragma GCC unroll 4
    for (u32 k = 0; k < 4; ++k) {
      if (m.u8_at(channel + k) == kNone) continue;
      const i32 left = wrap_sub(as_i32(m.u32_at(ticks + 4 * k)), 1);
      m.set_u32(ticks + 4 * k, as_u32(left));
      if (left < 0) release_entry(s, e + k);
      if (--unseen == 0) return;
    }
  }
}

// Events up to the next interval byte. The position is kept here; the
// record's is brought up to date before each controller and system event (a
// loop start records it, a loop end moves it, a trigger callback may read or
// move it, the end of track ends there) and when the reading stops.
bool Sequencer::read_events(HostAddr s) {
  Memory m = mem();
  // The event data of the record's EVNT chunk: [data, end).
  HostAddr data, end;
  auto look_up_chunk = [&] {
    const HostAddr evnt = r32(s, rec::evnt_chunk);
    data = evnt + kChunkHeader;
    end = xmid_evnt_end(m, evnt);
  };
  look_up_chunk();
  HostAddr pos = r32(s, rec::event_pos);
  // What this sequence, and all sequences together, may still take.
  const u32 allowed = event_budget_ < serve_budget_ ? event_budget_ : serve_budget_;
  u32 budget = allowed;
  // How the reading stops: at a wait, or because the stream ran out of its
  // chunk or its block (which ends it as an end-of-track event would), or
  // because an event has ended or halted the sequence.
  enum { waits, runs_out, stopped } why = waits;
  // A position taken from the record may lie below the chunk; the reader's
  // own steps never leave [data, end), so only the end is tested below. A
  // position below the chunk ends the stream where the next event would
  // have been read (unless the units run out first).
  auto below_chunk = [&](u32 units_left) {
    if (pos >= data) return false;
    if (units_left == 0)
      w16(s, rec::interval_left, 0);
    else
      why = runs_out;
    return true;
  };
  if (!below_chunk(budget)) for (;; --budget) {
    if (budget == 0) {
      // A passage that never waits (an endless loop without an interval
      // byte) ends the tick here and goes on reading at the next tick.
      w16(s, rec::interval_left, 0);
      break;
    }
    u8 status;
    if (pos >= end || !m.try_u8(pos, status)) {
      why = runs_out;
      break;
    }
    // The event decoded once its class is known, so that its length is a
    // constant in each case below.
    const u32 c = midi::channel_of(status);
    u8 d1, d2;
    u32 duration;
    HostAddr next;
    auto decode = [&](u8 cls) { return xmid_channel_event(m, pos, end, cls, d1, d2, duration, next); };
    // The commonest event of a song's set-up first: an ordinary controller
    // (no interval byte or system event has the controllers' class).
    if (midi::status_class(status) == midi::kControlChange && decode(midi::kControlChange) &&
        ordinary_controller(s, c, d1)) {
      plain_controller_event(s, c, d1, d2);
      pos = next;
      continue;
    }
    if (status < midi::kStatusBit) {
      w16(s, rec::interval_left, status);
      ++pos;
      break;
    }
    if (status >= midi::kSystem) {
      w32(s, rec::event_pos, pos);
      const u32 length = system_event(s, pos, end);
      if (length == 0) {
        why = runs_out;
        break;
      }
      pos += length;
      if (r16(s, rec::status) != rec::kPlaying) {
        why = stopped;
        break;
      }
      continue;
    }
    switch (midi::class_number(status)) {
      case midi::class_number(midi::kControlChange):
        if (!decode(midi::kControlChange)) break;
        w32(s, rec::event_pos, pos);
        if (d1 == midi::kTrigger) {
          // The callback may have registered another sequence in this
          // record: the chunk is looked up again.
          const bool playing = trigger_event(s, lo8(c), d2);
          pos = r32(s, rec::event_pos);
          if (!playing) {
            why = stopped;
            break;
          }
          look_up_chunk();
          if (below_chunk(budget - 1)) break;
          continue;
        }
        budget = spend(budget, controller_event(s, c, d1, d2));
        // A loop end has moved the position back to its loop start event.
        pos = r32(s, rec::event_pos) + kControllerBytes;
        if (below_chunk(budget - 1)) break;
        continue;
      case midi::class_number(midi::kNoteOff):
      case midi::class_number(midi::kNoteOn):
        if (!decode(midi::status_class(status))) break;
        if (note_event(s, c, d1 | static_cast<u32>(d2) << 8, duration))
          budget = spend(budget, kEvictionWork - 1);
        else
          budget = spend(budget, kNoteWork - 1);
        pos = next;
        continue;
      case midi::class_number(midi::kProgramChange):
        if (!decode(midi::kProgramChange)) break;
        program_event(s, c, d1);
        pos = next;
        continue;
      case midi::class_number(midi::kPitchBend):
        if (!decode(midi::kPitchBend)) break;
        bend_event(s, c, d1, d2);
        pos = next;
        continue;
      default:  // key pressure and channel pressure
        if (!decode(midi::status_class(status))) break;
        send(s, static_cast<midi::Status>(midi::status_class(status)), c, d1, d2);
        pos = next;
        continue;
    }
    // Only an event that does not lie wholly inside the chunk, or a trigger
    // that stopped the sequence, comes here.
    if (why != stopped) why = runs_out;
    break;
  }
  event_budget_ -= allowed - budget;
  serve_budget_ -= allowed - budget;
  w32(s, rec::event_pos, pos);
  if (why == runs_out) end_of_track(s);
  return why == waits;
}

// Each holds the channel tables once: the record's stores do not move them.
void Sequencer::plain_controller_event(HostAddr s, u32 c, u8 controller, u8 value) {
  Channels& channels = channels_;
  const u8 row = channels.row(controller);
  if (row != kNone) {
    w8(s, rec::controller_cache + row * midi::kChannels + c, value);
    channels.shadow_controller(row, c, value);
  }
  if (!channels.locked(c)) synth_.message_inline(midi::status(midi::kControlChange, out_channel(s, c)), controller, value);
}

void Sequencer::program_event(HostAddr s, u32 c, u8 program) {
  Channels& channels = channels_;
  w8(s, rec::program + c, program);
  channels.shadow_program(c, program);
  if (!channels.locked(c)) synth_.message_inline(midi::status(midi::kProgramChange, out_channel(s, c)), program, 0);
}

void Sequencer::bend_event(HostAddr s, u32 c, u8 lsb, u8 msb) {
  Channels& channels = channels_;
  w8(s, rec::bend_lsb + c, lsb);
  w8(s, rec::bend_msb + c, msb);
  channels.shadow_bend(c, lsb, msb);
  if (!channels.locked(c)) synth_.message_inline(midi::status(midi::kPitchBend, out_channel(s, c)), lsb, msb);
}

u32 Sequencer::controller_event(HostAddr s, u32 c, u8 controller, u8 value) {
  apply_controller(s, lo8(c), controller, value);
  return controller == midi::kLockRequest ? kLockRequestWork - 1 : 0;
}

// A trigger event at the record's position, of sequence channel c: the only
// event that reaches the host (through the trigger callback). A play or
// branch that the callback made on this sequence has put it exactly where
// reading must go on; otherwise the position steps over the event. False
// when the sequence is no longer playing.
bool Sequencer::trigger_event(HostAddr s, u8 c, u8 value) {
  const HostAddr outer = interpreting_;
  interpreting_ = s;
  position_moved_ = false;
  apply_controller(s, c, midi::kTrigger, value);
  interpreting_ = outer;
  if (!position_moved_) w32(s, rec::event_pos, r32(s, rec::event_pos) + kControllerBytes);
  return r16(s, rec::status) == rec::kPlaying;
}

// A system event at pos: a meta event acted on, any other one read over
// (the synthesizer takes none). Its length, or 0 when it does not lie wholly
// inside the chunk.
u32 Sequencer::system_event(HostAddr s, HostAddr pos, HostAddr end) { return read_system_event(s, pos, end); }

u32 Sequencer::read_system_event(HostAddr s, HostAddr pos, HostAddr end) {
  Memory m = mem();
  XmidEvent ev;
  u8 status = 0;
  if (!m.try_u8(pos, status) || !xmid_system_event(m, pos, end, status, ev)) return 0;
  if (ev.kind == EventKind::meta && acts_on_meta(ev.d1)) meta_event(s, ev);
  return ev.length;
}

// At most one beat per tick.
void Sequencer::beat_clock(HostAddr s) {
  const i32 acc = wrap_add(ri32(s, rec::beat_acc), ri32(s, rec::beat_step));
  const i32 quarter = ri32(s, rec::quarter_period);
  if (__builtin_expect(acc < quarter, 1)) {
    wi32(s, rec::beat_acc, acc);
    return;
  }
  wi32(s, rec::beat_acc, wrap_sub(acc, quarter));
  u16 beat = static_cast<u16>(r16(s, rec::beat) + 1);
  if (beat >= r16(s, rec::beats_per_bar)) {
    beat = 0;
    w16(s, rec::bar, static_cast<u16>(r16(s, rec::bar) + 1));
  }
  w16(s, rec::beat, beat);
}

u32 Sequencer::free_entry(HostAddr s) {
  // Four entries at a time: in the complement of a word of four channel
  // bytes a free entry (0xFF) is a zero byte, and the lowest bit the test
  // below leaves set marks the lowest zero byte.
  Memory m = mem();
  for (u32 e = 0; e < rec::kQueueEntries; e += 4) {
    u32 w = 0;
    if (!m.try_le32(s + rec::queue_channel + e, w)) return rec::kQueueEntries;
    const u32 inv = ~w;
    const u32 zero = (inv - 0x01010101u) & ~inv & 0x80808080u;
    if (zero != 0) return e + static_cast<u32>(__builtin_ctz(zero)) / 8;
  }
  return rec::kQueueEntries;
}

u32 Sequencer::room_for(HostAddr s, bool sounds) {
  // All 32 entries in use: the notes whose output channel the synthesizer
  // does not sound make room first, the one that would end soonest among
  // them; only then the sounding notes, again the soonest, and only for a
  // note that sounds itself. The note that makes room gets its note-off
  // first, so that no note sounds on for ever.
  u32 silent = rec::kQueueEntries, sounding = rec::kQueueEntries;
  i32 silent_left = 0, sounding_left = 0;
  for (u32 e = 0; e < rec::kQueueEntries; ++e) {
    const i32 left = ri32(s, rec::queue_ticks + 4 * e);
    if (!served(out_channel(s, r8(s, rec::queue_channel + e)))) {
      if (silent == rec::kQueueEntries || left < silent_left) {
        silent = e;
        silent_left = left;
      }
    } else if (sounding == rec::kQueueEntries || left < sounding_left) {
      sounding = e;
      sounding_left = left;
    }
  }
  if (silent != rec::kQueueEntries || !sounds) return silent;
  return sounding;
}

bool Sequencer::note_event(HostAddr s, u32 c, u32 key_velocity, u32 duration) {
  const u8 key = lo8(key_velocity), velocity = lo8(key_velocity >> 8);
  if (channels_.locked(c)) return false;

  u32 entry = free_entry(s);
  const bool full = entry == rec::kQueueEntries;
  const u8 o = out_channel(s, c);
  if (full) {
    entry = room_for(s, served(o));
    // A note the synthesizer would not sound, with every entry holding one
    // it sounds, is dropped.
    if (entry == rec::kQueueEntries) return true;
    release_entry(s, entry);
  }
  w16(s, rec::note_count, lo16(r16(s, rec::note_count) + 1u));
  w8(s, rec::queue_channel + entry, lo8(c));
  w8(s, rec::queue_key + entry, key);
  wi32(s, rec::queue_ticks + 4 * entry, as_i32(duration - 1u));

  channels_.note_started(o);
  synth_.note_on_inline(midi::status(midi::kNoteOn, o), key, velocity);
  return full;
}

void Sequencer::end_of_track(HostAddr s) {
  release_holds(s);
  // Notes that outlast the music get their note-offs here, so that nothing
  // sounds after the end and the channel note counts come back down.
  if (r16(s, rec::note_count) != 0) flush_notes(s);
  w16(s, rec::status, rec::kDone);
  if (r16(s, rec::release_pending) != 0) seq_detach(current_handle_);
}

bool Sequencer::acts_on_meta(u8 type) {
  return type == kMetaEndOfTrack || type == kMetaTimeSignature || type == kMetaTempo;
}

void Sequencer::meta_event(HostAddr s, const XmidEvent& ev) {
  Memory m = mem();
  auto data = [&](u32 i) -> u32 {
    u8 b = 0;
    m.try_u8(ev.data + i, b);
    return b;
  };
  switch (ev.d1) {
    case kMetaEndOfTrack:
      end_of_track(s);
      break;
    case kMetaTimeSignature: {
      w16(s, rec::beats_per_bar, static_cast<u16>(data(0)));
      const i32 step = beat_step_for(lo8(data(1)));
      wi32(s, rec::beat_step, step);
      wi32(s, rec::beat_acc, wrap_sub(0, step));
      w16(s, rec::beat, 0);
      w16(s, rec::bar, static_cast<u16>(r16(s, rec::bar) + 1));
      break;
    }
    case kMetaTempo:
      wi32(s, rec::quarter_period, static_cast<i32>(((data(0) << 16) | (data(1) << 8) | data(2)) * 16u));
      break;
    default:
      break;
  }
}

void Sequencer::seq_play(u32 handle) {
  InterruptGuard guard(platform_);
  const HostAddr s = state_of(handle);
  if (s == 0) return;
  if (r16(s, rec::status) == rec::kPlaying) seq_halt(handle);
  reset_state(s);
  w32(s, rec::event_pos, r32(s, rec::evnt_chunk) + kChunkHeader);
  w16(s, rec::status, rec::kPlaying);
  w16(s, rec::started, 1);
  if (s == interpreting_) position_moved_ = true;
}

void Sequencer::seq_halt(u32 handle) {
  InterruptGuard guard(platform_);
  const HostAddr s = state_of(handle);
  if (s == 0) return;
  if (r16(s, rec::status) != rec::kPlaying) return;
  flush_notes(s);
  release_holds(s);
  w16(s, rec::status, rec::kStopped);
}

void Sequencer::peek_beat(HostAddr s, u32& beat, u32& bar) {
  beat = r16(s, rec::beat);
  bar = r16(s, rec::bar);
  const i32 a = wrap_add(ri32(s, rec::beat_acc), ri32(s, rec::beat_step));
  if (a >= ri32(s, rec::quarter_period)) {
    beat += 1;
    if (lo16(beat) >= r16(s, rec::beats_per_bar)) {
      beat = 0;
      bar += 1;
    }
  }
}

u32 Sequencer::seq_beat_get(u32 handle) {
  InterruptGuard guard(platform_);
  const HostAddr s = state_of(handle);
  if (s == 0) return kNoHandle;
  u32 beat, bar;
  peek_beat(s, beat, bar);
  return beat;
}

u32 Sequencer::seq_bar_get(u32 handle) {
  InterruptGuard guard(platform_);
  const HostAddr s = state_of(handle);
  if (s == 0) return kNoHandle;
  u32 beat, bar;
  peek_beat(s, beat, bar);
  return bar;
}

u32 Sequencer::seq_channel_notes(u32 handle, u32 channel) {
  InterruptGuard guard(platform_);
  const HostAddr s = state_of(handle);
  if (s == 0 || channel < 1 || channel > midi::kChannels) return kNoHandle;
  u32 count = 0;
  for (u32 e = 0; e < rec::kQueueEntries; ++e)
    if (r8(s, rec::queue_channel + e) == channel - 1) ++count;
  return count;
}

}  // namespace spkdrv
