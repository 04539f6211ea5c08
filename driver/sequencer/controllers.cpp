// Sequence controller handling: every controller of a sequence, whether read
// from its events, re-applied on resume or injected by the host, passes
// through seq_controller: indirect value, caching, then the controller's own
// action, and finally the synthesizer unless the sequence channel is locked.
#include "frame/driver.h"

namespace spkdrv {

namespace {

enum SequencerController : u8 {
  kVolume = 7,
  kLockRequest = 110,
  kLockProtect = 111,
  kIndirectPrefix = 115,
  kLoopStart = 116,
  kLoopEnd = 117,
  kBeatReset = 118,
  kTrigger = 119,
};

}  // namespace

u8 Driver::scale_volume(u8 value, i32 rel_volume) const {
  // value x rel_volume / 100, truncated, at most 127. Relative volumes below
  // 0 scale to 0; the product is formed wide enough for any relative volume.
  if (rel_volume <= 0) return 0;
  const u64 scaled = static_cast<u64>(value) * static_cast<u64>(rel_volume) / 100u;
  return scaled >= 127 ? 127 : static_cast<u8>(scaled);
}

void Driver::trigger(HostAddr s, u8 value) {
  wi32(s, rec::last_trigger, value);
  if (trigger_callback_ == 0) return;
  // The callback may enable interrupts; afterwards they are set back as the
  // interrupt guard does on exit.
  const u32 saved = platform_.flags_save();
  platform_.host_call(trigger_callback_, r32(s, rec::handle), value);
  platform_.interrupts_disable();
  if ((saved & kFlagInterruptEnable) != 0) platform_.interrupts_enable();
  platform_.flags_restore(saved);
}

u32 Driver::seq_controller(HostAddr s, u8 c, u32 controller_word, u32 value_word) {
  c &= 0x0F;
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

  const u8 row = tables_.row_map[controller];
  if (row != kNone) {
    w8(s, rec::controller_cache + row + c, value);
    tables_.shadow.controller_values[row / 16][c] = value;
  }

  switch (controller) {
    case kVolume: {
      const i32 rel = ri32(s, rec::rel_volume);
      if (rel != 100) {
        value = scale_volume(value, rel);
        tables_.shadow.controller_values[kRowVolume][c] = value;
      }
      break;
    }
    case kBeatReset:
      w16(s, rec::beat, 0);
      w16(s, rec::bar, 0);
      wi32(s, rec::beat_acc, wrap_sub(0, ri32(s, rec::beat_step)));
      return 3;
    case kTrigger:
      trigger(s, value);
      return 3;
    case kLoopStart:
      for (u32 i = 0; i < rec::kLoopSlots; ++i) {
        if (r16(s, rec::loop_count + 2 * i) == rec::kFreeLoop) {
          w16(s, rec::loop_count + 2 * i, value);
          w32(s, rec::loop_return + 4 * i, r32(s, rec::event_pos));
          break;
        }
      }
      return 3;
    case kLoopEnd: {
      if (!switch_on(value)) return 3;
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
      return 3;
    }
    case kLockProtect:
      if (switch_on(value))
        tables_.lock_flags[c] = static_cast<u8>(tables_.lock_flags[c] | kLockProtectedBit);
      else
        tables_.lock_flags[c] = static_cast<u8>(tables_.lock_flags[c] & ~kLockProtectedBit);
      return 3;
    case kLockRequest:
      if (switch_on(value)) {
        const u32 got = chan_lock();
        w8(s, rec::channel_map + c, got == 0 ? c : static_cast<u8>(got - 1));
      } else {
        chan_flush_notes(c);
        chan_unlock(static_cast<u32>(seq_out_channel(s, c)) + 1);
        w8(s, rec::channel_map + c, c);
      }
      return 3;
    case kIndirectPrefix:
      w8(s, rec::indirect_pending + c, value);
      return 3;
    default:
      break;
  }

  if (!seq_channel_locked(c)) synth_message(0xB0u | seq_out_channel(s, c), controller, value);
  return 3;
}

u32 Driver::seq_controller_get(u32 handle, u32 channel, u32 controller) {
  InterruptGuard guard(platform_);
  const HostAddr s = state_of(handle);
  if (s == 0) return kNoHandle;
  if (controller == kTrigger) return r32(s, rec::last_trigger);
  if (controller > 255 || tables_.row_map[controller] == kNone) return kNoHandle;
  if (channel < 1 || channel > 16) return kNoHandle;
  return r8(s, rec::controller_cache + tables_.row_map[controller] + (channel - 1));
}

void Driver::seq_controller_put(u32 handle, u32 channel, u32 controller, u32 value) {
  InterruptGuard guard(platform_);
  const HostAddr s = state_of(handle);
  if (s == 0 || channel < 1 || channel > 16) return;
  seq_controller(s, static_cast<u8>(channel - 1), controller, value);
}

void Driver::trigger_hook_set(HostAddr callback) {
  InterruptGuard guard(platform_);
  trigger_callback_ = callback;
}

void Driver::trigger_hook_clear() {
  InterruptGuard guard(platform_);
  trigger_callback_ = 0;
}

}  // namespace spkdrv
