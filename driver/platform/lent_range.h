// The bounds rule of lent memory: `len` bytes at `offset` from the start of
// a lent block of `size` bytes lie in the block when they end at or before
// its end; 0 bytes may sit just past its last byte. Written so that no sum
// can wrap. Every stand-in for the host's memory (the hosted address space,
// the file reader of the song tools, the fuzzers' machine, the native build's
// window onto lent memory) bounds a transfer by it.
#pragma once

#include <stdint.h>

namespace spkdrv {

constexpr bool range_in_block(uint32_t offset, uint32_t len, uint32_t size) {
  return offset <= size && len <= size - offset;
}

}  // namespace spkdrv
