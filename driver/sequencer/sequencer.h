// The XMID sequencer: up to eight sequences registered with their
// host-allocated SequenceState records, each read in place from its file
// image, clocked by the service call, and sent through the channel tables to
// the synthesizer. One object owns the registry, the interpreter's progress
// and the trigger callback; the records hold the rest.
#pragma once

#include "channels/channels.h"
#include "sequencer/sequence_state.h"
#include "sequencer/xmid.h"
#include "synth/synth.h"

namespace spkdrv {

constexpr u32 kSlotCount = 8;
constexpr u32 kNoHandle = 0xFFFFFFFF;

// Bounds on the work of one service call (see drv_serve), in units of an
// ordinary event read: for one sequence over all its ticks, and for all
// sequences together; and the ticks made for one sequence. A note may take
// the speaker and later gets its note-off, one that finds the queue full
// ends another first, and a lock request or release silences a channel in
// every sequence: each counts as many units as the work it takes (measured
// in the image).
constexpr u32 kMaxEventsPerServe = 1024;
constexpr u32 kMaxWorkPerServe = 2048;
constexpr u32 kMaxTicksPerServe = 64;
constexpr u32 kNoteWork = 2;
constexpr u32 kEvictionWork = 6;
constexpr u32 kLockRequestWork = 8;

struct RampFields;

class Sequencer {
 public:
  constexpr Sequencer(const Platform& p, Synth& synth, Channels& channels)
      : platform_(p), synth_(synth), channels_(channels) {}

  // ---- lifecycle (for drv_init and drv_shutdown) ----
  SPKDRV_COLD void reset();        // no sequence registered, no service running, no callback
  SPKDRV_COLD void release_all();  // every registered sequence halted and released

  // ---- registry ----
  SPKDRV_COLD u32 seq_attach(HostAddr file, u32 sequence, HostAddr state, HostAddr values);
  SPKDRV_COLD void seq_detach(u32 handle);
  SPKDRV_COLD u32 seq_state(u32 handle);
  SPKDRV_COLD void seq_channel_map_set(u32 handle, u32 channel, u32 target);
  SPKDRV_COLD u32 seq_channel_map_get(u32 handle, u32 channel);

  // ---- controllers ----
  SPKDRV_COLD u32 seq_controller_get(u32 handle, u32 channel, u32 controller);
  SPKDRV_COLD void seq_controller_put(u32 handle, u32 channel, u32 controller, u32 value);
  SPKDRV_COLD void trigger_hook_set(HostAddr callback);
  SPKDRV_COLD void trigger_hook_clear();

  // ---- clock and interpreter ----
  void drv_serve();
  SPKDRV_COLD void seq_play(u32 handle);
  SPKDRV_COLD void seq_halt(u32 handle);
  SPKDRV_COLD u32 seq_beat_get(u32 handle);
  SPKDRV_COLD u32 seq_bar_get(u32 handle);
  SPKDRV_COLD u32 seq_channel_notes(u32 handle, u32 channel);

  // ---- resume and branching ----
  SPKDRV_COLD void seq_continue(u32 handle);
  SPKDRV_COLD void seq_jump_to_marker(u32 handle, u32 marker);

  // ---- relative volume and tempo ----
  SPKDRV_COLD u32 seq_volume_get(u32 handle);
  SPKDRV_COLD u32 seq_tempo_get(u32 handle);
  SPKDRV_COLD void seq_volume_set(u32 handle, u32 percent, u32 milliseconds);
  SPKDRV_COLD void seq_tempo_set(u32 handle, u32 percent, u32 milliseconds);

  // ---- channel locks, the sequences' side ----
  SPKDRV_COLD u32 chan_lock();

  // Read-only views.
  HostAddr slot(u32 i) const { return i < kSlotCount ? slots_[i] : 0; }
  u32 slot_count() const { return slot_count_; }
  u16 serve_depth() const { return serve_depth_; }
  HostAddr trigger_callback() const { return trigger_callback_; }

