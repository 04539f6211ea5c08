// Fuzz target: the sequencer clock and event interpreter.
//
// Threat model: a sequence whose events are wholly untrusted (endless loops,
// loops without waits, indirect values taken from a host array that is too
// short, triggers whose callback calls back into the driver, locks taken and
// never given back, notes beyond the queue, absurd tempos), played with
// relative tempo and volume and ramps that a careless host chose. Trust
// boundary: the host's memory (file image, record, indirect-value array),
// reached only through the platform, and the callback, which is the host's
// own code re-entering the driver. Every service call must end within its
// bound, stay inside what the host lent, leave the invariants holding and
// keep the speaker consistent with the voices.
//
// Input: flags (1 byte), relative tempo and volume (32 bits each), a ramp
// time (16 bits), the indirect-value array (a count byte, then the bytes),
// the callback's actions (a count byte, then the bytes), then the file image.
// With flag bit 0 the image is taken as the EVNT data of a FORM XMID. An
// input that begins with "FORM" or "CAT " is a whole file image played with
// the default settings, so that any XMID file is a seed as it stands.
#include <cstring>

#include "harness/host_session.h"
#include "harness/xmid_samples.h"

using namespace spkdrv;
using namespace spkdrv::fuzz;

namespace {

constexpr u32 kServeCalls = 20000;
// Work bound for one input, so that an input that plays long and busily
// still finishes in well under the fuzzer's time limit.
constexpr u64 kInputOps = 4'000'000;
constexpr HostAddr kFile = 0x00100000;
constexpr HostAddr kRecord = 0x00400000;
constexpr HostAddr kValues = 0x00500000;
constexpr HostAddr kCallback = 0x00600000;

bool is_file_image(const uint8_t* data, size_t size) {
  return size >= 4 && (std::memcmp(data, "FORM", 4) == 0 || std::memcmp(data, "CAT ", 4) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteReader in(data, size);
  const bool whole = is_file_image(data, size);
  const u8 flags = whole ? 0 : in.byte();
  const u32 rel_tempo = whole ? 100 : in.le32();
  const u32 rel_volume = whole ? 100 : in.le32();
  const u32 ramp_ms = whole ? 0 : in.le16();
  ByteReader values = in.take(whole ? 0 : in.byte());
  ByteReader script = in.take(whole ? 0 : in.byte());
  Bytes image(in.data(), in.data() + in.size());
  if ((flags & 1) != 0) image = form_xmid(image);

  FuzzMachine m;
  m.lend("file", kFile, image);
  m.lend("record", kRecord, Bytes(rec::size, 0xEE));
  // The array is exactly as long as the input says; indices past it are
  // refused reads.
  m.lend("values", kValues, Bytes(values.data(), values.data() + values.size()));
  HostSession host(m, HostPools{{kFile}, {kRecord}, {kValues}, {0, kFile + static_cast<u32>(image.size())}, kCallback});
  host.set_callback_script(&script);

  host.call(102, {});
  if ((flags & 2) != 0) host.call(189, {kCallback});
  const u32 h = host.call(151, {kFile, (flags >> 4) & 3u, kRecord, values.empty() ? 0u : kValues});
  if (h == kNoHandle) return 0;
  host.call(170, {h});
  // Ramped or set at once, tempo and volume as the input says.
  host.call(178, {h, rel_tempo, (flags & 4) != 0 ? ramp_ms : 0u});
  host.call(177, {h, rel_volume, (flags & 8) != 0 ? ramp_ms : 0u});
  if ((flags & 0x40) != 0) host.call(191, {});  // the host takes channel 1 for itself

  for (u32 i = 0; i < kServeCalls && m.ops < kInputOps; ++i) {
    host.serve(1);
    if (m.driver().slot(0) != kRecord) break;
    const u8* status = m.view(kRecord + rec::status, 2);
    if (status[0] != rec::kPlaying) {
      // Stopped or done: play on once from the start when asked to, so that
      // a replay after the end is exercised too.
      if ((flags & 0x80) == 0) break;
      host.call(170, {h});
      host.call(178, {h, rel_tempo, 0});
    }
  }
  host.call(104, {0});
  return 0;
}
