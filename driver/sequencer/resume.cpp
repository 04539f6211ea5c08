// Resume and branching: continuing a halted sequence where it stopped after
// re-establishing its channel state, and moving a sequence to a marked place
// of its marker table.
#include "platform/interrupt_guard.h"
#include "sequencer/sequencer.h"

namespace spkdrv {

void Sequencer::seq_continue(u32 handle) {
  InterruptGuard guard(platform_);
  const HostAddr s = state_of(handle);
  if (s == 0) return;
  if (r16(s, rec::status) != rec::kStopped) return;
  if (r16(s, rec::started) == 0) return;
  restore_channels(s);
  w16(s, rec::status, rec::kPlaying);
}

void Sequencer::restore_channels(HostAddr s) {
  auto cached = [&](u32 row, u8 c) { return r8(s, rec::controller_cache + row * midi::kChannels + c); };

  // 1. Channel locks first, so that the controllers below go to the taken
  // channels.
  for (u8 c = 0; c < midi::kChannels; ++c)
    if (midi::switch_on(cached(kRowLockRequest, c))) lock_on(s, c);
  // 2. Cached controllers, row by row, each through the controller path.
  for (u32 row = 0; row < kCachedRows; ++row) {
    if (row == kRowLockRequest) continue;
    for (u8 c = 0; c < midi::kChannels; ++c) {
      const u8 v = cached(row, c);
      if (v != kNone) apply_controller(s, c, kCachedControllers[row].controller, v);
    }
  }
  // 3. Pitch bend and program, sent whether or not the channel is locked.
  for (u8 c = 0; c < midi::kChannels; ++c) {
    const u8 o = out_channel(s, c);
    const u8 lsb = r8(s, rec::bend_lsb + c);
    const u8 msb = r8(s, rec::bend_msb + c);
    if (lsb != kNone && msb != kNone) synth_.message(midi::status(midi::kPitchBend, o), lsb, msb);
    const u8 program = r8(s, rec::program + c);
    if (program != kNone) synth_.message(midi::status(midi::kProgramChange, o), program, 0);
  }
}

void Sequencer::seq_jump_to_marker(u32 handle, u32 marker) {
  InterruptGuard guard(platform_);
  const HostAddr s = state_of(handle);
  if (s == 0) return;
  const HostAddr rbrn = r32(s, rec::rbrn_chunk);
  if (rbrn == 0) return;
  Memory m = mem();
  u8 id[4];
  if (!m.try_id(rbrn, id) || !id_is(id, "RBRN")) return;
  u16 count = 0;
  if (!m.try_le16(rbrn + kRbrnCount, count)) return;

  const HostAddr evnt = r32(s, rec::evnt_chunk);
  const HostAddr data = evnt + kChunkHeader;
  for (u32 i = 0; i < count; ++i) {
    const HostAddr entry = rbrn + kRbrnEntries + kRbrnEntrySize * i;
    u8 ident;
    u32 offset;
    // A table whose count runs past what the host lent ends where it ends.
    if (!m.try_u8(entry, ident) || !m.try_le32(entry + 2, offset)) return;
    if (ident != lo8(marker)) continue;
    // A marker that points outside the event data is no place to play from:
    // it is treated as not listed.
    const HostAddr end = xmid_evnt_end(m, evnt);
    if (end < data || offset >= end - data) return;
    w32(s, rec::event_pos, data + offset);
    w16(s, rec::interval_left, 0);
    flush_notes(s);
    for (u32 k = 0; k < rec::kLoopSlots; ++k) w16(s, rec::loop_count + 2 * k, rec::kFreeLoop);
    if (s == interpreting_) position_moved_ = true;
    return;
  }
}

}  // namespace spkdrv