 private:
  Memory mem() { return Memory(platform_); }
  // A handle is its slot's index times 4; other words name no slot.
  static constexpr u32 kHandleStep = 4;
  static constexpr u32 handle_of(u32 slot) { return slot * kHandleStep; }
  static constexpr u32 slot_of(u32 handle) { return handle / kHandleStep; }
  static constexpr bool names_slot(u32 handle) { return handle % kHandleStep == 0 && slot_of(handle) < kSlotCount; }
  // SequenceState of a handle, or 0 for -1, a free slot or a non-handle.
  HostAddr state_of(u32 handle) const;
  // Calls f(slot, state) for each registered slot in slot order.
  template <class F>
  SPKDRV_STEP void for_each_sequence(F&& f);

  // Record field access.
  u8 r8(HostAddr s, u32 off) { return mem().u8_at(s + off); }
  u16 r16(HostAddr s, u32 off) { return mem().u16_at(s + off); }
  u32 r32(HostAddr s, u32 off) { return mem().u32_at(s + off); }
  i32 ri32(HostAddr s, u32 off) { return as_i32(r32(s, off)); }
  void w8(HostAddr s, u32 off, u8 v) { mem().set_u8(s + off, v); }
  void w16(HostAddr s, u32 off, u16 v) { mem().set_u16(s + off, v); }
  void w32(HostAddr s, u32 off, u32 v) { mem().set_u32(s + off, v); }
  void wi32(HostAddr s, u32 off, i32 v) { w32(s, off, as_u32(v)); }

  // The event path passes a sequence channel (0-15) as a word: it then
  // indexes the record's and the channel tables directly, with no byte
  // arithmetic on the way.
  u8 out_channel(HostAddr s, u32 c) { return r8(s, rec::channel_map + (c & midi::kChannelMask)) & midi::kChannelMask; }
  // Sends a message of sequence channel c on its output channel, unless the
  // channel is locked.
  SPKDRV_APART void send(HostAddr s, midi::Status cls, u32 c, u8 d1, u8 d2);
  // The same, written out in the event reader.
  SPKDRV_STEP void send_here(HostAddr s, midi::Status cls, u32 c, u8 d1, u8 d2) {
    if (!channels_.locked(c)) synth_.message_inline(midi::status(cls, out_channel(s, c)), d1, d2);
  }

  // NoteQueue: entry e, which is in use, freed and its note-off sent; the
  // record's count lowered. Returns the new count.
  u16 release_entry(HostAddr s, u32 e);
  u32 free_entry(HostAddr s);
  SPKDRV_COLD void flush_notes(HostAddr s);
  SPKDRV_COLD void reset_state(HostAddr s);

  // Locks taken and given back by a sequence channel.
  SPKDRV_COLD void lock_on(HostAddr s, u8 c);
  SPKDRV_COLD void lock_off(HostAddr s, u8 c);
  SPKDRV_COLD void flush_channel_notes(u8 c);
  SPKDRV_COLD void release_holds(HostAddr s);

  // Interpreter.
  SPKDRV_STEP void serve_all();
  SPKDRV_STEP void serve_sequence(HostAddr s);
  // One tick; false when status left "playing". Written out in the call of
  // one tick, and kept apart for the calls of several.
  SPKDRV_STEP bool run_tick(HostAddr s);
  SPKDRV_COLD SPKDRV_APART bool tick_apart(HostAddr s);
  SPKDRV_APART void due_notes(HostAddr s);
  SPKDRV_APART bool read_events(HostAddr s);  // false when status left "playing"
  SPKDRV_STEP void beat_clock(HostAddr s);
  // A system event read at pos (see read_system_event). The reader's call
  // is to a cold step, so that its loop keeps its registers for the channel
  // events; the reading itself is compiled for speed (a song's set-up holds
  // dozens of meta events).
  SPKDRV_COLD u32 system_event(HostAddr s, HostAddr pos, HostAddr end);
  SPKDRV_APART u32 read_system_event(HostAddr s, HostAddr pos, HostAddr end);
  SPKDRV_COLD bool trigger_event(HostAddr s, u8 c, u8 value);
  // The entry that makes room in a full queue for a note that the
  // synthesizer sounds or not; kQueueEntries when the note is dropped.
  SPKDRV_COLD u32 room_for(HostAddr s, bool sounds);
  // A note event of sequence channel c, its key in the low byte of
  // key_velocity and its velocity in the next (one argument word fewer):
  // queued, counted and sent. True when it found the queue full and ended
  // another note first, or was dropped.
  SPKDRV_APART bool note_event(HostAddr s, u32 c, u32 key_velocity, u32 duration);
  // The meta events meta_event acts on (the end of track, a time signature,
  // a tempo); the reader reads over every other system event.
  static bool acts_on_meta(u8 type);
  SPKDRV_COLD void meta_event(HostAddr s, const XmidEvent& ev);
  SPKDRV_COLD void end_of_track(HostAddr s);
  SPKDRV_COLD void peek_beat(HostAddr s, u32& beat, u32& bar);

