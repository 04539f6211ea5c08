// Byte layout of the front of a driver image: the first word (address of the
// FunctionTable), the notice ended by 0x1A, the FunctionTable of number /
// entry-address pairs ended by 0xFFFFFFFF, then the DriverDescriptor and its
// name list. The i386 image gets this layout from its linker script; a host
// of a hosted driver lends a block written by hosted_image_write so that the
// same host-side walk of the table and the descriptor works on both builds.
#pragma once

#include "frame/function_table.h"

namespace spkdrv {

constexpr u32 kNoticeLength = sizeof(kNotice) - 1;
constexpr u32 kTableOffset = 4 + kNoticeLength + 1;
constexpr u32 kTableBytes = kFunctionCount * 8 + 4;
constexpr u32 kDescriptorOffset = kTableOffset + kTableBytes;
constexpr u32 kNamesOffset = kDescriptorOffset + kDescriptorWords * 4;
constexpr u32 kHostedImageSize = kNamesOffset + sizeof(kDeviceNames);

// Entry addresses in a hosted image name no code; they are distinct words
// past the image (base + kHostedImageSize + 16 x table index).
inline u32 hosted_image_write(u8 (&out)[kHostedImageSize], HostAddr base) {
  u32 at = 0;
  auto word = [&](u32 v) {
    out[at++] = lo8(v);
    out[at++] = lo8(v >> 8);
    out[at++] = lo8(v >> 16);
    out[at++] = lo8(v >> 24);
  };
  word(base + kTableOffset);
  for (u32 i = 0; i < kNoticeLength; ++i) out[at++] = static_cast<u8>(kNotice[i]);
  out[at++] = 0x1A;
  for (u32 i = 0; i < kFunctionCount; ++i) {
    word(kFunctionTable[i].number);
    word(base + kHostedImageSize + 16 * i);
  }
  word(kTableEnd);
  for (u32 i = 0; i < kDescriptorWords; ++i)
    word(i == kDescriptorNameListWord ? base + kNamesOffset : as_u32(kDescriptor[i]));
  for (char c : kDeviceNames) out[at++] = static_cast<u8>(c);
  return base + kDescriptorOffset;
}

}  // namespace spkdrv
