/*
 * Inspects the driver and the simulated speaker between two calls and words the first violation as
 * text. The checking helpers return an empty string when they find nothing wrong, and
 * check_invariants stops at the first text that is not empty. It goes from the registered records
 * to the lock flags, then the synthesizer's voices, and last the speaker, which is compared with
 * those voices. require_invariants prints the text and aborts the process.
 */
#include "harness/invariants.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace spkdrv::fuzz {

namespace {

// Callers may pass fewer values than three: the defaults fill the rest and snprintf ignores
// arguments the format does not name. Text beyond 159 characters is cut.
std::string fmt(const char* f, u32 a = 0, u32 b = 0, u32 c = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, f, a, b, c);
  return buf;
}

// Fields are assembled from single bytes, so a record needs no alignment.
u16 le16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
u32 le32(const u8* p) {
  return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
         (static_cast<u32>(p[3]) << 24);
}

std::string check_record(const u8* r, u32 slot) {
  if (le32(r + rec::handle) != 4 * slot) return fmt("slot %u: handle %u is not 4 x slot", slot, le32(r + rec::handle));
  const u16 status = le16(r + rec::status);
  if (status > rec::kDone) return fmt("slot %u: status %u", slot, status);
  if (le16(r + rec::started) > 1) return fmt("slot %u: started %u", slot, le16(r + rec::started));
  if (le16(r + rec::release_pending) > 1) return fmt("slot %u: release_pending %u", slot, le16(r + rec::release_pending));
  u32 in_use = 0;
  // Recounts the queue from its channel bytes, where kNone marks a free entry, so that note_count
  // can be compared with what the queue really holds.
  for (u32 e = 0; e < rec::kQueueEntries; ++e) {
    const u8 c = r[rec::queue_channel + e];
    if (c == kNone) continue;
    if (c > 15) return fmt("slot %u: queue entry %u holds channel %u", slot, e, c);
    ++in_use;
  }
  if (le16(r + rec::note_count) != in_use)
    return fmt("slot %u: note_count %u but %u queue entries in use", slot, le16(r + rec::note_count), in_use);
  for (u32 c = 0; c < 16; ++c)
    if (r[rec::channel_map + c] > 15) return fmt("slot %u: channel_map[%u] = %u", slot, c, r[rec::channel_map + c]);
  // Occupied loop slots must lie below the free ones. Counts of 3, free, 2 fail at i = 2, because
  // free_seen was set at i = 1.
  bool free_seen = false;
  for (u32 i = 0; i < rec::kLoopSlots; ++i) {
    const bool free = le16(r + rec::loop_count + 2 * i) == rec::kFreeLoop;
    if (!free && free_seen) return fmt("slot %u: loop slot %u occupied above a free one", slot, i);
    free_seen = free_seen || free;
  }
  return {};
}

std::string check_synth(const Driver& d) {
  const SynthState& s = d.synth();
  u32 holders = 0;
  // kVoiceCount is no valid index and stands for no holder; holder is used as an index only once
  // holders is 1.
  u32 holder = kVoiceCount;
  u8 held[16] = {};
  for (u32 i = 0; i < kVoiceCount; ++i) {
    const VoiceSlot& v = s.voices[i];
    if (v.active > 1) return fmt("voice %u: active %u", i, v.active);
    if (v.active == 0) continue;
    if (v.channel > 15) return fmt("voice %u: channel %u", i, v.channel);
    if (v.held_channel == kSpeakerChannel) {
      ++holders;
      holder = i;
      ++held[v.channel];
    } else if (v.held_channel != kNone) {
      return fmt("voice %u holds hardware channel %u", i, v.held_channel);
    }
  }
  if (holders > 1) return "two voices hold the speaker";
  const u8 owner = s.speaker_owner[kSpeakerChannel];
  // Compares two truth values: an owner must be recorded exactly when one voice holds the speaker.
  // An owner of 1 with no holding voice fails, and so does kNone with one.
  if ((owner != kNone) != (holders == 1))
    return fmt("speaker owner %u with %u holding voices", owner, holders);
  if (holders == 1 && owner != s.voices[holder].channel)
    return fmt("speaker owner %u, holding voice of channel %u", owner, s.voices[holder].channel);
  for (u32 c = 0; c < 16; ++c)
    if (s.held_voices[c] != held[c]) return fmt("held_voices[%u] = %u, counted %u", c, s.held_voices[c], held[c]);
  return {};
}

