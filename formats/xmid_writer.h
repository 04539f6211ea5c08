// Writing XMID files as the driver reads them: the event stream of an EVNT
// chunk (interval bytes, notes with durations, no running status), and the
// FORM XMID of one sequence or the CAT XMID of several.
#pragma once

#include <cstdint>
#include <vector>

#include "formats/bytes.h"

namespace spkdrv::formats {

// The largest wait one interval byte holds.
constexpr std::uint32_t kMaxIntervalByte = 0x7F;

// Appends the interval bytes of a wait of `ticks`: 0x7F as often as needed,
// then the rest (270 ticks: 7F 7F 10). Nothing for 0.
void append_interval(Bytes& out, std::uint64_t ticks);

// An EVNT event stream, built in time order.
class EventStream {
 public:
  // Moves the stream's time to `tick` (not before the present one) with
  // interval bytes.
  void wait_until(std::uint64_t tick);
  void note(std::uint8_t channel, std::uint8_t key, std::uint8_t velocity, std::uint32_t duration);
  // A channel message of status 0xA0-0xEF with its one or two data bytes.
  void channel(std::uint8_t status, std::uint8_t d1, std::uint8_t d2);
  void meta(std::uint8_t type, const std::uint8_t* data, std::uint32_t size);
  // A system event 0xF0: its data length as a variable-length quantity, then the data.
  void sysex(const std::uint8_t* data, std::uint32_t size);
  // End of track, at the present time.
  void end();

  std::uint64_t tick() const { return tick_; }
  // Offset of the next byte from the first byte of the EVNT data.
  std::uint32_t offset() const { return static_cast<std::uint32_t>(bytes_.size()); }
  const Bytes& bytes() const { return bytes_; }
  Bytes take() { return std::move(bytes_); }

 private:
  Bytes bytes_;
  std::uint64_t tick_ = 0;
};

struct XmidTimbre {
  std::uint8_t patch = 0;
  std::uint8_t bank = 0;
};

struct XmidMarker {
  std::uint16_t id = 0;
  std::uint32_t offset = 0;  // from the first byte of the EVNT data
};

// One sequence: a TIMB chunk (always written, count then (patch, bank)
// pairs), an RBRN chunk when it has markers, and the EVNT chunk, in that
// order, so that the driver's chunk scan finds all three.
struct XmidSequence {
  std::vector<XmidTimbre> timbres;
  std::vector<XmidMarker> markers;
  Bytes events;
};

// One sequence: a FORM XMID. Several: a FORM XDIR (its INFO chunk holds the
// 16-bit little-endian number of sequences) then a CAT XMID holding one FORM
// XMID each, in order.
Bytes write_xmid(const std::vector<XmidSequence>& sequences);
// The same file of FORM XMID images made already (one: that FORM).
Bytes write_xmid_forms(const std::vector<Bytes>& forms);

}  // namespace spkdrv::formats
