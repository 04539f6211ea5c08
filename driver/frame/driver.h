// The driver: the synthesizer, the channel tables and the sequencer, composed
// in one object that keeps only what the frame owns: dispatch by function
// number, the lifecycle (drv_init, drv_shutdown) and the small functions
// that have no other home. A test makes a fresh driver; the i386 image holds
// one instance in static storage.
#pragma once

#include "channels/channels.h"
#include "platform/platform.h"
#include "sequencer/sequencer.h"
#include "synth/synth.h"

namespace spkdrv {

class Driver {
 public:
  constexpr Driver() : Driver(Platform()) {}
  constexpr explicit Driver(const Platform& p)
      : platform_(p), synth_(p), channels_(p, synth_), sequencer_(p, synth_, channels_) {}
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Host entry by function number: the leading word, then up to four
  // argument words. Returns the result word (0 for functions without one).
  // An unknown number does nothing and returns 0xFFFFFFFF.
  u32 call(u32 number, u32 lead, const u32* args, u32 nargs);
  // Entry by FunctionTable position, reading exactly the argument words the
  // function takes.
  u32 call_at(u32 index, const u32* args);
  using Handler = u32 (*)(Driver&, const u32* args);

  // ---- the frame's own functions ----
  SPKDRV_COLD u32 drv_describe();
  SPKDRV_COLD u32 drv_detect();
  SPKDRV_COLD u32 drv_state_size();
  void midi_send(u32 status, u32 d1, u32 d2);
  SPKDRV_COLD u32 inert_153();
  SPKDRV_COLD u32 inert_155();
  SPKDRV_COLD u32 inert_159();
  void inert_188(u32 value);
  SPKDRV_COLD void drv_init();
  SPKDRV_COLD void drv_shutdown(u32 value);

  // The components, for the dispatch and for read-only views.
  Channels& channels() { return channels_; }
  Sequencer& sequencer() { return sequencer_; }

  const SynthState& synth() const { return synth_.state(); }
  const ChannelTables& tables() const { return channels_.tables(); }
  HostAddr slot(u32 i) const { return sequencer_.slot(i); }
  u32 slot_count() const { return sequencer_.slot_count(); }
  u16 initialised() const { return initialised_; }
  u16 serve_depth() const { return sequencer_.serve_depth(); }
  HostAddr trigger_callback() const { return sequencer_.trigger_callback(); }

 private:
  Platform platform_;
  Synth synth_;
  Channels channels_;
  Sequencer sequencer_;
  u16 initialised_ = 0;
};

}  // namespace spkdrv
