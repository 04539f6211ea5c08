// What must hold between any two driver calls, whatever the input:
// - the registry: slot_count equals the occupied slots;
// - every registered record the host lent soundly (its own whole block, in
//   one slot only): handle is 4 x its slot, status is 0, 1 or 2, started and
//   release_pending are flags, note_count equals the NoteQueue entries in
//   use, queued channels are sequence channels, the channel map names output
//   channels, the occupied loop slots are 0..m-1;
// - the channel lock flags carry only the locked and lock-protected bits;
// - from the first drv_init on, the synthesizer's bookkeeping: the speaker
//   owner is the channel of the one active voice that holds it, held_voices
//   counts those voices per channel;
// - the simulated speaker agrees with the voices: the gate is open only while
//   an active voice holds the speaker with its key on, and then the timer
//   counts with the divisor that voice's pitch gives;
// - the hardware model saw no access out of order.
#pragma once

#include <string>
#include <vector>

#include "harness/fuzz_machine.h"

namespace spkdrv::fuzz {

struct InvariantContext {
  // drv_init has run at least once (the load state keeps no bookkeeping).
  bool synth_started = false;
  // Records whose per-record invariants are checked when registered.
  const std::vector<HostAddr>* sound_records = nullptr;
};

// Empty when everything holds, else the first violation found.
std::string check_invariants(FuzzMachine& m, const InvariantContext& ctx);

// Aborts (so that the fuzzer records the input) on a violation.
// after: the number of the function just called.
void require_invariants(FuzzMachine& m, const InvariantContext& ctx, u32 after);

}  // namespace spkdrv::fuzz
