/*
 * Turns MIDI controller and key numbers into text and picks out the controllers this driver gives
 * a meaning of its own. Two constant tables hold the names and are scanned in order. The first one
 * also serves as the membership list, so adding a row there changes which controllers a MIDI
 * conversion filters, not just how they are named.
 */
#include "formats/controllers.h"

namespace spkdrv::formats {

namespace {

struct Named {
  std::uint8_t number;
  const char* name;
};

constexpr Named kSequencerControllers[] = {
    {cc::kLockRequest, "channel lock request"}, {cc::kLockProtect, "channel lock protection"},
    {cc::kVoiceProtect, "voice protection"},    {cc::kIndirectPrefix, "indirect prefix"},
    {cc::kLoopStart, "loop start"},             {cc::kLoopEnd, "loop end"},
    {cc::kBeatReset, "beat reset"},             {cc::kTrigger, "trigger"},
};

constexpr Named kGeneralControllers[] = {
    {cc::kBankSelect, "bank select"}, {1, "modulation"},  {2, "breath"},        {4, "foot"},
    {5, "portamento time"},  {6, "data entry"},           {7, "volume"},        {8, "balance"},
    {10, "pan"},             {11, "expression"},          {32, "bank select LSB"}, {38, "data entry LSB"},
    {64, "sustain"},         {65, "portamento"},          {66, "sostenuto"},    {67, "soft pedal"},
    {91, "reverb"},          {93, "chorus"},              {98, "NRPN LSB"},     {99, "NRPN MSB"},
    {100, "RPN LSB"},        {101, "RPN MSB"},            {120, "all sound off"}, {121, "reset all controllers"},
    {123, "all notes off"},
};

}  // namespace

bool is_sequencer_controller(std::uint8_t number) {
  for (const Named& n : kSequencerControllers)
    if (n.number == number) return true;
  return false;
}

std::string controller_name(std::uint8_t number) {
  // The sequencer table is searched first, so a number found in both tables gets the sequencer's
  // meaning.
  for (const Named& n : kSequencerControllers)
    if (n.number == number) return n.name;
  for (const Named& n : kGeneralControllers)
    if (n.number == number) return n.name;
  return "controller " + std::to_string(number);
}

std::string note_name(std::uint8_t key) {
  static constexpr const char* kNames[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  // Key 0 lies in octave -1. Key 127 gives 127 % 12 = 7 and 127 / 12 - 1 = 9, so "G9".
  return std::string(kNames[key % 12]) + std::to_string(key / 12 - 1);
}

}  // namespace spkdrv::formats
