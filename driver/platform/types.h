// Fixed-width integer names used throughout the driver core.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace spkdrv {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using i8 = int8_t;
using i16 = int16_t;
using i32 = int32_t;
using i64 = int64_t;

// Set-up and host-side paths, run far less often than the service call:
// compiled for size, so that the image stays small while the service path
// is compiled for speed.
#define SPKDRV_COLD __attribute__((cold))
// A step of the service path kept apart for reading only: folded into its
// caller, or into its few callers where the copies are smaller than the calls.
#define SPKDRV_STEP inline __attribute__((always_inline))
// The same for a lambda.
#define SPKDRV_STEP_LAMBDA __attribute__((always_inline))
// A step of the service path kept out of line: its caller's common paths
// stay free of its register needs, and a hot loop has the registers to
// itself.
#define SPKDRV_APART __attribute__((noinline))

// Host addresses are 32-bit words on every build.
using HostAddr = u32;

// Wrapping conversions: the driver's arithmetic is two's complement by design,
// so every narrowing goes through one of these instead of relying on overflow.
constexpr u8 lo8(u32 v) { return static_cast<u8>(v & 0xFFu); }
constexpr u16 lo16(u32 v) { return static_cast<u16>(v & 0xFFFFu); }
constexpr i16 as_i16(u32 v) { return static_cast<i16>(lo16(v)); }
constexpr i32 as_i32(u32 v) { return static_cast<i32>(v); }
constexpr u32 as_u32(i32 v) { return static_cast<u32>(v); }
constexpr i32 wrap_add(i32 a, i32 b) { return as_i32(as_u32(a) + as_u32(b)); }
constexpr i32 wrap_sub(i32 a, i32 b) { return as_i32(as_u32(a) - as_u32(b)); }
constexpr i8 as_i8(u8 v) { return static_cast<i8>(v); }

}  // namespace spkdrv
