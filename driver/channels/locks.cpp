// Channel locks: taking a channel for a sequence or the host, giving it back
// restored from the shadow of the music's state, silencing one sequence
// channel in every sequence, and undoing what a sequence holds.
#include "frame/driver.h"

namespace spkdrv {

namespace {
constexpr u8 kSustainController = 64;
constexpr u8 kAllNotesOffController = 123;
constexpr u8 kVoiceProtectController = 112;
constexpr u8 kNeverChosen = 255;
}  // namespace

void Driver::note_count_down(u8 out) {
  // Counts wrap modulo 256 by design: a count lowered at 0 becomes 255.
  tables_.note_count[out & 0x0F] = static_cast<u8>(tables_.note_count[out & 0x0F] - 1);
}

u32 Driver::chan_lock() {
  InterruptGuard guard(platform_);
  u8 best = kNeverChosen;
  u32 chosen = 16;
  // First pass: free, unprotected channels; second: lock-protected ones too.
  constexpr u8 kPassMasks[2] = {kLockedBit | kLockProtectedBit, kLockedBit};
  for (u8 mask : kPassMasks) {
    for (i32 ch = kLastServedChannel; ch >= kFirstServedChannel; --ch) {
      if ((tables_.lock_flags[ch] & mask) != 0) continue;
      if (tables_.note_count[ch] >= best) continue;
      best = tables_.note_count[ch];
      chosen = static_cast<u32>(ch);
    }
    if (chosen != 16) break;
  }
  if (chosen == 16) return 0;

  const u8 p = static_cast<u8>(chosen);
  synth_message(0xB0u | p, kSustainController, 0);
  chan_flush_notes(p);
  tables_.note_count[p] = 0;
  tables_.lock_flags[p] = static_cast<u8>(tables_.lock_flags[p] | kLockedBit);
  return chosen + 1;
}

void Driver::chan_unlock(u32 channel) {
  InterruptGuard guard(platform_);
  // Channels outside 1..16 name no table entry and are refused.
  if (channel < 1 || channel > 16) return;
  const u8 p = static_cast<u8>(channel - 1);
  if ((tables_.lock_flags[p] & kLockedBit) == 0) return;
  tables_.lock_flags[p] = static_cast<u8>(tables_.lock_flags[p] & ~kLockedBit);
  tables_.note_count[p] = 0;

  const u32 cc = 0xB0u | p;
  synth_message(cc, kSustainController, 0);
  synth_message(cc, kAllNotesOffController, 0);
  const ShadowState& sh = tables_.shadow;
  for (u32 k = 0; k < kCachedRows; ++k)
    if (sh.controller_values[k][p] != kNone) synth_message(cc, kCachedControllers[k].controller, sh.controller_values[k][p]);
  if (sh.program[p] != kNone) synth_message(0xC0u | p, sh.program[p], 0);
  if (sh.bend_lsb[p] != kNone && sh.bend_msb[p] != kNone) synth_message(0xE0u | p, sh.bend_lsb[p], sh.bend_msb[p]);
}

void Driver::chan_flush_notes(u8 c) {
  u32 visited = 0;
  const u32 registered = slot_count_;
  for (u32 i = 0; i < kSlotCount && visited < registered; ++i) {
    const HostAddr s = slots_[i];
    if (s == 0) continue;
    ++visited;
    if (r16(s, rec::note_count) == 0) continue;
    for (u32 e = 0; e < rec::kQueueEntries; ++e) {
      if (r8(s, rec::queue_channel + e) != c) continue;
      w8(s, rec::queue_channel + e, kNone);
      const u8 o = seq_out_channel(s, c);
      note_count_down(o);
      synth_message(0x80u | o, r8(s, rec::queue_key + e), 0);
      w16(s, rec::note_count, lo16(r16(s, rec::note_count) - 1u));
    }
  }
}

void Driver::seq_release_holds(HostAddr s) {
  for (u8 c = 0; c < 16; ++c) {
    auto cached = [&](u32 row) { return r8(s, rec::controller_cache + row * 16 + c); };
    if (switch_on(cached(kRowSustain))) {
      tables_.shadow.controller_values[kRowSustain][c] = 0;
      synth_message(0xB0u | c, kSustainController, 0);
    }
    if (switch_on(cached(kRowLockRequest))) {
      chan_flush_notes(c);
      chan_unlock(static_cast<u32>(seq_out_channel(s, c)) + 1);
      w8(s, rec::channel_map + c, c);
    }
    if (switch_on(cached(kRowLockProtect)))
      tables_.lock_flags[c] = static_cast<u8>(tables_.lock_flags[c] & ~kLockProtectedBit);
    if (switch_on(cached(kRowVoiceProtect))) synth_message(0xB0u | c, kVoiceProtectController, 0);
  }
}

}  // namespace spkdrv
