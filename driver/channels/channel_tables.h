// Driver-wide channel tables shared by all sequences: which controllers are
// cached and in which row, the shadow of every channel's last values, the
// count of sounding sequencer notes per output channel and the lock flags.
#pragma once

#include "platform/types.h"
#include "synth/midi.h"
#include "synth/synth_state.h"

namespace spkdrv {

struct CachedController {
  u8 controller;
  u8 start_default;
};

// Row k of the table is row k of every 9 x 16 controller block (the shadow,
// and each sequence's controller cache), 16 channels to a row.
constexpr CachedController kCachedControllers[] = {
    {midi::kVolume, 127},  // rescaled by relative volume
    {midi::kModulation, 0},
    {midi::kPan, 64},
    {midi::kExpression, 127},
    {midi::kSustain, 0},
    {midi::kPassedOn, 0},
    {midi::kLockRequest, 0},
    {midi::kLockProtect, 0},
    {midi::kVoiceProtection, 0},
};
constexpr u32 kCachedRows = sizeof(kCachedControllers) / sizeof(kCachedControllers[0]);

enum CachedRow : u8 {
  kRowVolume = 0,
  kRowModulation = 1,
  kRowSustain = 4,
  kRowLockRequest = 6,
  kRowLockProtect = 7,
  kRowVoiceProtect = 8,
};

constexpr bool rows_name_their_controllers() {
  return kCachedControllers[kRowVolume].controller == midi::kVolume &&
         kCachedControllers[kRowModulation].controller == midi::kModulation &&
         kCachedControllers[kRowSustain].controller == midi::kSustain &&
         kCachedControllers[kRowLockRequest].controller == midi::kLockRequest &&
         kCachedControllers[kRowLockProtect].controller == midi::kLockProtect &&
         kCachedControllers[kRowVoiceProtect].controller == midi::kVoiceProtection;
}
static_assert(kCachedRows == 9 && rows_name_their_controllers(), "CachedRow names the rows of kCachedControllers");

constexpr u8 kLockedBit = 0x80;
constexpr u8 kLockProtectedBit = 0x40;

struct ShadowState {
  u8 controller_values[kCachedRows][midi::kChannels] = {};
  u8 program[midi::kChannels] = {};
  u8 bend_lsb[midi::kChannels] = {};
  u8 bend_msb[midi::kChannels] = {};
};

struct ChannelTables {
  // Controller number -> its row of kCachedControllers, or 0xFF when not
  // cached. All 0xFF at load: before drv_init no controller is cached.
  u8 controller_row[256] = {};
  ShadowState shadow = {};
  u8 note_count[midi::kChannels] = {};
  u8 lock_flags[midi::kChannels] = {};

  constexpr ChannelTables() {
    for (u8& e : controller_row) e = kNone;
  }
};

}  // namespace spkdrv
