// Dispatch by function number and the small functions of the frame:
// describe, detect, state size, midi_send and the inert functions.
#include "frame/driver.h"
#include "frame/function_table.h"
#include "platform/interrupt_guard.h"

namespace spkdrv {

namespace {

// What a handler needs to know of the member function it calls: how many
// argument words it takes and whether it answers.
template <class T>
struct Member;
template <class C, class... A>
struct Member<u32 (C::*)(A...)> {
  using Part = C;
  static constexpr u32 args = sizeof...(A);
  static constexpr bool has_result = true;
};
template <class C, class... A>
struct Member<void (C::*)(A...)> {
  using Part = C;
  static constexpr u32 args = sizeof...(A);
  static constexpr bool has_result = false;
};

// The Part of the driver that serves a function.
template <class C>
C& part(Driver& d);
template <>
Driver& part<Driver>(Driver& d) { return d; }
template <>
Channels& part<Channels>(Driver& d) { return d.channels(); }
template <>
Sequencer& part<Sequencer>(Driver& d) { return d.sequencer(); }

// Reads exactly the argument words the function takes.
template <auto F>
u32 run(Driver& d, const u32* a) {
  using M = Member<decltype(F)>;
  constexpr u32 n = M::args;
  auto& p = part<typename M::Part>(d);
  auto go = [&] {
    if constexpr (n == 0) return (p.*F)();
    else if constexpr (n == 1) return (p.*F)(a[0]);
    else if constexpr (n == 2) return (p.*F)(a[0], a[1]);
    else if constexpr (n == 3) return (p.*F)(a[0], a[1], a[2]);
    else return (p.*F)(a[0], a[1], a[2], a[3]);
  };
  if constexpr (Member<decltype(F)>::has_result) {
    return go();
  } else {
    go();
    return 0;
  }
}

// The inert functions without a result do nothing at all.
u32 run_nothing(Driver&, const u32*) { return 0; }

struct Handler {
  u32 number;
  Driver::Handler run;
  u8 args;
  bool has_result;
};

template <auto F>
constexpr Handler bind(u32 number) {
  return {number, &run<F>, Member<decltype(F)>::args, Member<decltype(F)>::has_result};
}
constexpr Handler nothing(u32 number) { return {number, &run_nothing, 0, false}; }

// In the FunctionTable's order; the checks below hold each row to the
// table's number, argument count and result.
constexpr Handler kHandlers[kFunctionCount] = {
    bind<&Driver::drv_describe>(fn::kDrvDescribe),
    bind<&Driver::drv_detect>(fn::kDrvDetect),
    bind<&Driver::drv_init>(fn::kDrvInit),
    bind<&Sequencer::drv_serve>(fn::kDrvServe),
    bind<&Driver::drv_shutdown>(fn::kDrvShutdown),
    bind<&Driver::drv_state_size>(fn::kDrvStateSize),
    bind<&Sequencer::trigger_hook_set>(fn::kTriggerHookSet),
    bind<&Sequencer::trigger_hook_clear>(fn::kTriggerHookClear),
    bind<&Sequencer::seq_attach>(fn::kSeqAttach),
    bind<&Sequencer::seq_detach>(fn::kSeqDetach),
    bind<&Sequencer::seq_play>(fn::kSeqPlay),
    bind<&Sequencer::seq_halt>(fn::kSeqHalt),
    bind<&Sequencer::seq_continue>(fn::kSeqContinue),
    bind<&Sequencer::seq_state>(fn::kSeqState),
    bind<&Sequencer::seq_volume_get>(fn::kSeqVolumeGet),
    bind<&Sequencer::seq_volume_set>(fn::kSeqVolumeSet),
    bind<&Sequencer::seq_tempo_get>(fn::kSeqTempoGet),
    bind<&Sequencer::seq_tempo_set>(fn::kSeqTempoSet),
    bind<&Sequencer::seq_controller_get>(fn::kSeqControllerGet),
    bind<&Sequencer::seq_controller_put>(fn::kSeqControllerPut),
    bind<&Sequencer::seq_channel_notes>(fn::kSeqChannelNotes),
    bind<&Sequencer::seq_channel_map_set>(fn::kSeqChannelMapSet),
    bind<&Sequencer::seq_channel_map_get>(fn::kSeqChannelMapGet),
    bind<&Sequencer::seq_beat_get>(fn::kSeqBeatGet),
    bind<&Sequencer::seq_bar_get>(fn::kSeqBarGet),
    bind<&Sequencer::seq_jump_to_marker>(fn::kSeqJumpToMarker),
    bind<&Driver::midi_send>(fn::kMidiSend),
    nothing(fn::kInert187),
    nothing(fn::kInert188),
    bind<&Sequencer::chan_lock>(fn::kChanLock),
    bind<&Channels::chan_unlock>(fn::kChanUnlock),
    bind<&Driver::inert_153>(fn::kInert153),
    nothing(fn::kInert154),
    bind<&Driver::inert_155>(fn::kInert155),
    nothing(fn::kInert156),
    nothing(fn::kInert157),
    nothing(fn::kInert158),
    bind<&Driver::inert_159>(fn::kInert159),
};

constexpr bool handlers_match_table() {
  for (u32 i = 0; i < kFunctionCount; ++i) {
    const FunctionInfo& f = kFunctionTable[i];
    const Handler& h = kHandlers[i];
    if (h.number != f.number || h.args != f.args || h.has_result != f.has_result) return false;
  }
  return true;
}
static_assert(handlers_match_table(), "every handler takes the table's arguments and answers as the table says");

// Handlers alone, for the call: the image keeps only these.
struct Runs {
  Driver::Handler at[kFunctionCount];
};
constexpr Runs make_runs() {
  Runs r{};
  for (u32 i = 0; i < kFunctionCount; ++i) r.at[i] = kHandlers[i].run;
  return r;
}
constexpr Runs kRuns = make_runs();

}  // namespace

u32 Driver::call_at(u32 index, const u32* args) { return kRuns.at[index](*this, args); }

u32 Driver::call(u32 number, u32 lead, const u32* args, u32 nargs) {
  (void)lead;  // the leading word is never read
  const u32 index = function_index(number);
  if (index == kFunctionCount) return kNoHandle;
  // Words the caller did not pass read as 0.
  u32 a[4] = {0, 0, 0, 0};
  for (u32 i = 0; i < nargs && i < 4; ++i) a[i] = args[i];
  return call_at(index, a);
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
  synth_.message(status, d1, d2);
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
