// The channel tables and locks behind one narrow interface: what the
// sequences share about every channel (cached rows, shadow, note counts,
// lock flags), the choice of a channel to lock, and giving a channel back
// restored from the shadow.
#pragma once

#include "channels/channel_tables.h"
#include "synth/synth.h"

namespace spkdrv {

class Channels {
 public:
  constexpr Channels(const Platform& p, Synth& synth) : platform_(p), synth_(synth) {}

  // drv_init: every table to its start value; then the start state of the
  // served channels, recorded in the shadow and sent.
  SPKDRV_COLD void reset();
  SPKDRV_COLD void send_start_state();

  // Row of a cached controller, or 0xFF.
  u8 row(u8 controller) const { return t_.controller_row[controller]; }
  void shadow_controller(u32 row, u32 c, u8 value) { t_.shadow.controller_values[row][c & midi::kChannelMask] = value; }
  void shadow_program(u32 c, u8 program) { t_.shadow.program[c & midi::kChannelMask] = program; }
  void shadow_bend(u32 c, u8 lsb, u8 msb) {
    t_.shadow.bend_lsb[c & midi::kChannelMask] = lsb;
    t_.shadow.bend_msb[c & midi::kChannelMask] = msb;
  }

  // Sequencer notes sounding per output channel; counts wrap modulo 256.
  void note_started(u8 out) { ++t_.note_count[out & midi::kChannelMask]; }
  void note_ended(u8 out) { --t_.note_count[out & midi::kChannelMask]; }

  // The suppression test, at the sequence channel.
  bool locked(u32 c) const { return (t_.lock_flags[c & midi::kChannelMask] & kLockedBit) != 0; }
  SPKDRV_COLD void protect(u8 c, bool on);

  // The channel chan_lock takes (0-15), or kNoChannel; changes nothing.
  static constexpr u32 kNoChannel = midi::kChannels;
  SPKDRV_COLD u32 lock_choice() const;
  // The chosen channel taken: its note count cleared, its locked bit set.
  SPKDRV_COLD void take(u8 p);
  // chan_unlock (1-16, guarded): the locked bit cleared, sustain and notes
  // off, then the channel's state sent again from the shadow.
  SPKDRV_COLD void chan_unlock(u32 channel);

  const ChannelTables& tables() const { return t_; }

 private:
  Platform platform_;
  Synth& synth_;
  ChannelTables t_;
};

}  // namespace spkdrv