  void apply_controller(HostAddr s, u8 channel, u32 controller, u32 value);
  // A controller that is only cached and sent: below the sequencer's own
  // controllers, without an indirect value, and no volume to rescale. The
  // reader handles it without the record's position.
  bool ordinary_controller(HostAddr s, u32 c, u8 controller) {
    return controller < midi::kLockRequest && r8(s, rec::indirect_pending + c) == kNone &&
           (ri32(s, rec::rel_volume) == 100 || controller != midi::kVolume);
  }
  // The channel events the reader sends in place, each kept in the record
  // and the shadow as it goes: an ordinary controller, a program change, a
  // pitch bend.
  SPKDRV_STEP void plain_controller_event(HostAddr s, u32 c, u8 controller, u8 value);
  SPKDRV_STEP void program_event(HostAddr s, u32 c, u8 program);
  SPKDRV_STEP void bend_event(HostAddr s, u32 c, u8 lsb, u8 msb);
  // Any other controller event read by the interpreter, through
  // apply_controller. Returns the units of work it took beyond an ordinary
  // event's.
  SPKDRV_STEP u32 controller_event(HostAddr s, u32 c, u8 controller, u8 value);
  void cache_controller(HostAddr s, u32 c, u8 controller, u8 value);
  SPKDRV_COLD void trigger(HostAddr s, u8 value);
  SPKDRV_COLD void restore_channels(HostAddr s);

  SPKDRV_COLD static u8 scale_volume(u8 value, i32 rel_volume);
  SPKDRV_COLD void apply_volume(HostAddr s);
  // One ramp step of both quantities, when either is ramping.
  void ramp_step(HostAddr s) {
    if (ri32(s, rec::rel_tempo) != ri32(s, rec::rel_tempo_target) ||
        ri32(s, rec::rel_volume) != ri32(s, rec::rel_volume_target))
      ramp_advance(s);
  }
  SPKDRV_COLD void ramp_advance(HostAddr s);
  SPKDRV_COLD void set_ramp(HostAddr s, const RampFields& q, i32 percent, u32 ms);

  Platform platform_;
  Synth& synth_;
  Channels& channels_;
  HostAddr slots_[kSlotCount] = {};
  u32 slot_count_ = 0;
  u16 serve_depth_ = 0;
  u32 current_handle_ = 0;
  HostAddr trigger_callback_ = 0;
  // Record being interpreted, and whether a host call from its trigger
  // callback moved its position (the interpreter then reads on at the new
  // place instead of stepping over the controller event).
  HostAddr interpreting_ = 0;
  bool position_moved_ = false;
  // Units of work the sequence being served, and all sequences together,
  // may still take in this service call.
  u32 event_budget_ = 0;
  u32 serve_budget_ = 0;
};

template <class F>
inline void Sequencer::for_each_sequence(F&& f) {
  // The walk ends once it has seen as many slots in use as are registered.
  if (slot_count_ == 0) return;
  u32 unvisited = slot_count_;
  for (u32 i = 0; i < kSlotCount; ++i) {
    const HostAddr s = slots_[i];
    if (s == 0) continue;
    f(i, s);
    if (--unvisited == 0) return;
  }
}

}  // namespace spkdrv
