// The number of every host-callable function: the one place they are
// written. Hosts, tools and tests name a function by these constants
// (spkdrv::fn::kSeqAttach); the FunctionTable lists them in stored order,
// and image/spkdrv.h repeats them for C hosts, checked against this header
// when the image is built.
#pragma once

#include "platform/types.h"

namespace spkdrv::fn {

constexpr u32 kDrvDescribe = 100;
constexpr u32 kDrvDetect = 101;
constexpr u32 kDrvInit = 102;
constexpr u32 kDrvServe = 103;
constexpr u32 kDrvShutdown = 104;
constexpr u32 kDrvStateSize = 150;
constexpr u32 kSeqAttach = 151;
constexpr u32 kSeqDetach = 152;
constexpr u32 kInert153 = 153;
constexpr u32 kInert154 = 154;
constexpr u32 kInert155 = 155;
constexpr u32 kInert156 = 156;
constexpr u32 kInert157 = 157;
constexpr u32 kInert158 = 158;
constexpr u32 kInert159 = 159;
constexpr u32 kSeqPlay = 170;
constexpr u32 kSeqHalt = 171;
constexpr u32 kSeqContinue = 173;
constexpr u32 kSeqState = 174;
constexpr u32 kSeqVolumeGet = 175;
constexpr u32 kSeqTempoGet = 176;
constexpr u32 kSeqVolumeSet = 177;
constexpr u32 kSeqTempoSet = 178;
constexpr u32 kSeqBeatGet = 179;
constexpr u32 kSeqBarGet = 180;
constexpr u32 kSeqJumpToMarker = 181;
constexpr u32 kSeqControllerGet = 182;
constexpr u32 kSeqControllerPut = 183;
constexpr u32 kSeqChannelNotes = 185;
constexpr u32 kMidiSend = 186;
constexpr u32 kInert187 = 187;
constexpr u32 kInert188 = 188;
constexpr u32 kTriggerHookSet = 189;
constexpr u32 kTriggerHookClear = 190;
constexpr u32 kChanLock = 191;
constexpr u32 kSeqChannelMapSet = 192;
constexpr u32 kChanUnlock = 193;
constexpr u32 kSeqChannelMapGet = 194;

}  // namespace spkdrv::fn
