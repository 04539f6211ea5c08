// The driver object: all driver-wide state and every operation. Each Part of
// the driver lives in the folder and file named after it; this header only
// gathers the state and declares the operations.
#pragma once

#include "channels/channel_tables.h"
#include "platform/platform.h"
#include "sequencer/sequence_state.h"
#include "sequencer/xmid.h"
#include "synth/synth_state.h"

namespace spkdrv {

constexpr u32 kSlotCount = 8;
constexpr u32 kNoHandle = 0xFFFFFFFF;

// Bounds on the work of one service call for one sequence (see drv_serve):
// the events read, over all its ticks, and the ticks made.
constexpr u32 kMaxEventsPerServe = 1024;
constexpr u32 kMaxTicksPerServe = 64;

class Driver {
 public:
  constexpr Driver() = default;
  constexpr explicit Driver(const Platform& p) : platform_(p) {}

  // Host entry by function number: the leading word, then up to four
  // argument words. Returns the result word (0 for functions without one).
  // An unknown number does nothing and returns 0xFFFFFFFF.
  u32 call(u32 number, u32 lead, const u32* args, u32 nargs);
  // Entry by FunctionTable position, reading exactly the argument words the
  // function takes.
  u32 call_at(u32 index, const u32* args);
  using Handler = u32 (*)(Driver&, const u32* args);

  // ---- frame: function table and small functions ----
  u32 drv_describe();
  u32 drv_detect();
  u32 drv_state_size();
  void midi_send(u32 status, u32 d1, u32 d2);
  u32 inert_153();
  u32 inert_155();
  u32 inert_159();
  void inert_188(u32 value);

  // ---- frame: lifecycle ----
  void drv_init();
  void drv_shutdown(u32 value);

  // ---- synth: speaker output and pitch ----
  void voice_refresh(u32 voice);
  void speaker_silence();
  u16 voice_divisor(const VoiceSlot& v) const;

  // ---- synth: voices and channel messages ----
  void synth_message(u32 status, u32 d1, u32 d2);
  void voice_note_on(u8 channel, u8 key, u8 velocity);
  void voice_note_off(u8 channel, u8 key);
  void voice_start(u32 voice);
  void voice_assign(u32 voice);
  void voice_release(u32 voice);
  void voice_rebalance();
  void sustain_release(u8 channel);
  void vibrato_step();
  void synth_reset();
  void refresh_channel_voices(u8 channel);

  // ---- sequencer: registry ----
  u32 seq_attach(HostAddr file, u32 sequence, HostAddr state, HostAddr values);
  void seq_detach(u32 handle);
  u32 seq_state(u32 handle);
  void seq_state_reset(u32 handle);
  void seq_flush_notes(HostAddr state);
  void seq_channel_map_set(u32 handle, u32 channel, u32 target);
  u32 seq_channel_map_get(u32 handle, u32 channel);

  // ---- sequencer: controllers ----
  u32 seq_controller(HostAddr state, u8 channel, u32 controller, u32 value);
  u32 seq_controller_get(u32 handle, u32 channel, u32 controller);
  void seq_controller_put(u32 handle, u32 channel, u32 controller, u32 value);
  void trigger_hook_set(HostAddr callback);
  void trigger_hook_clear();

  // ---- sequencer: clock and interpreter ----
  void drv_serve();
  void seq_play(u32 handle);
  void seq_halt(u32 handle);
  u32 seq_beat_get(u32 handle);
  u32 seq_bar_get(u32 handle);
  u32 seq_channel_notes(u32 handle, u32 channel);

  // ---- sequencer: resume and branching ----
  void seq_continue(u32 handle);
  void seq_jump_to_marker(u32 handle, u32 marker);

  // ---- sequencer: relative volume and tempo ----
  u32 seq_volume_get(u32 handle);
  u32 seq_tempo_get(u32 handle);
  void seq_volume_set(u32 handle, u32 percent, u32 milliseconds);
  void seq_tempo_set(u32 handle, u32 percent, u32 milliseconds);

