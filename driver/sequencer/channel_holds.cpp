// The sequences' side of the channel locks: chan_lock, which silences the
// chosen channel in every sequence before taking it; a sequence channel
// taking and giving back a lock; silencing one sequence channel in every
// sequence; and undoing what a sequence holds when it stops.
#include "platform/interrupt_guard.h"
#include "sequencer/sequencer.h"

namespace spkdrv {

u32 Sequencer::chan_lock() {
  InterruptGuard guard(platform_);
  const u32 chosen = channels_.lock_choice();
  if (chosen == Channels::kNoChannel) return 0;
  const u8 p = static_cast<u8>(chosen);
  synth_.message(midi::status(midi::kControlChange, p), midi::kSustain, 0);
  flush_channel_notes(p);
  channels_.take(p);
  return chosen + 1;
}

void Sequencer::lock_on(HostAddr s, u8 c) {
  const u32 got = chan_lock();
  w8(s, rec::channel_map + c, got == 0 ? c : static_cast<u8>(got - 1));
}

void Sequencer::lock_off(HostAddr s, u8 c) {
  flush_channel_notes(c);
  channels_.chan_unlock(static_cast<u32>(out_channel(s, c)) + 1);
  w8(s, rec::channel_map + c, c);
}

void Sequencer::flush_channel_notes(u8 c) {
  for_each_sequence([&](u32, HostAddr s) {
    if (r16(s, rec::note_count) == 0) return;
    for (u32 e = 0; e < rec::kQueueEntries; ++e)
      if (r8(s, rec::queue_channel + e) == c) release_entry(s, e);
  });
}

void Sequencer::release_holds(HostAddr s) {
  for (u8 c = 0; c < midi::kChannels; ++c) {
    auto cached = [&](u32 row) { return midi::switch_on(r8(s, rec::controller_cache + row * midi::kChannels + c)); };
    if (cached(kRowSustain)) {
      channels_.shadow_controller(kRowSustain, c, 0);
      synth_.message(midi::status(midi::kControlChange, c), midi::kSustain, 0);
    }
    if (cached(kRowLockRequest)) lock_off(s, c);
    if (cached(kRowLockProtect)) channels_.protect(c, false);
    if (cached(kRowVoiceProtect)) synth_.message(midi::status(midi::kControlChange, c), midi::kVoiceProtection, 0);
  }
}

}  // namespace spkdrv
