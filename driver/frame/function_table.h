// The FunctionTable: the 38 host-callable functions in their stored order,
// with the number of argument words each takes after the leading word and
// whether it has a result.
#pragma once

#include "frame/function_numbers.h"
#include "frame/time_base.h"

namespace spkdrv {

struct FunctionInfo {
  u16 number;
  u8 args;
  bool has_result;
};

constexpr u32 kFunctionCount = 38;
constexpr u32 kTableEnd = 0xFFFFFFFF;

constexpr FunctionInfo kFunctionTable[kFunctionCount] = {
    {fn::kDrvDescribe, 0, true},
    {fn::kDrvDetect, 0, true},
    {fn::kDrvInit, 0, false},
    {fn::kDrvServe, 0, false},
    {fn::kDrvShutdown, 1, false},
    {fn::kDrvStateSize, 0, true},
    {fn::kTriggerHookSet, 1, false},
    {fn::kTriggerHookClear, 0, false},
    {fn::kSeqAttach, 4, true},
    {fn::kSeqDetach, 1, false},
    {fn::kSeqPlay, 1, false},
    {fn::kSeqHalt, 1, false},
    {fn::kSeqContinue, 1, false},
    {fn::kSeqState, 1, true},
    {fn::kSeqVolumeGet, 1, true},
    {fn::kSeqVolumeSet, 3, false},
    {fn::kSeqTempoGet, 1, true},
    {fn::kSeqTempoSet, 3, false},
    {fn::kSeqControllerGet, 3, true},
    {fn::kSeqControllerPut, 4, false},
    {fn::kSeqChannelNotes, 2, true},
    {fn::kSeqChannelMapSet, 3, false},
    {fn::kSeqChannelMapGet, 2, true},
    {fn::kSeqBeatGet, 1, true},
    {fn::kSeqBarGet, 1, true},
    {fn::kSeqJumpToMarker, 2, false},
    {fn::kMidiSend, 3, false},
    {fn::kInert187, 0, false},
    {fn::kInert188, 0, false},
    {fn::kChanLock, 0, true},
    {fn::kChanUnlock, 1, false},
    {fn::kInert153, 0, true},
    {fn::kInert154, 0, false},
    {fn::kInert155, 0, true},
    {fn::kInert156, 0, false},
    {fn::kInert157, 0, false},
    {fn::kInert158, 0, false},
    {fn::kInert159, 0, true},
};

// Position of a function number in the table, or kFunctionCount when the
// number is not in it.
constexpr u32 function_index(u32 number) {
  for (u32 i = 0; i < kFunctionCount; ++i)
    if (kFunctionTable[i].number == number) return i;
  return kFunctionCount;
}

// Entry of a function number, or null when the number is not in the table.
constexpr const FunctionInfo* find_function(u32 number) {
  const u32 i = function_index(number);
  return i < kFunctionCount ? &kFunctionTable[i] : nullptr;
}

// The DriverDescriptor: ten words, then the name list.
constexpr u32 kDescriptorWords = 10;
constexpr i32 kDescriptor[kDescriptorWords] = {200, 3, 0, 0 /* name list */, -1, -1, -1, -1, static_cast<i32>(kServiceCallsPerSecond), 0};
constexpr u32 kDescriptorNameListWord = 3;
// One name, its NUL, then the empty name that ends the list.
constexpr char kDeviceNames[] = "IBM PC or compatible internal speaker\0";

// The notice that follows the image's first word, ended by 0x1A (no NUL).
constexpr char kNotice[] = "spkdrv PC speaker MIDI driver and XMID sequencer";

}  // namespace spkdrv
