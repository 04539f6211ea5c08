// Sequence controller handling: every controller of a sequence, whether read
// from its events, re-applied on resume or injected by the host, passes
// through apply_controller: indirect value, caching, then the controller's own
// action, and finally the synthesizer unless the sequence channel is locked.
#include "platform/interrupt_guard.h"
#include "sequencer/sequencer.h"

namespace spkdrv {

// value x rel_volume / 100, truncated, at most 127. Relative volumes below 0
// scale to 0. From a relative volume of 12,700 on every value but 0 reaches
// 127, and below it the product fits 32 bits.
u8 Sequencer::scale_volume(u8 value, i32 rel_volume) {
  if (rel_volume <= 0) return 0;
  if (rel_volume >= 12700) return value == 0 ? 0 : 127;
  const u32 v = static_cast<u32>(value) * static_cast<u32>(rel_volume) / 100u;
  return v >= 127 ? 127 : static_cast<u8>(v);
}

void Sequencer::send(HostAddr s, midi::Status cls, u32 c, u8 d1, u8 d2) { send_here(s, cls, c, d1, d2); }

void Sequencer::trigger(HostAddr s, u8 value) {
  wi32(s, rec::last_trigger, value);
  if (trigger_callback_ == 0) return;
  // The callback may enable interrupts; afterwards they are set back as the
  // interrupt guard does on exit.
  const u32 saved = platform_.flags_save();
  platform_.host_call(trigger_callback_, r32(s, rec::handle), value);
  interrupts_restore(platform_, saved);
}

void Sequencer::cache_controller(HostAddr s, u32 c, u8 controller, u8 value) {
  Channels& channels = channels_;  // held once: the store below does not move it
  const u8 row = channels.row(controller);
  if (row != kNone) {
    w8(s, rec::controller_cache + row * midi::kChannels + c, value);
    channels.shadow_controller(row, c, value);
  }
}

void Sequencer::apply_controller(HostAddr s, u8 c, u32 controller_word, u32 value_word) {
  c &= midi::kChannelMask;
  const u8 controller = lo8(controller_word);
  u8 value = lo8(value_word);

  // Indirect value: the controller after a prefix takes its value from the
  // host's array. An index the host did not lend reads nothing and leaves
  // the value as it came.
  const u8 pending = r8(s, rec::indirect_pending + c);
  if (pending != kNone) {
    w8(s, rec::indirect_pending + c, kNone);
    u8 v;
    if (mem().try_u8(r32(s, rec::indirect_values) + pending, v)) value = v;
  }

  cache_controller(s, c, controller, value);

  switch (controller) {
    case midi::kVolume: {
      const i32 rel = ri32(s, rec::rel_volume);
      if (rel != 100) {
        value = scale_volume(value, rel);
        channels_.shadow_controller(kRowVolume, c, value);
      }
      break;
    }
    case midi::kBeatReset:
      w16(s, rec::beat, 0);
      w16(s, rec::bar, 0);
      wi32(s, rec::beat_acc, wrap_sub(0, ri32(s, rec::beat_step)));
      return;
    case midi::kTrigger:
      trigger(s, value);
      return;
    case midi::kLoopStart:
      for (u32 i = 0; i < rec::kLoopSlots; ++i) {
        if (r16(s, rec::loop_count + 2 * i) == rec::kFreeLoop) {
          w16(s, rec::loop_count + 2 * i, value);
          w32(s, rec::loop_return + 4 * i, r32(s, rec::event_pos));
          break;
        }
      }
      return;
    case midi::kLoopEnd: {
      if (!midi::switch_on(value)) return;
      for (u32 i = rec::kLoopSlots; i-- > 0;) {
        const u16 count = r16(s, rec::loop_count + 2 * i);
        if (count == rec::kFreeLoop) continue;
        bool jump = true;
        if (count != 0) {
          const u16 left = static_cast<u16>(count - 1);
          w16(s, rec::loop_count + 2 * i, left);
          if (left == 0) {
            w16(s, rec::loop_count + 2 * i, rec::kFreeLoop);
            jump = false;
          }
        }
        if (jump) w32(s, rec::event_pos, r32(s, rec::loop_return + 4 * i));
        break;
      }
      return;
    }
    case midi::kLockProtect:
      channels_.protect(c, midi::switch_on(value));
      return;
    case midi::kLockRequest:
      if (midi::switch_on(value))
        lock_on(s, c);
      else
        lock_off(s, c);
      return;
    case midi::kIndirectPrefix:
      w8(s, rec::indirect_pending + c, value);
      return;
    default:
      break;
  }
  send(s, midi::kControlChange, c, controller, value);
}

u32 Sequencer::seq_controller_get(u32 handle, u32 channel, u32 controller) {
  InterruptGuard guard(platform_);
  const HostAddr s = state_of(handle);
  if (s == 0) return kNoHandle;
  if (controller == midi::kTrigger) return r32(s, rec::last_trigger);
  if (controller > 255 || channels_.row(static_cast<u8>(controller)) == kNone) return kNoHandle;
  if (channel < 1 || channel > midi::kChannels) return kNoHandle;
  return r8(s, rec::controller_cache + channels_.row(static_cast<u8>(controller)) * midi::kChannels + (channel - 1));
}

void Sequencer::seq_controller_put(u32 handle, u32 channel, u32 controller, u32 value) {
  InterruptGuard guard(platform_);
  const HostAddr s = state_of(handle);
  if (s == 0 || channel < 1 || channel > midi::kChannels) return;
  apply_controller(s, static_cast<u8>(channel - 1), controller, value);
}

void Sequencer::trigger_hook_set(HostAddr callback) {
  InterruptGuard guard(platform_);
  trigger_callback_ = callback;
}

void Sequencer::trigger_hook_clear() {
  InterruptGuard guard(platform_);
  trigger_callback_ = 0;
}

}  // namespace spkdrv