  // ---- channels: locks ----
  u32 chan_lock();
  void chan_unlock(u32 channel);
  void chan_flush_notes(u8 channel);
  void seq_release_holds(HostAddr state);

  // Read-only views for tests, tools and invariant checks.
  const SynthState& synth() const { return synth_; }
  const ChannelTables& tables() const { return tables_; }
  HostAddr slot(u32 i) const { return i < kSlotCount ? slots_[i] : 0; }
  u32 slot_count() const { return slot_count_; }
  u16 initialised() const { return initialised_; }
  u16 serve_depth() const { return serve_depth_; }
  HostAddr trigger_callback() const { return trigger_callback_; }

 private:
  Memory mem() { return Memory(platform_); }
  // SequenceState of a handle, or 0 for -1, a free slot or a non-handle.
  HostAddr state_of(u32 handle) const;

  // Record field access.
  u8 r8(HostAddr s, u32 off) { return mem().u8_at(s + off); }
  u16 r16(HostAddr s, u32 off) { return mem().u16_at(s + off); }
  u32 r32(HostAddr s, u32 off) { return mem().u32_at(s + off); }
  i32 ri32(HostAddr s, u32 off) { return as_i32(r32(s, off)); }
  void w8(HostAddr s, u32 off, u8 v) { mem().set_u8(s + off, v); }
  void w16(HostAddr s, u32 off, u16 v) { mem().set_u16(s + off, v); }
  void w32(HostAddr s, u32 off, u32 v) { mem().set_u32(s + off, v); }
  void wi32(HostAddr s, u32 off, i32 v) { w32(s, off, as_u32(v)); }

  u8 seq_out_channel(HostAddr s, u8 c) { return r8(s, rec::channel_map + c) & 0x0F; }
  bool seq_channel_locked(u8 c) const { return (tables_.lock_flags[c & 0x0F] & kLockedBit) != 0; }
  void note_count_down(u8 out);

  // Interpreter internals.
  void serve_sequence(HostAddr s);
  bool run_tick(HostAddr s);  // false when status left "playing"
  u32 seq_note_event(HostAddr s, const XmidEvent& ev);
  u32 seq_meta_event(HostAddr s, const XmidEvent& ev);
  u32 seq_sysex_event(HostAddr s, const XmidEvent& ev);
  void seq_end_of_track(HostAddr s);
  void seq_peek_beat(u32 handle, u32& beat, u32& bar);
  void seq_restore_channels(HostAddr s);
  void seq_apply_volume(HostAddr s);
  void ramp_step(HostAddr s);
  u8 scale_volume(u8 value, i32 rel_volume) const;
  void set_ramp(HostAddr s, u32 cur_off, u32 target_off, u32 acc_off, u32 period_off, i32 percent, u32 ms,
                bool volume);
  void trigger(HostAddr s, u8 value);

  Platform platform_;
  SynthState synth_;
  ChannelTables tables_;
  HostAddr slots_[kSlotCount] = {};
  u32 slot_count_ = 0;
  u16 serve_depth_ = 0;
  u32 current_handle_ = 0;
  HostAddr trigger_callback_ = 0;
  u16 initialised_ = 0;
  // Record being interpreted, and whether a host call from its trigger
  // callback moved its position (the interpreter then reads on at the new
  // place instead of stepping over the controller event).
  HostAddr interpreting_ = 0;
  bool position_moved_ = false;
  // Events the sequence being served may still read in this service call.
  u32 event_budget_ = 0;
};

// RAII form of the interrupt discipline of every working entry point: save
// the flags and disable; on exit disable, enable again only if the saved
// flags had interrupts enabled, then restore the saved flags.
class InterruptGuard {
 public:
  explicit InterruptGuard(Platform& p) : p_(p), saved_(p.flags_save()) { p_.interrupts_disable(); }
  ~InterruptGuard() {
    p_.interrupts_disable();
    if ((saved_ & kFlagInterruptEnable) != 0) p_.interrupts_enable();
    p_.flags_restore(saved_);
  }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

 private:
  Platform& p_;
  u32 saved_;
};

}  // namespace spkdrv
