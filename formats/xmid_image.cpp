/*
 * Lends a byte vector to the XMID reader as a block of 32-bit addresses and turns the addresses
 * that come back into file offsets. Calls add kBase on the way in and take it off on the way out,
 * with address 0 becoming an empty result or a zero offset. sequence_events ties the steps
 * together: it checks the format, locates the FORM, scans its chunks, then reads events one by one
 * while adding up the interval waits.
 */
#include "formats/xmid_image.h"

#include <algorithm>
#include <string>
#include <vector>

#include "formats/detect.h"
#include "formats/smf.h"
#include "platform/lent_range.h"
#include "platform/machine.h"
#include "sequencer/xmid.h"

namespace spkdrv::formats {

namespace {

// Where the image lies in the reader's address space: not 0, so that a
// sequence at the start of the file is told apart from "not found".
constexpr HostAddr kBase = 0x10000;
static_assert(kMaxXmidImage == 0xFFFFFFFFu - kBase);

}  // namespace

struct XmidImage::Reader {
  explicit Reader(const Bytes& b) : bytes(b), platform(&machine), mem(platform) {
    // The machine points back at this object, so a Reader must stay at one address; XmidImage
    // holds it on the heap.
    machine.ctx = this;
    machine.mem_read = [](void* ctx, HostAddr a, u8* out, u32 len) {
      const Bytes& img = static_cast<const Reader*>(ctx)->bytes;
      // Bytes past 2^32 cannot be reached by a 32-bit address anyway.
      const auto size = static_cast<u32>(std::min<std::uint64_t>(img.size(), 0xFFFFFFFFu));
      // Testing a < kBase first keeps a - kBase from wrapping to a large offset.
      if (a < kBase || !range_in_block(a - kBase, len, size)) return false;
      std::copy_n(img.data() + (a - kBase), len, out);
      return true;
    };
    machine.mem_write = [](void*, HostAddr, const u8*, u32) { return false; };
    // The readers' many small reads are made in place. The window is the
    // image under the bounds of mem_read, so every read gives the same
    // answer; the XMID readers never write.
    window.addr = kBase;
    window.size = static_cast<u32>(std::min<std::uint64_t>(b.size(), 0xFFFFFFFFu));
    window.data = const_cast<u8*>(b.data());
    machine.window = &window;
  }
  const Bytes& bytes;
  MemoryWindow window;
  // Members are built in declaration order: platform takes the machine's address and mem takes
  // platform, so this order must stay.
  Machine machine;
  Platform platform;
  Memory mem;
};

XmidImage::XmidImage(const Bytes& bytes) : bytes_(bytes), reader_(std::make_unique<Reader>(bytes)) {}
// Defined here because unique_ptr can delete a Reader only where its type is complete.
XmidImage::~XmidImage() = default;

std::optional<std::uint32_t> XmidImage::find_sequence(std::uint32_t n) {
  if (bytes_.size() > kMaxXmidImage) return std::nullopt;
  const HostAddr at = xmid_find_sequence(reader_->mem, kBase, n);
  if (at == 0) return std::nullopt;
  return at - kBase;
}

XmidImage::SequenceIndex XmidImage::index_sequences(std::uint32_t limit) {
  SequenceIndex index;
  if (bytes_.size() > kMaxXmidImage) return index;
  xmid_each_sequence(reader_->mem, kBase, [&](HostAddr form) {
    // Tested before storing: with limit 2, a third FORM sets more, while exactly two leave it
    // false.
    if (index.offsets.size() == limit) {
      index.more = true;
      return true;
    }
    index.offsets.push_back(form - kBase);
    return false;
  });
  return index;
}

bool XmidImage::scan(std::uint32_t form, XmidChunkOffsets& out) {
  XmidChunks c;
  const bool found = xmid_scan_chunks(reader_->mem, kBase + form, c);
  // Clears offsets left from an earlier call. Those the scan did record are filled in even when it
  // returns false.
  out = {};
  if (c.timb != 0) out.timb = c.timb - kBase;
  if (c.rbrn != 0) out.rbrn = c.rbrn - kBase;
  if (c.evnt != 0) out.evnt = c.evnt - kBase;
  return found;
}

std::uint32_t XmidImage::evnt_end(std::uint32_t evnt) const {
  // The sum is 64-bit so that an offset near 2^32 cannot wrap. A chunk at 100 with length 50 ends
  // at 158, or at 120 in a 120-byte file.
  if (std::uint64_t{evnt} + 8 > bytes_.size()) return static_cast<std::uint32_t>(bytes_.size());
  const std::uint64_t end = std::uint64_t{evnt} + 8 + be32(bytes_.data() + evnt + 4);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(end, bytes_.size()));
}

bool XmidImage::read_event(std::uint32_t pos, std::uint32_t end, XmidEventAt& out) {
  XmidEvent ev;
  if (!xmid_read_event(reader_->mem, kBase + pos, kBase + end, ev)) return false;
  out.offset = pos;
  out.length = ev.length;
  // An interval's value arrives in d1; as status it makes is_interval() and wait() work.
  out.status = ev.kind == EventKind::interval ? ev.d1 : ev.status;
  out.d1 = ev.d1;
  out.d2 = ev.d2;
  out.duration = ev.duration;
  out.data = ev.data == 0 ? 0 : ev.data - kBase;
  out.data_length = ev.data_length;
  return true;
}

std::vector<TimedEvent> sequence_events(XmidImage& image, std::uint32_t n, XmidChunkOffsets* chunks,
                                        std::optional<std::uint32_t> form) {
  const Bytes& b = image.bytes();
  if (detect_format(b.data(), b.size()).format != SongFormat::xmid)
    throw FormatError(unknown_format_message(b.data(), b.size()), 0);
  // With a form given, n serves only the error messages.
  if (!form) form = image.find_sequence(n);
  if (!form) throw FormatError("no sequence " + std::to_string(n) + " in the file", 0);
  XmidChunkOffsets c;
  if (!image.scan(*form, c) || !c.evnt) throw FormatError("sequence " + std::to_string(n) + " has no EVNT chunk", *form);
  if (chunks != nullptr) *chunks = c;
  const std::uint32_t end = image.evnt_end(*c.evnt);
  std::vector<TimedEvent> out;
  std::uint64_t tick = 0;
  for (std::uint32_t pos = *c.evnt + 8;;) {
    XmidEventAt e;
    if (!image.read_event(pos, end, e))
      throw FormatError("the event stream of sequence " + std::to_string(n) +
                            " leaves its EVNT chunk without an end-of-track event",
                        pos);
    // Stored before the wait is added: intervals 0x7F and 0x10 read at ticks 0 and 127 put the
    // next event at 143.
    out.push_back({e, tick});
    if (e.is_meta(meta::kEndOfTrack)) return out;
    if (e.is_interval()) tick += e.wait();
    pos += e.length;
  }
}

}  // namespace spkdrv::formats