std::string check_speaker(FuzzMachine& m, bool synth_started) {
  if (!m.hardware_fault.empty()) return "hardware: " + m.hardware_fault;
  if (m.pit != FuzzMachine::Pit::idle) return "timer divisor left half written";
  // With the gate closed there is no sounding voice to find, so the divisor is not compared.
  if (!m.gate_open()) return {};
  const Driver& d = m.driver();
  const SynthState& s = d.synth();
  for (u32 i = 0; i < kVoiceCount; ++i) {
    const VoiceSlot& v = s.voices[i];
    if (v.active == 0 || v.held_channel != kSpeakerChannel || !v.key_on) continue;
    if (!m.divisor_known) return "gate open before any divisor was written";
    if (m.divisor != s.last_divisor) return fmt("timer counts %u, driver remembers %u", m.divisor, s.last_divisor);
    // The mask keeps the index within the 16 channels even before drv_init, when check_synth has
    // not yet been run to bound v.channel.
    const u16 needs = voice_divisor(v, s.channels[v.channel & 0x0F]);
    // A voice with an update pending is exempt, as is the state before drv_init; the comparison
    // with last_divisor above applies to both.
    if (synth_started && !v.update_pending && needs != m.divisor)
      return fmt("timer counts %u, sounding voice %u needs %u", m.divisor, i, needs);
    return {};
  }
  return "speaker gate open with no voice holding the speaker with its key on";
}

}  // namespace

std::string check_invariants(FuzzMachine& m, const InvariantContext& ctx) {
  const Driver& d = m.driver();
  u32 occupied = 0;
  for (u32 i = 0; i < kSlotCount; ++i) {
    const HostAddr s = d.slot(i);
    if (s == 0) continue;
    ++occupied;
    // Without a list of sound records, slots are still counted but no record's contents are
    // judged.
    if (ctx.sound_records == nullptr) continue;
    const auto& sound = *ctx.sound_records;
    if (std::find(sound.begin(), sound.end(), s) == sound.end()) continue;
    u32 uses = 0;
    // A record registered twice cannot satisfy the handle rule: in slots 1 and 3 its one handle
    // field would have to be both 4 and 12. Such records are skipped, though their slots still
    // count as occupied.
    for (u32 j = 0; j < kSlotCount; ++j) uses += d.slot(j) == s ? 1u : 0u;
    if (uses != 1) continue;
    const u8* r = m.view(s, rec::size);
    if (r == nullptr) return fmt("slot %u: record %08X not lent whole", i, s);
    std::string e = check_record(r, i);
    if (!e.empty()) return e;
  }
  if (occupied != d.slot_count()) return fmt("slot_count %u, occupied slots %u", d.slot_count(), occupied);
  for (u32 c = 0; c < 16; ++c)
    if ((d.tables().lock_flags[c] & ~(kLockedBit | kLockProtectedBit) & 0xFF) != 0)
      return fmt("lock flags[%u] = %02X", c, d.tables().lock_flags[c]);
  if (ctx.synth_started) {
    std::string e = check_synth(d);
    if (!e.empty()) return e;
  }
  return check_speaker(m, ctx.synth_started);
}

void require_invariants(FuzzMachine& m, const InvariantContext& ctx, u32 after) {
  const std::string e = check_invariants(m, ctx);
  if (e.empty()) return;
  std::fprintf(stderr, "invariant broken after function %u: %s\n", after, e.c_str());
  std::abort();
}

}  // namespace spkdrv::fuzz
