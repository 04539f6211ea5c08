// An XMID file image in memory, read through the driver's own reader
// (sequence location, chunk scan, event lengths), so that the tools see a
// file exactly as the driver does. The image is lent to the reader through a
// Machine that refuses every access outside it. Positions are file offsets.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "formats/bytes.h"

namespace spkdrv::formats {

struct XmidChunkOffsets {
  std::optional<std::uint32_t> timb, rbrn, evnt;  // chunk headers, as the driver's scan records them
};

struct XmidEventAt {
  std::uint32_t offset = 0;  // of the first byte
  std::uint32_t length = 0;
  std::uint8_t status = 0;   // the first byte (an interval byte is below 0x80)
  std::uint8_t d1 = 0, d2 = 0;
  std::uint32_t duration = 0;     // note
  std::uint32_t data = 0;         // sysex and meta: offset of the data
  std::uint32_t data_length = 0;  // sysex (mod 65,536) and meta
  bool is_interval() const { return status < 0x80; }
  bool is_note() const { return status >= 0x80 && status < 0xA0; }
  bool is_meta(std::uint8_t type) const { return status == 0xFF && d1 == type; }
  // Ticks an interval byte waits: its value, 0 waiting one tick.
  std::uint32_t wait() const { return status == 0 ? 1 : status; }
};

// Ticks a note of this duration sounds. The driver's note queue holds
// duration - 1 as a signed 32-bit count, takes one off in each tick and
// ends the note once the count is below 0. So 0 acts as 1; durations up to
// 2^31 + 1 last as written (2^31 + 1 is held as -2^31, which the first tick
// wraps to 2^31 - 1); longer ones are held as negative counts and end in the
// next tick.
constexpr std::uint64_t note_ticks(std::uint32_t duration) {
  return duration == 0 || duration > 0x80000001u ? 1 : duration;
}

// The largest image the reader lends (it lies at 0x10000 in the reader's
// 32-bit address space).
constexpr std::uint64_t kMaxXmidImage = 0xFFFFFFFFu - 0x10000u;

class XmidImage {
 public:
  // Keeps a reference to bytes, which must outlive the image.
  explicit XmidImage(const Bytes& bytes);
  ~XmidImage();
  XmidImage(const XmidImage&) = delete;
  XmidImage& operator=(const XmidImage&) = delete;

  const Bytes& bytes() const { return bytes_; }
  // The FORM XMID of sequence n, as the driver's search finds it.
  std::optional<std::uint32_t> find_sequence(std::uint32_t n);
  // The FORM XMIDs of sequences 0, 1, 2, ... as the driver's search finds
  // them, in the one walk of that search: at most `limit` of them, with
  // `more` set when the file holds further ones.
  struct SequenceIndex {
    std::vector<std::uint32_t> offsets;
    bool more = false;
  };
  SequenceIndex index_sequences(std::uint32_t limit);
  // The driver's chunk scan of the FORM XMID at form; false without an EVNT.
  bool scan(std::uint32_t form, XmidChunkOffsets& out);
  // One past the EVNT data of the chunk at evnt, within the file.
  std::uint32_t evnt_end(std::uint32_t evnt) const;
  // The event at pos, lying wholly before end; false when there is none.
  bool read_event(std::uint32_t pos, std::uint32_t end, XmidEventAt& out);

 private:
  struct Reader;
  const Bytes& bytes_;
  std::unique_ptr<Reader> reader_;
};

// Turns sequence n's event stream into its events, with the tick (in the
// driver's 1/120 s ticks, one pass, loops not followed) at which each is
// read; the end-of-track event is the last. `form` is the sequence's FORM
// XMID when an index gave it; else the driver's search finds it. Throws
// FormatError when there is no sequence n, no EVNT chunk, or the stream
// leaves its chunk before an end-of-track event.
struct TimedEvent {
  XmidEventAt event;
  std::uint64_t tick = 0;
};
std::vector<TimedEvent> sequence_events(XmidImage& image, std::uint32_t n, XmidChunkOffsets* chunks = nullptr,
                                        std::optional<std::uint32_t> form = std::nullopt);

}  // namespace spkdrv::formats
