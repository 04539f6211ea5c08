/*
 * Turns a channel setting into what the speaker sounds, and writes that as an XMID of its own.
 * channel_request reduces the setting to a channel mask and a flag, and speaker_line decides from
 * them between a rewritten top line and a channel index to swap. An empty `file` in its result
 * means the swap, so speaker_file reads the original sequence then, and the rewritten one
 * otherwise. The same SpeakerLine must go to speaker_file with the image and sequence number it
 * was made from.
 */
#include "song/speaker_line.h"

#include <algorithm>

#include "formats/bytes.h"
#include "formats/smf.h"
#include "song/channel_choice.h"
#include "song/top_line.h"

namespace spkdrv::song {

namespace {

std::string channel_list(std::uint16_t channels) {
  std::string out;
  for (int c = 0; c < 16; ++c)
    if ((channels >> c & 1) != 0) out += (out.empty() ? "" : ",") + std::to_string(c + 1);
  return out;
}

void put_chunk(std::vector<std::uint8_t>& out, const char* id, const std::uint8_t* data, std::size_t size) {
  out.insert(out.end(), id, id + 4);
  formats::append_be32(out, static_cast<std::uint32_t>(size));
  out.insert(out.end(), data, data + size);
}

SpeakerLine top_of(const Sequence& seq, std::uint16_t channels) {
  TopLineFile top = top_line_file(seq, channels);
  SpeakerLine line;
  line.file = std::move(top.file);
  line.channel = kSpeakerChannel;
  line.reason = std::move(top.reason);
  return line;
}

}  // namespace

// A negative channel overrides the other two arguments. A nonzero mask wins over `channel`;
// otherwise channel 3 becomes mask 1 << 2 = 4. Zero, or a number above 16, leaves the mask empty,
// which asks for the default choice.
ChannelRequest channel_request(std::int32_t channel, std::uint16_t channels, bool top) {
  ChannelRequest r;
  if (channel < 0) return {kAllButPercussion, true};
  if (channels == 0 && channel >= 1 && channel <= 16) channels = static_cast<std::uint16_t>(1u << (channel - 1));
  r.channels = channels;
  r.top = top;
  return r;
}

SpeakerLine speaker_line(const std::vector<std::uint8_t>& xmid, std::uint32_t n, const ChannelRequest& request) {
  return speaker_line(read_sequence(xmid, n), request);
}

SpeakerLine speaker_line(const Sequence& seq, const ChannelRequest& request) {
  if (request.channels != 0) {
    // Clearing the lowest set bit leaves nothing only for a single channel: 4 & 3 is 0, but 6 & 5
    // is 4. Several channels take the top line even without `top`, since a swap can bring just one
    // onto channel 2.
    const bool one = (request.channels & (request.channels - 1)) == 0;
    if (request.top || !one) {
      SpeakerLine line = top_of(seq, request.channels);
      if (request.channels != kAllButPercussion) line.reason += ": as asked (--channel " + channel_list(request.channels) + ":top)";
      return line;
    }
    SpeakerLine line;
    for (std::uint8_t c = 0; c < 16; ++c)
      if (request.channels == 1u << c) line.channel = c;
    line.reason = "channel " + std::to_string(line.channel + 1) + " plays: as asked";
    return line;
  }
  const ChannelChoice choice = choose_channel(seq);
  const ChannelScore& s = choice.scores[choice.channel];
  // A file that speaker_file wrote is recognised by its channel name and left alone, so its line
  // is not chosen or drawn a second time. `file` stays empty and `channel` keeps its default,
  // channel 2.
  if (choice.scores[kSpeakerChannel].name.rfind(kSpeakerLineName, 0) == 0 && choice.scores[kSpeakerChannel].notes > 0) {
    SpeakerLine line;
    line.reason = "channel 2 plays, as the file has it: it was written for the speaker";
    line.scores = score_table(choice);
    return line;
  }
  SpeakerLine line;
  if (choice.melodic != 0) {
    TopLineFile top = top_line_file(seq, choice.melodic);
    line.file = std::move(top.file);
    line.reason = choice.reason + " (" + std::to_string(top.notes) + " notes)";
  } else if (!choice.sections.empty()) {
    std::uint16_t channels = 0;
    for (const ChannelSection& sec : choice.sections) channels = static_cast<std::uint16_t>(channels | 1u << sec.channel);
    const auto& sections = choice.sections;
    // A note of the channel of the section it starts in, up to the end of
    // that section.
    const auto until = [&sections](const Note& note) {
      // Sections must be in order of their ends, each end exclusive. With ends at 100 and 200, a
      // note starting at 100 falls in the second. One from 90 to 130 on the first section's
      // channel is cut at 100. Returning the start silences a note of another channel; past the
      // last section, its channel plays on uncut.
      const auto it = std::upper_bound(sections.begin(), sections.end(), note.start,
                                       [](std::uint64_t t, const ChannelSection& sec) { return t < sec.end; });
      if (it == sections.end()) return note.channel == sections.back().channel ? note.end : note.start;
      return it->channel == note.channel ? std::min(note.end, it->end) : note.start;
    };
    TopLineFile top = top_line_file(seq, channels, until);
    line.file = std::move(top.file);
    line.reason = choice.reason + "; its top line plays (" + std::to_string(top.notes) + " notes)";
  } else if (s.notes > 0 && (request.top || 1.0 - s.monophony > kChordShare)) {
    // A monophony of 0.93 leaves 0.07 of chords, above the 0.05 limit, so the top line is drawn.
    TopLineFile top = top_line_file(seq, static_cast<std::uint16_t>(1u << choice.channel));
    line.file = std::move(top.file);
    line.reason = choice.reason + "; its top line plays (" + std::to_string(top.notes) + " notes)";
  } else {
    line.channel = choice.channel;
    line.reason = choice.reason;
  }
  line.scores = score_table(choice);
  return line;
}

std::vector<std::uint8_t> speaker_file(const std::vector<std::uint8_t>& xmid, std::uint32_t n, const SpeakerLine& line) {
  // A top line file holds one sequence, so `n` counts only for the original image.
  Sequence seq = line.file.empty() ? read_sequence(xmid, n) : read_sequence(line.file, 0);
  const std::uint8_t c = line.file.empty() ? line.channel : kSpeakerChannel;
  // An exchange, not a move: with c = 4, status 0x94 becomes 0x91 and 0x91 becomes 0x94, so
  // channel 2's own part survives.
  const auto swapped = [c](std::uint8_t from) -> std::uint8_t {
    return from == c ? kSpeakerChannel : from == kSpeakerChannel ? c : from;
  };
  if (c != kSpeakerChannel)
    for (const Event& e : seq.events) {
      std::uint8_t& status = seq.data[e.offset];
      if (status >= 0x80 && status < 0xF0) status = static_cast<std::uint8_t>((status & 0xF0) | swapped(status & 0x0F));
      // A channel prefix names the channel of the names after it.
      if (e.ev.kind == EventKind::meta && e.ev.d1 == formats::meta::kChannelPrefix && e.ev.data_length > 0) {
        // `data` counts from the start of the file image, seq.data from the first EVNT byte.
        std::uint8_t& prefix = seq.data[e.ev.data - seq.evnt_data];
        prefix = swapped(prefix & 0x0F);
      }
    }
  // Channel 2 named as the speaker's line, first in the stream.
  const std::string name = kSpeakerLineName;
  std::vector<std::uint8_t> events;
  events.reserve(7 + name.size() + seq.data.size());
  for (std::uint8_t b : {std::uint8_t{0xFF}, formats::meta::kChannelPrefix, std::uint8_t{1}, kSpeakerChannel,
                         std::uint8_t{0xFF}, formats::meta::kTrackName, static_cast<std::uint8_t>(name.size())})
    events.push_back(b);
  for (char ch : name) events.push_back(static_cast<std::uint8_t>(ch));
  // The name takes 7 + 12 = 19 bytes ahead of the old stream. No interval byte is among them, so
  // every tick stays as it was.
  const auto shift = static_cast<std::uint32_t>(events.size());
  for (std::uint8_t b : seq.data) events.push_back(b);
  std::vector<std::uint8_t> form{'X', 'M', 'I', 'D'};
  for (auto chunk : seq.chunks_before_events) {
    // Marker offsets count from the first EVNT byte and must move with the events: 40 becomes 59.
    // Entries are 6 bytes from byte 10, the offset after a 2-byte id; the loop also stops at the
    // chunk's end if the count promises more.
    if (std::equal(chunk.begin(), chunk.begin() + 4, "RBRN") && chunk.size() >= 10) {
      const std::uint32_t count = formats::le16(chunk.data() + 8);
      for (std::uint32_t m = 0; m < count && 10 + 6 * m + 6 <= chunk.size(); ++m)
        formats::put_le32(chunk, 10 + 6 * m + 2, formats::le32(chunk.data() + 10 + 6 * m + 2) + shift);
    }
    form.insert(form.end(), chunk.begin(), chunk.end());
  }
  put_chunk(form, "EVNT", events.data(), events.size());
  std::vector<std::uint8_t> out;
  put_chunk(out, "FORM", form.data(), form.size());
  return out;
}

}  // namespace spkdrv::song
