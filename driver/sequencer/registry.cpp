// Sequence registry: the eight slots, attaching a sequence of a file image
// with its host-allocated SequenceState, releasing it, the record's reset
// values, its status, its channel map, and silencing its queued notes.
#include "platform/interrupt_guard.h"
#include "sequencer/sequencer.h"

namespace spkdrv {

void Sequencer::reset() {
  serve_depth_ = 0;
  slot_count_ = 0;
  for (HostAddr& s : slots_) s = 0;
}

// seq_detach leaves the slot occupied while the status is still kPlaying, so the halt has to come
// first.
void Sequencer::release_all() {
  for_each_sequence([&](u32 slot, HostAddr) {
    seq_halt(handle_of(slot));
    seq_detach(handle_of(slot));
  });
}

// Returns 0 both for a handle that names no slot and for one whose slot is free, so callers need a
// single test.
HostAddr Sequencer::state_of(u32 handle) const {
  return names_slot(handle) ? slots_[slot_of(handle)] : 0;
}

u32 Sequencer::seq_attach(HostAddr file, u32 sequence, HostAddr state, HostAddr values) {
  InterruptGuard guard(platform_);
  u32 slot = 0;
  while (slot < kSlotCount && slots_[slot] != 0) ++slot;
  if (slot == kSlotCount) return kNoHandle;

  Memory m = mem();
  const HostAddr form = xmid_find_sequence(m, file, sequence);
  if (form == 0) return kNoHandle;
  // A FORM without an "EVNT" chunk inside it is no playable sequence, and a
  // record the host cannot lend whole (or lent at address 0, which marks a
  // free slot) cannot hold one.
  XmidChunks chunks;
  if (!xmid_scan_chunks(m, form, chunks)) return kNoHandle;
  if (state == 0 || !m.accessible(state, rec::size)) return kNoHandle;

  // Nothing has been written up to here, so a refused attach leaves both slots and record as they
  // were. The fields set here rather than in reset_state keep their values when the record is
  // reset again.
  slots_[slot] = state;
  w32(state, rec::timb_chunk, chunks.timb);
  w32(state, rec::rbrn_chunk, chunks.rbrn);
  w32(state, rec::evnt_chunk, chunks.evnt);
  const u32 handle = handle_of(slot);
  w32(state, rec::handle, handle);
  w32(state, rec::indirect_values, values);
  w16(state, rec::release_pending, 0);
  w16(state, rec::started, 0);
  w16(state, rec::status, rec::kStopped);
  ++slot_count_;
  reset_state(state);
  return handle;
}

void Sequencer::seq_detach(u32 handle) {
  InterruptGuard guard(platform_);
  const HostAddr s = state_of(handle);
  if (s == 0) return;
  // A playing sequence keeps its slot and its handle stays valid; only the request is noted in the
  // record.
  if (r16(s, rec::status) == rec::kPlaying) {
    w16(s, rec::release_pending, 1);
    return;
  }
  slots_[slot_of(handle)] = 0;
  --slot_count_;
}

u32 Sequencer::seq_state(u32 handle) {
  InterruptGuard guard(platform_);
  const HostAddr s = state_of(handle);
  if (s == 0) return kNoHandle;
  return r16(s, rec::status);
}

// Sends nothing: queue entries are marked free without note-offs, so notes still sounding must go
// through flush_notes first. kNone in the caches means "never set", which restore_channels and
// apply_volume skip.
void Sequencer::reset_state(HostAddr s) {
  Memory m = mem();
  for (u32 i = 0; i < rec::kLoopSlots; ++i) w16(s, rec::loop_count + 2 * i, rec::kFreeLoop);
  for (u8 c = 0; c < midi::kChannels; ++c) w8(s, rec::channel_map + c, c);
  m.fill(s + rec::program, kNone, midi::kChannels);
  m.fill(s + rec::bend_lsb, kNone, midi::kChannels);
  m.fill(s + rec::bend_msb, kNone, midi::kChannels);
  m.fill(s + rec::indirect_pending, kNone, midi::kChannels);
  m.fill(s + rec::controller_cache, kNone, kCachedRows * midi::kChannels);
  m.fill(s + rec::queue_channel, kNone, rec::kQueueEntries);
  wi32(s, rec::last_trigger, -1);
  w16(s, rec::interval_left, 0);
  w16(s, rec::note_count, 0);
  // With current equal to target, ramp_advance passes over both quantities, so the ramp
  // accumulators and periods need no reset.
  wi32(s, rec::rel_volume, 100);
  wi32(s, rec::rel_volume_target, 100);
  wi32(s, rec::rel_tempo, 100);
  wi32(s, rec::rel_tempo_target, 100);
  wi32(s, rec::tempo_acc, 0);
  w16(s, rec::beat, 0);
  // One below 0 in 16 bits: adding 1 gives bar 0.
  w16(s, rec::bar, 0xFFFF);
  wi32(s, rec::beat_acc, 0);
  wi32(s, rec::beat_step, 0);
  w16(s, rec::beats_per_bar, 4);
  wi32(s, rec::quarter_period, 8000000);
}

// The entry must be in use, since a free one would yield kNone as its channel and still lower the
// count. Returns the number of notes left.
u16 Sequencer::release_entry(HostAddr s, u32 e) {
  // Read before the next line overwrites the entry's channel with kNone.
  const u8 o = out_channel(s, r8(s, rec::queue_channel + e));
  w8(s, rec::queue_channel + e, kNone);
  channels_.note_ended(o);
  synth_.message_inline(midi::status(midi::kNoteOff, o), r8(s, rec::queue_key + e), 0);
  const u16 count = lo16(r16(s, rec::note_count) - 1u);
  w16(s, rec::note_count, count);
  return count;
}

void Sequencer::flush_notes(HostAddr s) {
  for (u32 e = 0; e < rec::kQueueEntries; ++e) {
    if (r8(s, rec::queue_channel + e) != kNone) release_entry(s, e);
  }
  // The count lives in host memory and may disagree with the entries: one used entry with a count
  // of 0 leaves 65535 after release_entry.
  w16(s, rec::note_count, 0);
}

void Sequencer::seq_channel_map_set(u32 handle, u32 channel, u32 target) {
  InterruptGuard guard(platform_);
  const HostAddr s = state_of(handle);
  if (s == 0) return;
  // Channels and targets outside 1..16 would index past the map or name no
  // MIDI channel: refused.
  if (channel < 1 || channel > midi::kChannels || target < 1 || target > midi::kChannels) return;
  // Stored from 0, while the host counts from 1: channel 10 to target 3 writes 2 at channel_map +
  // 9, and seq_channel_map_get adds the 1 back.
  w8(s, rec::channel_map + (channel - 1), static_cast<u8>(target - 1));
}

u32 Sequencer::seq_channel_map_get(u32 handle, u32 channel) {
  InterruptGuard guard(platform_);
  const HostAddr s = state_of(handle);
  if (s == 0 || channel < 1 || channel > midi::kChannels) return kNoHandle;
  return static_cast<u32>(r8(s, rec::channel_map + (channel - 1))) + 1;
}

}  // namespace spkdrv
