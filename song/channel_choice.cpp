#include "song/channel_choice.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <set>

#include "formats/smf.h"
#include "song/top_line.h"

namespace spkdrv::song {

namespace {

// Words in a track or instrument name that say what the part is.
constexpr const char* kTuneWords[] = {"melod", "lead", "vocal", "voice", "solo", "tune", "theme", "sing", "main"};
constexpr const char* kAccompanimentWords[] = {"bass", "drum", "perc", "chord", "pad", "accomp", "rhythm",
                                               "harmon", "backing", "comp", "arp", "string"};

// General MIDI program groups (0-based program numbers).
constexpr bool bass_program(std::int32_t p) { return p >= 32 && p <= 39; }
constexpr bool lead_program(std::int32_t p) { return p >= 80 && p <= 87; }
constexpr bool pad_program(std::int32_t p) { return (p >= 88 && p <= 95) || (p >= 48 && p <= 51); }
constexpr bool effect_program(std::int32_t p) { return p >= 112; }  // percussive and sound effects

bool has_word(const std::string& lower, const char* const* words, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (lower.find(words[i]) != std::string::npos) return true;
  return false;
}

std::string lower_case(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Names the file gives: a track or instrument name belongs to the channel
// of the channel-prefix meta event before it (in force until the next
// channel event), else to the channel of the next channel event. The
// conversion from Standard MIDI keeps its tracks' names this way.
void name_channels(const Sequence& seq, std::array<ChannelScore, 16>& scores) {
  int prefix = -1;
  std::string waiting;
  for (const Event& e : seq.events) {
    const EventKind k = e.ev.kind;
    if (k == EventKind::meta) {
      if (e.ev.d1 == formats::meta::kChannelPrefix && e.ev.data_length > 0) {
        prefix = seq.meta_text(e)[0] & 0x0F;
        waiting.clear();
      }
      if (e.ev.d1 == formats::meta::kTrackName || e.ev.d1 == formats::meta::kInstrumentName) {
        const std::string text = formats::midi_text(seq.meta_text(e));
        if (text.empty()) continue;
        if (prefix >= 0) {
          std::string& name = scores[static_cast<std::size_t>(prefix)].name;
          if (name.empty()) name = text;
          else if (name.find(text) == std::string::npos) name += " / " + text;
        } else {
          waiting = text;
        }
      }
      continue;
    }
    if (k == EventKind::sysex) continue;
    prefix = -1;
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
  std::set<std::uint32_t> runs;
  std::uint32_t run = 0;  // the last four onset keys, a byte each
  for (const TopSegment& seg : line) {
    const int key = seq.notes[seg.note].key & 0x7F;
    const auto span = static_cast<double>(seg.end - seg.start);
    weighted += key * span;
    total += span;
    if (!seg.onset) continue;
    ++onsets;
    seen[static_cast<std::size_t>(key)] = true;
    run = run << 8 | static_cast<std::uint32_t>(key);
    if (onsets >= 4) runs.insert(run);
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
  s.variety = onsets >= 4 ? static_cast<double>(runs.size()) / (onsets - 3) : 0;
}

double score(const ChannelScore& s) {
  if (s.notes == 0) return -1e9;
  double v = 1.5 * s.monophony + 2.5 * s.coverage + 1.5 * s.steps;
  // A tune moves over several pitches; a repeated note is a pulse.
  v += 1.0 * std::min(1.0, s.pitches / 10.0);
  if (s.pitches < 4) v -= 0.75 * (4.0 - s.pitches);
  // A melody's phrases come back, but an ostinato is one figure throughout.
  v += 1.5 * std::min(1.0, s.variety / 0.25);
  // Above the accompaniment, not down with the bass, and not up where only
  // effects go.
  v += 1.5 * std::clamp((s.mean_key - 50.0) / 22.0, 0.0, 1.0);
  if (s.mean_key < 48) v -= std::min(2.5, (48.0 - s.mean_key) / 8.0);
  if (s.mean_key > 96) v -= 3;
  // A part heard in a corner of the song is an episode, not the tune.
  if (s.coverage < 0.15) v -= 1.5 * (0.15 - s.coverage) / 0.15;
  // Long held notes are a pad or a drone; a blur of notes an arpeggio.
  if (s.density < 0.7) v -= (0.7 - s.density) / 0.7;
  if (s.density > 9) v -= std::min(1.0, (s.density - 9) / 9);
  // A handful of notes is a fill.
  if (s.notes < 16) v -= (16.0 - s.notes) / 16.0;
  const std::string name = lower_case(s.name);
  if (has_word(name, kTuneWords, std::size(kTuneWords))) v += 3;
  if (has_word(name, kAccompanimentWords, std::size(kAccompanimentWords))) v -= 3;
  if (lead_program(s.program)) v += 0.75;
  if (bass_program(s.program)) v -= 1.5;
  if (pad_program(s.program)) v -= 0.5;
  if (effect_program(s.program)) v -= 2;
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

std::string score_table(const ChannelChoice& choice) {
  std::string out;
  for (std::size_t c = 0; c < 16; ++c) {
    const ChannelScore& s = choice.scores[c];
    if (s.notes == 0) continue;
    char line[200];
    std::snprintf(line, sizeof line,
                  "%c channel %2zu: score %6.2f, %5u notes, one at a time %3.0f%%, sounding %3.0f%%, %3u pitches around "
                  "%-4s, steps %3.0f%%, variety %3.0f%%, %4.1f a second, program %3d",
                  c == choice.channel ? '*' : ' ', c + 1, s.score, s.notes, 100 * s.monophony, 100 * s.coverage, s.pitches,
                  note_name(static_cast<int>(std::lround(s.mean_key))).c_str(), 100 * s.steps, 100 * s.variety, s.density,
                  s.program < 0 ? -1 : s.program + 1);
    out += line;
    if (!s.name.empty()) out += ", \"" + s.name + "\"";
    out += "\n";
  }
  return out;
}

}  // namespace spkdrv::song
