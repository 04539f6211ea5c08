// Timer divisors of MIDI notes 12..107 (entry i serves note i + 12): for
// i >= 2, floor(1193181 / f) with f = 440 x 2^((i - 57) / 12) rounded to
// 0.1 Hz first. Entries 0 and 1 would not fit 16 bits and repeat entries 12
// and 13. The unit test recomputes every entry from that rule.
#pragma once

#include "platform/types.h"

namespace spkdrv {

constexpr u32 kDivisorEntries = 96;
constexpr u16 kDivisorTable[kDivisorEntries] = {
    36488, 34485, 64846, 61504, 57921, 54733, 51652, 48701, 45891, 43388, 41002, 38614,
    36488, 34485, 32511, 30673, 28960, 27303, 25826, 24350, 22990, 21694, 20466, 19338,
    18244, 17217, 16255, 15336, 14480, 13667, 12899, 12175, 11495, 10847, 10241, 9661,
    9122,  8608,  8127,  7668,  7240,  6833,  6449,  6087,  5744,  5423,  5118,  4832,
    4561,  4304,  4062,  3835,  3620,  3416,  3224,  3043,  2873,  2711,  2559,  2415,
    2280,  2152,  2031,  1917,  1809,  1708,  1612,  1521,  1436,  1355,  1279,  1207,
    1140,  1076,  1015,  958,   904,   854,   806,   760,   718,   677,   639,   603,
    570,   538,   507,   479,   452,   427,   403,   380,   359,   338,   319,   301,
};

}  // namespace spkdrv
