// Dispatch by function number and the small functions of the frame:
// describe, detect, state size, midi_send and the inert functions.
#include "frame/driver.h"
#include "frame/function_table.h"

namespace spkdrv {

u32 Driver::call(u32 number, u32 lead, const u32* args, u32 nargs) {
  (void)lead;  // the leading word is never read
  u32 a[4] = {0, 0, 0, 0};
  for (u32 i = 0; i < nargs && i < 4; ++i) a[i] = args[i];
  switch (number) {
    case 100: return drv_describe();
    case 101: return drv_detect();
    case 102: drv_init(); return 0;
    case 103: drv_serve(); return 0;
    case 104: drv_shutdown(a[0]); return 0;
    case 150: return drv_state_size();
    case 151: return seq_attach(a[0], a[1], a[2], a[3]);
    case 152: seq_detach(a[0]); return 0;
    case 153: return inert_153();
    case 154: case 156: case 157: case 158: case 187: return 0;
    case 155: return inert_155();
    case 159: return inert_159();
    case 170: seq_play(a[0]); return 0;
    case 171: seq_halt(a[0]); return 0;
    case 173: seq_continue(a[0]); return 0;
    case 174: return seq_state(a[0]);
    case 175: return seq_volume_get(a[0]);
    case 176: return seq_tempo_get(a[0]);
    case 177: seq_volume_set(a[0], a[1], a[2]); return 0;
    case 178: seq_tempo_set(a[0], a[1], a[2]); return 0;
    case 179: return seq_beat_get(a[0]);
    case 180: return seq_bar_get(a[0]);
    case 181: seq_jump_to_marker(a[0], a[1]); return 0;
    case 182: return seq_controller_get(a[0], a[1], a[2]);
    case 183: seq_controller_put(a[0], a[1], a[2], a[3]); return 0;
    case 185: return seq_channel_notes(a[0], a[1]);
    case 186: midi_send(a[0], a[1], a[2]); return 0;
    case 188: inert_188(a[0]); return 0;
    case 189: trigger_hook_set(a[0]); return 0;
    case 190: trigger_hook_clear(); return 0;
    case 191: return chan_lock();
    case 192: seq_channel_map_set(a[0], a[1], a[2]); return 0;
    case 193: chan_unlock(a[0]); return 0;
    case 194: return seq_channel_map_get(a[0], a[1]);
    default: return kNoHandle;
  }
}

u32 Driver::drv_describe() {
  InterruptGuard guard(platform_);
  return platform_.descriptor_address();
}

u32 Driver::drv_detect() {
  InterruptGuard guard(platform_);
  return 1;
}

u32 Driver::drv_state_size() {
  InterruptGuard guard(platform_);
  return rec::size;
}

void Driver::midi_send(u32 status, u32 d1, u32 d2) {
  InterruptGuard guard(platform_);
  synth_message(status, d1, d2);
}

u32 Driver::inert_153() {
  InterruptGuard guard(platform_);
  return 0;
}

u32 Driver::inert_155() {
  InterruptGuard guard(platform_);
  return kNoHandle;
}

u32 Driver::inert_159() {
  InterruptGuard guard(platform_);
  return 1;
}

void Driver::inert_188(u32 value) { (void)value; }

}  // namespace spkdrv
