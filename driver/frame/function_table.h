// The FunctionTable: the 38 host-callable functions in their stored order,
// with the number of argument words each takes after the leading word and
// whether it has a result.
#pragma once

#include "platform/types.h"

namespace spkdrv {

struct FunctionInfo {
  u16 number;
  u8 args;
  bool has_result;
  const char* name;
};

constexpr u32 kFunctionCount = 38;
constexpr u32 kTableEnd = 0xFFFFFFFF;

constexpr FunctionInfo kFunctionTable[kFunctionCount] = {
    {100, 0, true, "drv_describe"},
    {101, 0, true, "drv_detect"},
    {102, 0, false, "drv_init"},
    {103, 0, false, "drv_serve"},
    {104, 1, false, "drv_shutdown"},
    {150, 0, true, "drv_state_size"},
    {189, 1, false, "trigger_hook_set"},
    {190, 0, false, "trigger_hook_clear"},
    {151, 4, true, "seq_attach"},
    {152, 1, false, "seq_detach"},
    {170, 1, false, "seq_play"},
    {171, 1, false, "seq_halt"},
    {173, 1, false, "seq_continue"},
    {174, 1, true, "seq_state"},
    {175, 1, true, "seq_volume_get"},
    {177, 3, false, "seq_volume_set"},
    {176, 1, true, "seq_tempo_get"},
    {178, 3, false, "seq_tempo_set"},
    {182, 3, true, "seq_controller_get"},
    {183, 4, false, "seq_controller_put"},
    {185, 2, true, "seq_channel_notes"},
    {192, 3, false, "seq_channel_map_set"},
    {194, 2, true, "seq_channel_map_get"},
    {179, 1, true, "seq_beat_get"},
    {180, 1, true, "seq_bar_get"},
    {181, 2, false, "seq_jump_to_marker"},
    {186, 3, false, "midi_send"},
    {187, 0, false, "inert_187"},
    {188, 0, false, "inert_188"},
    {191, 0, true, "chan_lock"},
    {193, 1, false, "chan_unlock"},
    {153, 0, true, "inert_153"},
    {154, 0, false, "inert_154"},
    {155, 0, true, "inert_155"},
    {156, 0, false, "inert_156"},
    {157, 0, false, "inert_157"},
    {158, 0, false, "inert_158"},
    {159, 0, true, "inert_159"},
};

// Entry of a function number, or null when the number is not in the table.
constexpr const FunctionInfo* find_function(u32 number) {
  for (const FunctionInfo& f : kFunctionTable)
    if (f.number == number) return &f;
  return nullptr;
}

// The DriverDescriptor: ten words, then the name list.
constexpr u32 kDescriptorWords = 10;
constexpr i32 kDescriptor[kDescriptorWords] = {200, 3, 0, 0 /* name list */, -1, -1, -1, -1, 120, 0};
constexpr u32 kDescriptorNameListWord = 3;
// One name, its NUL, then the empty name that ends the list.
constexpr char kDeviceNames[] = "IBM PC or compatible internal speaker\0";

// The notice that follows the image's first word, ended by 0x1A (no NUL).
constexpr char kNotice[] = "spkdrv PC speaker MIDI driver and XMID sequencer";

}  // namespace spkdrv
