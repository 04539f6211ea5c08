// The host-allocated SequenceState record: byte offsets of its fields,
// little-endian, each aligned to its own width, 536 bytes in all. The record
// lives in host memory and holds 32-bit host addresses.
#pragma once

#include "platform/types.h"

namespace spkdrv::rec {

constexpr u32 timb_chunk = 0;
constexpr u32 rbrn_chunk = 4;
constexpr u32 evnt_chunk = 8;
constexpr u32 event_pos = 12;
constexpr u32 last_trigger = 16;
constexpr u32 indirect_values = 20;
constexpr u32 handle = 24;
constexpr u32 started = 28;
constexpr u32 status = 30;
constexpr u32 release_pending = 32;
constexpr u32 interval_left = 34;
constexpr u32 note_count = 36;
constexpr u32 rel_volume = 40;
constexpr u32 rel_volume_target = 44;
constexpr u32 volume_ramp_acc = 48;
constexpr u32 volume_ramp_period = 52;
constexpr u32 tempo_acc = 56;
constexpr u32 rel_tempo = 60;
constexpr u32 rel_tempo_target = 64;
constexpr u32 tempo_ramp_acc = 68;
constexpr u32 tempo_ramp_period = 72;
constexpr u32 beat = 76;
constexpr u32 bar = 78;
constexpr u32 beats_per_bar = 80;
constexpr u32 beat_step = 84;
constexpr u32 beat_acc = 88;
constexpr u32 quarter_period = 92;
constexpr u32 loop_return = 96;       // 4 x u32
constexpr u32 loop_count = 112;       // 4 x u16
constexpr u32 channel_map = 120;      // 16 x u8
constexpr u32 program = 136;          // 16 x u8
constexpr u32 bend_lsb = 152;         // 16 x u8
constexpr u32 bend_msb = 168;         // 16 x u8
constexpr u32 indirect_pending = 184; // 16 x u8
constexpr u32 controller_cache = 200; // 9 x 16 x u8
constexpr u32 queue_channel = 344;    // 32 x u8
constexpr u32 queue_key = 376;        // 32 x u8
constexpr u32 queue_ticks = 408;      // 32 x i32
constexpr u32 size = 536;

static_assert(queue_ticks + 32 * 4 == size, "record layout");

constexpr u16 kStopped = 0;
constexpr u16 kPlaying = 1;
constexpr u16 kDone = 2;

constexpr u16 kFreeLoop = 0xFFFF;
constexpr u32 kLoopSlots = 4;
constexpr u32 kQueueEntries = 32;

}  // namespace spkdrv::rec
