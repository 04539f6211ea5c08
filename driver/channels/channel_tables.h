// Driver-wide channel tables shared by all sequences: which controllers are
// cached and where, the shadow of every channel's last values, the count of
// sounding sequencer notes per output channel and the lock flags.
#pragma once

#include "platform/types.h"
#include "synth/synth_state.h"

namespace spkdrv {

constexpr u32 kCachedRows = 9;

struct CachedController {
  u8 controller;
  u8 start_default;
};

// Row k of the table is row k of every 9 x 16 controller block.
constexpr CachedController kCachedControllers[kCachedRows] = {
    {7, 127},   // volume; rescaled by relative volume
    {1, 0},     // modulation: vibrato depth
    {10, 64},   // pan
    {11, 127},  // expression
    {64, 0},    // sustain pedal
    {114, 0},   // cached and passed on, not acted on
    {110, 0},   // channel lock request
    {111, 0},   // channel lock protection
    {112, 0},   // voice protection
};

enum CachedRow : u8 {
  kRowVolume = 0,
  kRowModulation = 1,
  kRowSustain = 4,
  kRowLockRequest = 6,
  kRowLockProtect = 7,
  kRowVoiceProtect = 8,
};

// The served channel range: the channels on which notes sound and that
// chan_lock may take.
constexpr u8 kFirstServedChannel = 1;
constexpr u8 kLastServedChannel = 1;

constexpr u8 kLockedBit = 0x80;
constexpr u8 kLockProtectedBit = 0x40;

struct ShadowState {
  u8 controller_values[kCachedRows][16] = {};
  u8 program[16] = {};
  u8 bend_lsb[16] = {};
  u8 bend_msb[16] = {};
};

struct ChannelTables {
  // Controller number -> 16 x row, or 0xFF when not cached. All 0xFF at load.
  u8 row_map[256] = {};
  ShadowState shadow = {};
  u8 note_count[16] = {};
  u8 lock_flags[16] = {};

  constexpr ChannelTables() {
    for (u8& e : row_map) e = kNone;
  }
};

}  // namespace spkdrv
