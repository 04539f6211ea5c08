// Which member function of which component (the driver itself, the channel
// tables and locks, or the sequencer) serves each entry of the FunctionTable.
// The one list: the hosted call and the image's entry points are both built
// from it, and the checks below hold every row to the table's number,
// argument count and result.
#pragma once

#include "frame/driver.h"
#include "frame/function_table.h"

namespace spkdrv::binding {

// What a row needs to know of the member function it calls: its owner, how
// many argument words it takes and whether it answers. An Inert row is an
// inert function that does nothing at all (one type per number, so that each
// has an entry point of its own).
template <u32 N>
struct Inert {};
template <class T>
struct Member;
template <class C, class... A>
struct Member<u32 (C::*)(A...)> {
  using Owner = C;
  static constexpr u32 args = sizeof...(A);
  static constexpr bool has_result = true;
  static constexpr bool inert = false;
};
template <class C, class... A>
struct Member<void (C::*)(A...)> {
  using Owner = C;
  static constexpr u32 args = sizeof...(A);
  static constexpr bool has_result = false;
  static constexpr bool inert = false;
};
template <u32 N>
struct Member<Inert<N>> {
  using Owner = Driver;
  static constexpr u32 args = 0;
  static constexpr bool has_result = false;
  static constexpr bool inert = true;
};
// A class-type template argument is const.
template <u32 N>
struct Member<const Inert<N>> : Member<Inert<N>> {};

template <class C>
C& owner(Driver& d);
template <>
inline Driver& owner<Driver>(Driver& d) { return d; }
template <>
inline Channels& owner<Channels>(Driver& d) { return d.channels(); }
template <>
inline Sequencer& owner<Sequencer>(Driver& d) { return d.sequencer(); }

// Calls F on its owner with the first args words of a (exactly as many as it
// takes); 0 for a function without a result.
template <auto F>
inline u32 invoke(Driver& d, u32 a0, u32 a1, u32 a2, u32 a3) {
  using M = Member<decltype(F)>;
  if constexpr (M::inert) {
    return 0;
  } else {
    auto& p = owner<typename M::Owner>(d);
    auto go = [&] {
      if constexpr (M::args == 0) return (p.*F)();
      else if constexpr (M::args == 1) return (p.*F)(a0);
      else if constexpr (M::args == 2) return (p.*F)(a0, a1);
      else if constexpr (M::args == 3) return (p.*F)(a0, a1, a2);
      else return (p.*F)(a0, a1, a2, a3);
    };
    if constexpr (M::has_result) {
      return go();
    } else {
      go();
      return 0;
    }
  }
}

template <class Row>
struct Rows {
  Row at[kFunctionCount];
};

// The rows in the FunctionTable's order, each made by make.template
// operator()<F>(number).
template <class Row, class Make>
constexpr Rows<Row> rows(Make make) {
  return {{
      make.template operator()<&Driver::drv_describe>(fn::kDrvDescribe),
      make.template operator()<&Driver::drv_detect>(fn::kDrvDetect),
      make.template operator()<&Driver::drv_init>(fn::kDrvInit),
      make.template operator()<&Sequencer::drv_serve>(fn::kDrvServe),
      make.template operator()<&Driver::drv_shutdown>(fn::kDrvShutdown),
      make.template operator()<&Driver::drv_state_size>(fn::kDrvStateSize),
      make.template operator()<&Sequencer::trigger_hook_set>(fn::kTriggerHookSet),
      make.template operator()<&Sequencer::trigger_hook_clear>(fn::kTriggerHookClear),
      make.template operator()<&Sequencer::seq_attach>(fn::kSeqAttach),
      make.template operator()<&Sequencer::seq_detach>(fn::kSeqDetach),
      make.template operator()<&Sequencer::seq_play>(fn::kSeqPlay),
      make.template operator()<&Sequencer::seq_halt>(fn::kSeqHalt),
      make.template operator()<&Sequencer::seq_continue>(fn::kSeqContinue),
      make.template operator()<&Sequencer::seq_state>(fn::kSeqState),
      make.template operator()<&Sequencer::seq_volume_get>(fn::kSeqVolumeGet),
      make.template operator()<&Sequencer::seq_volume_set>(fn::kSeqVolumeSet),
      make.template operator()<&Sequencer::seq_tempo_get>(fn::kSeqTempoGet),
      make.template operator()<&Sequencer::seq_tempo_set>(fn::kSeqTempoSet),
      make.template operator()<&Sequencer::seq_controller_get>(fn::kSeqControllerGet),
      make.template operator()<&Sequencer::seq_controller_put>(fn::kSeqControllerPut),
      make.template operator()<&Sequencer::seq_channel_notes>(fn::kSeqChannelNotes),
      make.template operator()<&Sequencer::seq_channel_map_set>(fn::kSeqChannelMapSet),
      make.template operator()<&Sequencer::seq_channel_map_get>(fn::kSeqChannelMapGet),
      make.template operator()<&Sequencer::seq_beat_get>(fn::kSeqBeatGet),
      make.template operator()<&Sequencer::seq_bar_get>(fn::kSeqBarGet),
      make.template operator()<&Sequencer::seq_jump_to_marker>(fn::kSeqJumpToMarker),
      make.template operator()<&Driver::midi_send>(fn::kMidiSend),
      make.template operator()<Inert<fn::kInert187>{}>(fn::kInert187),
      make.template operator()<Inert<fn::kInert188>{}>(fn::kInert188),
      make.template operator()<&Sequencer::chan_lock>(fn::kChanLock),
      make.template operator()<&Channels::chan_unlock>(fn::kChanUnlock),
      make.template operator()<&Driver::inert_153>(fn::kInert153),
      make.template operator()<Inert<fn::kInert154>{}>(fn::kInert154),
      make.template operator()<&Driver::inert_155>(fn::kInert155),
      make.template operator()<Inert<fn::kInert156>{}>(fn::kInert156),
      make.template operator()<Inert<fn::kInert157>{}>(fn::kInert157),
      make.template operator()<Inert<fn::kInert158>{}>(fn::kInert158),
      make.template operator()<&Driver::inert_159>(fn::kInert159),
  }};
}

struct Shape {
  u32 number;
  u32 args;
  bool has_result;
};
constexpr auto kShapes = rows<Shape>([]<auto F>(u32 number) {
  return Shape{number, Member<decltype(F)>::args, Member<decltype(F)>::has_result};
});

constexpr bool rows_match_table() {
  for (u32 i = 0; i < kFunctionCount; ++i) {
    const FunctionInfo& f = kFunctionTable[i];
    const Shape& r = kShapes.at[i];
    if (r.number != f.number || r.args != f.args || r.has_result != f.has_result) return false;
  }
  return true;
}
static_assert(rows_match_table(), "every function takes the table's arguments and answers as the table says");

}  // namespace spkdrv::binding
