// Channel tables and locks: the start state of the tables, the choice of a
// channel for chan_lock, and giving a locked channel back restored from the
// shadow of the music's state.
#include "channels/channels.h"
#include "platform/interrupt_guard.h"

namespace spkdrv {

namespace {
// Start program of each served channel, from the first served channel on.
constexpr u8 kStartPrograms[kLastServedChannel - kFirstServedChannel + 1] = {68};
// Starting minimum for lock_choice. Since the test there is a strict less-than, a channel whose
// note count stands at 255 cannot be picked.
constexpr u8 kNeverChosen = 255;
}  // namespace

// Sends nothing to the synthesizer. It must run before send_start_state, whose shadow entries it
// would otherwise wipe. kNone in the shadow means nothing recorded yet, and chan_unlock skips such
// entries.
void Channels::reset() {
  ShadowState& sh = t_.shadow;
  for (auto& row : sh.controller_values)
    for (u8& v : row) v = kNone;
  for (u32 c = 0; c < midi::kChannels; ++c) {
    sh.program[c] = kNone;
    sh.bend_lsb[c] = kNone;
    sh.bend_msb[c] = kNone;
    t_.lock_flags[c] = 0;
    t_.note_count[c] = 0;
  }
  for (u8& e : t_.controller_row) e = kNone;
  // Inverts kCachedControllers, so a lookup by controller number needs no search: kPan, third in
  // the list, maps to row 2.
  for (u32 k = 0; k < kCachedRows; ++k) t_.controller_row[kCachedControllers[k].controller] = static_cast<u8>(k);
}

void Channels::send_start_state() {
  ShadowState& sh = t_.shadow;
  for (u32 k = 0; k < kCachedRows; ++k) {
    const u8 start = kCachedControllers[k].start_default;
    if (start == kNone) continue;
    for (u8 ch = kFirstServedChannel; ch <= kLastServedChannel; ++ch) {
      sh.controller_values[k][ch] = start;
      synth_.message(midi::status(midi::kControlChange, ch), kCachedControllers[k].controller, start);
    }
  }
  for (u8 ch = kFirstServedChannel; ch <= kLastServedChannel; ++ch) {
    shadow_bend(ch, midi::kBendCentreLsb, midi::kBendCentreMsb);
    synth_.message(midi::status(midi::kPitchBend, ch), midi::kBendCentreLsb, midi::kBendCentreMsb);
    // The program list starts at the first served channel, hence the subtraction.
    const u8 program = kStartPrograms[ch - kFirstServedChannel];
    sh.program[ch] = program;
    synth_.message(midi::status(midi::kProgramChange, ch), program, 0);
  }
}

void Channels::protect(u8 c, bool on) {
  u8& f = t_.lock_flags[c & midi::kChannelMask];
  // Touches only the protect bit, so a channel that is locked stays locked.
  f = static_cast<u8>(on ? f | kLockProtectedBit : f & ~kLockProtectedBit);
}

// Picks the served channel with the fewest sounding notes. The second pass runs only when the
// first found nothing, so best is then still 255.
u32 Channels::lock_choice() const {
  u8 best = kNeverChosen;
  u32 chosen = kNoChannel;
  // First pass: free, unprotected channels; second: lock-protected ones too.
  constexpr u8 kPassMasks[2] = {kLockedBit | kLockProtectedBit, kLockedBit};
  for (u8 mask : kPassMasks) {
    for (i32 ch = kLastServedChannel; ch >= kFirstServedChannel; --ch) {
      if ((t_.lock_flags[ch] & mask) != 0) continue;
      // Ties keep the earlier find, which is the higher channel: with counts 3, 2, 2 going
      // downwards, the second channel visited wins.
      if (t_.note_count[ch] >= best) continue;
      best = t_.note_count[ch];
      chosen = static_cast<u32>(ch);
    }
    if (chosen != kNoChannel) break;
  }
  return chosen;
}

// The index is not masked here, so p must be 0-15 and kNoChannel has to be ruled out first.
void Channels::take(u8 p) {
  t_.note_count[p] = 0;
  t_.lock_flags[p] = static_cast<u8>(t_.lock_flags[p] | kLockedBit);
}

void Channels::chan_unlock(u32 channel) {
  InterruptGuard guard(platform_);
  // Channels outside 1..16 name no table entry and are refused.
  if (channel < 1 || channel > midi::kChannels) return;
  const u8 p = static_cast<u8>(channel - 1);
  // Unlocking a channel that is not locked leaves its notes sounding.
  if ((t_.lock_flags[p] & kLockedBit) == 0) return;
  // Protection survives the unlock: 0xC0 becomes 0x40.
  t_.lock_flags[p] = static_cast<u8>(t_.lock_flags[p] & ~kLockedBit);
  t_.note_count[p] = 0;

  const u32 cc = midi::status(midi::kControlChange, p);
  // Sustain goes off first, because a held pedal would keep notes ringing through all-notes-off.
  synth_.message(cc, midi::kSustain, 0);
  synth_.message(cc, midi::kAllNotesOff, 0);
  const ShadowState& sh = t_.shadow;
  for (u32 k = 0; k < kCachedRows; ++k)
    if (sh.controller_values[k][p] != kNone) synth_.message(cc, kCachedControllers[k].controller, sh.controller_values[k][p]);
  if (sh.program[p] != kNone) synth_.message(midi::status(midi::kProgramChange, p), sh.program[p], 0);
  // A bend message carries both bytes, so it is sent only when both were recorded.
  if (sh.bend_lsb[p] != kNone && sh.bend_msb[p] != kNone)
    synth_.message(midi::status(midi::kPitchBend, p), sh.bend_lsb[p], sh.bend_msb[p]);
}

}  // namespace spkdrv
