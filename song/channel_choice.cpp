#include "song/channel_choice.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "song/top_line.h"

namespace spkdrv::song {

namespace {

constexpr std::uint8_t kMetaTrackName = 0x03;
constexpr std::uint8_t kMetaInstrumentName = 0x04;
constexpr std::uint8_t kMetaChannelPrefix = 0x20;

// Words in a track or instrument name that say what the part is.
constexpr const char* kTuneWords[] = {"melod", "lead", "vocal", "voice", "solo", "tune", "theme", "sing", "main"};
constexpr const char* kAccompanimentWords[] = {"bass", "drum", "perc", "chord", "pad", "accomp", "rhythm",
                                               "harmon", "backing", "comp", "arp", "string"};

// General MIDI program groups (0-based program numbers).
constexpr bool bass_program(std::int32_t p) { return p >= 32 && p <= 39; }
constexpr bool lead_program(std::int32_t p) { return p >= 80 && p <= 87; }
constexpr bool pad_program(std::int32_t p) { return (p >= 88 && p <= 95) || (p >= 48 && p <= 51); }

bool has_word(const std::string& lower, const char* const* words, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (lower.find(words[i]) != std::string::npos) return true;
  return false;
}

std::string lower_case(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Names the file gives: a track or instrument name belongs to the channel of
// a channel-prefix meta event in force, else to the next channel event.
void name_channels(const Sequence& seq, std::array<ChannelScore, 16>& scores) {
  int prefix = -1;
  std::string waiting;
  for (const Event& e : seq.events) {
    const EventKind k = e.ev.kind;
    if (k == EventKind::meta) {
      if (e.ev.d1 == kMetaChannelPrefix && !e.text.empty()) prefix = e.text[0] & 0x0F;
      if (e.ev.d1 == kMetaTrackName || e.ev.d1 == kMetaInstrumentName) {
        std::string text;
        for (char ch : e.text)
          if (std::isprint(static_cast<unsigned char>(ch))) text += ch;
        if (text.empty()) continue;
        if (prefix >= 0) {
          if (scores[static_cast<std::size_t>(prefix)].name.empty()) scores[static_cast<std::size_t>(prefix)].name = text;
        } else {
          waiting = text;
        }
      }
      continue;
    }
    if (k == EventKind::interval || k == EventKind::sysex) continue;
    ChannelScore& s = scores[e.channel()];
    if (!waiting.empty() && s.name.empty()) s.name = waiting;
    waiting.clear();
    if (k == EventKind::program && s.program < 0) s.program = e.ev.d1;
  }
}

void measure(const Sequence& seq, std::uint8_t c, ChannelScore& s, double song_ticks) {
  // Sounding time with one note or more, and with two or more.
  std::vector<std::pair<std::uint64_t, int>> edges;
  for (const Note& n : seq.notes) {
    if (n.channel != c || n.velocity == 0) continue;
    ++s.notes;
    edges.push_back({n.start, 1});
    edges.push_back({n.end, -1});
  }
  if (s.notes == 0) return;
  std::sort(edges.begin(), edges.end());
  double sounding = 0, chords = 0;
  int depth = 0;
  for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
    depth += edges[i].second;
    const auto span = static_cast<double>(edges[i + 1].first - edges[i].first);
    if (depth >= 1) sounding += span;
    if (depth >= 2) chords += span;
  }
  s.monophony = sounding > 0 ? 1.0 - chords / sounding : 0;
  s.coverage = song_ticks > 0 ? std::min(1.0, sounding / song_ticks) : 0;

  const auto line = top_line(seq.notes, [c](const Note& n) { return n.channel == c; });
  double weighted = 0, total = 0;
  std::array<bool, 128> seen{};
  int last = -1;
  std::uint32_t moves = 0, steps = 0, onsets = 0;
  for (const TopSegment& seg : line) {
    const int key = seq.notes[seg.note].key & 0x7F;
    const auto span = static_cast<double>(seg.end - seg.start);
    weighted += key * span;
    total += span;
    if (!seg.onset) continue;
    ++onsets;
    seen[static_cast<std::size_t>(key)] = true;
    if (last >= 0) {
      ++moves;
      const int d = std::abs(key - last);
      if (d >= 1 && d <= 5) ++steps;
    }
    last = key;
  }
  s.mean_key = total > 0 ? weighted / total : 0;
  s.pitches = static_cast<std::uint32_t>(std::count(seen.begin(), seen.end(), true));
  s.steps = moves > 0 ? static_cast<double>(steps) / moves : 0;
  s.density = sounding > 0 ? onsets / (sounding / kTicksPerSecond) : 0;
}

double score(const ChannelScore& s) {
  if (s.notes == 0) return -1e9;
  double v = 2.0 * s.monophony + 1.5 * s.coverage + 1.5 * s.steps;
  v += 1.0 * std::min(1.0, s.pitches / 10.0);
  v += 1.5 * std::clamp((s.mean_key - 50.0) / 22.0, 0.0, 1.0);
  // Long held notes are a pad or a drone; a blur of notes an arpeggio.
  if (s.density < 0.7) v -= (0.7 - s.density) / 0.7;
  if (s.density > 9) v -= std::min(1.0, (s.density - 9) / 9);
  // A handful of notes is a fill, not the tune.
  if (s.notes < 16) v -= (16.0 - s.notes) / 16.0;
  const std::string name = lower_case(s.name);
  if (has_word(name, kTuneWords, std::size(kTuneWords))) v += 3;
  if (has_word(name, kAccompanimentWords, std::size(kAccompanimentWords))) v -= 3;
  if (lead_program(s.program)) v += 0.75;
  if (bass_program(s.program)) v -= 1.5;
  if (pad_program(s.program)) v -= 0.5;
  return v;
}

std::string percent(double share) { return std::to_string(static_cast<int>(std::lround(share * 100))) + "%"; }

std::string describe(const ChannelScore& s) {
  std::string d = s.monophony >= 0.9 ? "one note at a time" : "chords " + percent(1 - s.monophony) + " of the time";
  d += ", sounding " + percent(s.coverage) + " of the song, " + std::to_string(s.pitches) + " pitches around " +
       note_name(static_cast<int>(std::lround(s.mean_key)));
  if (!s.name.empty()) d += ", named \"" + s.name + "\"";
  return d;
}

}  // namespace

std::string note_name(int key) {
  static constexpr const char* kNames[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  return kNames[key % 12] + std::to_string(key / 12 - 1);
}

ChannelChoice choose_channel(const Sequence& seq) {
  ChannelChoice choice;
  std::uint64_t song_end = seq.end_tick;
  for (const Note& n : seq.notes) song_end = std::max(song_end, n.end);
  name_channels(seq, choice.scores);
  for (std::uint8_t c = 0; c < 16; ++c) {
    if (c == kPercussionChannel) continue;
    measure(seq, c, choice.scores[c], static_cast<double>(song_end));
    choice.scores[c].score = score(choice.scores[c]);
  }
  // Ties go to the channel the driver sounds, then to the lower index.
  int best = -1, second = -1;
  for (int c : {1, 0, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15}) {
    const ChannelScore& s = choice.scores[static_cast<std::size_t>(c)];
    if (s.notes == 0) continue;
    if (best < 0 || s.score > choice.scores[static_cast<std::size_t>(best)].score) {
      second = best;
      best = c;
    } else if (second < 0 || s.score > choice.scores[static_cast<std::size_t>(second)].score) {
      second = c;
    }
  }
  if (best < 0) {
    choice.reason = "channel 2 plays, as the file has it: no channel but percussion (10) has notes";
    return choice;
  }
  choice.channel = static_cast<std::uint8_t>(best);
  const ChannelScore& s = choice.scores[static_cast<std::size_t>(best)];
  choice.reason = "channel " + std::to_string(best + 1) + " plays the tune: " + describe(s);
  if (second >= 0) {
    const ChannelScore& r = choice.scores[static_cast<std::size_t>(second)];
    choice.reason += "; next channel " + std::to_string(second + 1) + ": " +
                     (r.monophony >= 0.9 ? std::string("single notes") : "chords " + percent(1 - r.monophony)) +
                     " around " + note_name(static_cast<int>(std::lround(r.mean_key)));
  }
  return choice;
}

ChannelChoice choose_channel(const std::vector<std::uint8_t>& file, std::uint32_t n) {
  return choose_channel(read_sequence(file, n));
}

}  // namespace spkdrv::song
