// Fuzz target for what a host does with a song around the driver: the
// channel choice, the top-line rewrite and the piano roll of a playback.
//
// Threat model: the file is untrusted bytes of any length (an XMID file, or
// the image a MIDI file was converted to). Trust boundary: read_sequence
// takes the file only after the analysis of `spkdrv info` has accepted it,
// and then reads it through the driver's reader, which refuses any access
// outside the image. Every input must end in a SongError or in results, in
// time and memory bounded by the file's size. The rewritten file must be one
// the driver's reader takes whole, ending at the same tick with the same
// markers and carrying on channel 2 one note at a time; the roll's picture
// must lie inside its own bounds.
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "song/channel_choice.h"
#include "song/roll.h"
#include "song/top_line.h"
#include "song/analysis.h"

namespace {

// Service calls played for the roll: long enough for loops and steals.
constexpr std::uint64_t kCalls = 600;

void check_inside(const spkdrv::song::DisplayList& d) {
  using namespace spkdrv::song;
  const auto inside = [&d](double x, double y) { return x >= 0 && x <= d.width && y >= 0 && y <= d.height; };
  for (const Primitive& p : d.items) {
    if (const auto* r = std::get_if<Rect>(&p)) {
      if (!inside(r->x, r->y) || !inside(r->x + r->w, r->y + r->h)) __builtin_trap();
    } else if (const auto* l = std::get_if<Line>(&p)) {
      if (!inside(l->x1, l->y1) || !inside(l->x2, l->y2)) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace spkdrv::song;
  const std::vector<uint8_t> file(data, data + size);
  Sequence seq;
  try {
    seq = read_sequence(file, 0);
  } catch (const SongError&) {
    return 0;
  }
  const ChannelChoice choice = choose_channel(seq);
  if (choice.channel > 15 || choice.channel == kPercussionChannel || choice.reason.empty()) __builtin_trap();

  const TopLineFile top = top_line_file(file, 0);
  try {
    (void)spkdrv::song::analyse(top.file);
  } catch (const spkdrv::song::SongError&) {
    __builtin_trap();
  }
  const Sequence rewritten = read_sequence(top.file, 0);
  if (rewritten.end_tick != seq.end_tick || rewritten.markers.size() != seq.markers.size()) __builtin_trap();
  std::uint64_t sounding_until = 0;
  for (const Note& n : rewritten.notes) {
    if (n.channel != kSpeakerChannel) continue;
    if (n.start < sounding_until) __builtin_trap();  // two top-line notes at once
    sounding_until = n.end;
  }

  const Playback playback = record_playback(file, 0, choice.channel, kCalls);
  const RollModel model = build_roll(playback);
  check_inside(lay_out(model, {640, "fuzz"}));
  return 0;
}
