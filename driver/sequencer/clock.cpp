// Sequencer clock and event interpreter: the service call, the tempo
// accumulator, one tick (due notes, wait, events, beat clock), the event
// handlers, and the transport functions play and halt.
#include "frame/driver.h"

namespace spkdrv {

namespace {

constexpr u8 kMetaEndOfTrack = 0x2F;
constexpr u8 kMetaTimeSignature = 0x58;
constexpr u8 kMetaTempo = 0x51;

constexpr i32 kTickUnits = 100;          // tempo_acc per tick
constexpr u32 kTickSixteenthsUs = 133333; // 1/120 s in sixteenths of a microsecond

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

void Driver::drv_serve() {
  if (serve_depth_ != 0) return;
  ++serve_depth_;
  const u32 registered = slot_count_;
  u32 visited = 0;
  for (u32 i = 0; i < kSlotCount && visited < registered; ++i) {
    const HostAddr s = slots_[i];
    if (s == 0) continue;
    ++visited;
    current_handle_ = i * 4;
    if (r16(s, rec::status) == rec::kPlaying) serve_sequence(s);
  }
  vibrato_step();
  // A drv_init from the trigger callback has set the counter back to 0
  // already; it must not wrap and turn every later call away.
  if (serve_depth_ != 0) --serve_depth_;
}

void Driver::serve_sequence(HostAddr s) {
  // A relative tempo of 0 or below stops the clock: tempo_acc keeps its
  // value instead of falling without bound.
  const i32 rel = ri32(s, rec::rel_tempo);
  if (rel > 0) {
    const i64 sum = static_cast<i64>(ri32(s, rec::tempo_acc)) + rel;
    wi32(s, rec::tempo_acc, sum > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<i32>(sum));
  }
  event_budget_ = kMaxEventsPerServe;
  for (u32 ticks = 0; ri32(s, rec::tempo_acc) >= kTickUnits; ++ticks) {
    if (ticks == kMaxTicksPerServe) {
      // Beyond this many ticks in one call the remaining whole ticks are
      // dropped, so that no tempo makes the service run unbounded.
      wi32(s, rec::tempo_acc, ri32(s, rec::tempo_acc) % kTickUnits);
      break;
    }
    wi32(s, rec::tempo_acc, ri32(s, rec::tempo_acc) - kTickUnits);
    if (!run_tick(s)) return;
  }
  ramp_step(s);
}

bool Driver::run_tick(HostAddr s) {
  // 1. Notes that fall due get their note-offs, never held back by a lock.
  if (r16(s, rec::note_count) != 0) {
    // Entries past the last one in use are free: the walk ends once it has
    // seen as many entries in use as the count says.
    u32 unseen = r16(s, rec::note_count);
    for (u32 e = 0; e < rec::kQueueEntries && unseen != 0; ++e) {
      const u8 c = r8(s, rec::queue_channel + e);
      if (c == kNone) continue;
      --unseen;
      const i32 left = wrap_sub(ri32(s, rec::queue_ticks + 4 * e), 1);
      wi32(s, rec::queue_ticks + 4 * e, left);
      if (left >= 0) continue;
      w8(s, rec::queue_channel + e, kNone);
      const u8 o = seq_out_channel(s, c);
      note_count_down(o);
      synth_message(0x80u | o, r8(s, rec::queue_key + e), 0);
      const u16 count = lo16(r16(s, rec::note_count) - 1u);
      w16(s, rec::note_count, count);
      if (count == 0) break;
    }
  }

  // 2. The wait before the next event.
  const i16 wait = as_i16(static_cast<u32>(static_cast<i32>(as_i16(r16(s, rec::interval_left)))) - 1u);
  w16(s, rec::interval_left, static_cast<u16>(wait));
  if (wait <= 0) {
    // 3. Events up to the next interval byte.
    Memory m = mem();
    for (;;) {
      if (event_budget_ == 0) {
        // A passage that never waits (an endless loop without an interval
        // byte) ends the tick here and goes on reading at the next tick.
        w16(s, rec::interval_left, 0);
        break;
      }
      --event_budget_;
      // The chunk is read afresh with the position: a trigger callback may
      // have registered another sequence in this record and played it.
      const HostAddr evnt = r32(s, rec::evnt_chunk);
      const HostAddr data = evnt + kChunkHeader;
      const HostAddr end = xmid_evnt_end(m, evnt);
      const HostAddr pos = r32(s, rec::event_pos);
      XmidEvent ev;
      if (pos < data || !xmid_read_event(m, pos, end, ev)) {
        // An event stream that runs out of its chunk or its block ends as an
        // end-of-track event would.
        seq_end_of_track(s);
        return false;
      }
      if (ev.kind == EventKind::interval) {
        w32(s, rec::event_pos, pos + 1);
        w16(s, rec::interval_left, ev.d1);
        break;
      }

      const HostAddr outer = interpreting_;
      interpreting_ = s;
      position_moved_ = false;
      const u8 c = ev.status & 0x0F;
      const u8 o = seq_out_channel(s, c);
      const bool locked = seq_channel_locked(c);
      u32 length = ev.length;
      switch (ev.kind) {
        case EventKind::note:
          length = seq_note_event(s, ev);
          break;
        case EventKind::key_pressure:
          if (!locked) synth_message(0xA0u | o, ev.d1, ev.d2);
          break;
        case EventKind::controller:
          seq_controller(s, c, ev.d1, ev.d2);
          break;
        case EventKind::program:
          w8(s, rec::program + c, ev.d1);
          tables_.shadow.program[c] = ev.d1;
          if (!locked) synth_message(0xC0u | o, ev.d1, 0);
          break;
        case EventKind::channel_pressure:
          if (!locked) synth_message(0xD0u | o, ev.d1, 0);
          break;
        case EventKind::pitch_bend:
          w8(s, rec::bend_lsb + c, ev.d1);
          w8(s, rec::bend_msb + c, ev.d2);
          tables_.shadow.bend_lsb[c] = ev.d1;
          tables_.shadow.bend_msb[c] = ev.d2;
          if (!locked) synth_message(0xE0u | o, ev.d1, ev.d2);
          break;
        case EventKind::sysex:
          length = seq_sysex_event(s, ev);
          break;
        case EventKind::meta:
          length = seq_meta_event(s, ev);
          break;
        case EventKind::interval:
          break;
      }
      interpreting_ = outer;
      // The position is taken afresh: a loop end has moved it back to its
      // loop start event. A play or branch that the trigger callback made on
      // this sequence has put it exactly where reading must go on.
      if (!position_moved_) w32(s, rec::event_pos, r32(s, rec::event_pos) + length);
      position_moved_ = false;
      if (r16(s, rec::status) != rec::kPlaying) return false;
    }
  }

  // 4. Beat clock: at most one beat per tick.
  const i32 acc = wrap_add(ri32(s, rec::beat_acc), ri32(s, rec::beat_step));
  const i32 quarter = ri32(s, rec::quarter_period);
  if (acc >= quarter) {
    wi32(s, rec::beat_acc, wrap_sub(acc, quarter));
    u16 beat = static_cast<u16>(r16(s, rec::beat) + 1);
    if (beat >= r16(s, rec::beats_per_bar)) {
      beat = 0;
      w16(s, rec::bar, static_cast<u16>(r16(s, rec::bar) + 1));
    }
    w16(s, rec::beat, beat);
  } else {
    wi32(s, rec::beat_acc, acc);
  }
  return true;
}

u32 Driver::seq_note_event(HostAddr s, const XmidEvent& ev) {
  const u8 c = ev.status & 0x0F;
  if (seq_channel_locked(c)) return ev.length;

  u32 entry = rec::kQueueEntries;
  for (u32 e = 0; e < rec::kQueueEntries; ++e) {
    if (r8(s, rec::queue_channel + e) == kNone) {
      entry = e;
      break;
    }
  }
  if (entry == rec::kQueueEntries) {
    // All 32 entries in use: the note that would end soonest makes room, and
    // gets its note-off first, so that no note sounds on for ever.
    entry = 0;
    for (u32 e = 1; e < rec::kQueueEntries; ++e)
      if (ri32(s, rec::queue_ticks + 4 * e) < ri32(s, rec::queue_ticks + 4 * entry)) entry = e;
    const u8 old = r8(s, rec::queue_channel + entry);
    w8(s, rec::queue_channel + entry, kNone);
    const u8 old_out = seq_out_channel(s, old);
    note_count_down(old_out);
    synth_message(0x80u | old_out, r8(s, rec::queue_key + entry), 0);
    w16(s, rec::note_count, lo16(r16(s, rec::note_count) - 1u));
  }
  w16(s, rec::note_count, lo16(r16(s, rec::note_count) + 1u));
  w8(s, rec::queue_channel + entry, c);
  w8(s, rec::queue_key + entry, ev.d1);
  wi32(s, rec::queue_ticks + 4 * entry, as_i32(ev.duration - 1u));

  const u8 o = seq_out_channel(s, c);
  tables_.note_count[o] = static_cast<u8>(tables_.note_count[o] + 1);
  synth_message(0x90u | o, ev.d1, ev.d2);
  return ev.length;
}

void Driver::seq_end_of_track(HostAddr s) {
  seq_release_holds(s);
  // Notes that outlast the music get their note-offs here, so that nothing
  // sounds after the end and the channel note counts come back down.
  if (r16(s, rec::note_count) != 0) seq_flush_notes(s);
  w16(s, rec::status, rec::kDone);
  if (r16(s, rec::release_pending) != 0) seq_detach(current_handle_);
}

u32 Driver::seq_meta_event(HostAddr s, const XmidEvent& ev) {
  Memory m = mem();
  auto data = [&](u32 i) -> u32 {
    u8 b = 0;
    m.try_u8(ev.data + i, b);
    return b;
  };
  switch (ev.d1) {
    case kMetaEndOfTrack:
      seq_end_of_track(s);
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
  return ev.length;
}

u32 Driver::seq_sysex_event(HostAddr s, const XmidEvent& ev) {
  (void)s;
  return ev.length;
}

void Driver::seq_play(u32 handle) {
  InterruptGuard guard(platform_);
  const HostAddr s = state_of(handle);
  if (s == 0) return;
  if (r16(s, rec::status) == rec::kPlaying) seq_halt(handle);
  seq_state_reset(handle);
  w32(s, rec::event_pos, r32(s, rec::evnt_chunk) + kChunkHeader);
  w16(s, rec::status, rec::kPlaying);
  w16(s, rec::started, 1);
  if (s == interpreting_) position_moved_ = true;
}

void Driver::seq_halt(u32 handle) {
  InterruptGuard guard(platform_);
  const HostAddr s = state_of(handle);
  if (s == 0) return;
  if (r16(s, rec::status) != rec::kPlaying) return;
  seq_flush_notes(s);
  seq_release_holds(s);
  w16(s, rec::status, rec::kStopped);
}

void Driver::seq_peek_beat(u32 handle, u32& beat, u32& bar) {
  const HostAddr s = state_of(handle);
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

u32 Driver::seq_beat_get(u32 handle) {
  InterruptGuard guard(platform_);
  if (state_of(handle) == 0) return kNoHandle;
  u32 beat, bar;
  seq_peek_beat(handle, beat, bar);
  return beat;
}

u32 Driver::seq_bar_get(u32 handle) {
  InterruptGuard guard(platform_);
  if (state_of(handle) == 0) return kNoHandle;
  u32 beat, bar;
  seq_peek_beat(handle, beat, bar);
  return bar;
}

u32 Driver::seq_channel_notes(u32 handle, u32 channel) {
  InterruptGuard guard(platform_);
  const HostAddr s = state_of(handle);
  if (s == 0 || channel < 1 || channel > 16) return kNoHandle;
  u32 count = 0;
  for (u32 e = 0; e < rec::kQueueEntries; ++e)
    if (r8(s, rec::queue_channel + e) == channel - 1) ++count;
  return count;
}

}  // namespace spkdrv
