#include "song/channel_choice.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <tuple>
#include <set>

#include "formats/smf.h"
#include "song/top_line.h"

namespace spkdrv::song {

namespace {

// Words in a track or instrument name that say what the part is.
constexpr const char* kTuneWords[] = {"melod", "lead", "vocal", "voice", "solo", "tune", "theme", "sing", "main"};
constexpr const char* kAccompanimentWords[] = {"bass", "drum", "perc", "chord", "pad", "accomp", "acc ", "acc-", "walk", "rhythm",
                                               "harmon", "backing", "comp", "arp", "string"};

// General MIDI program groups (0-based program numbers).
constexpr bool bass_program(std::int32_t p) { return p >= 32 && p <= 39; }
constexpr bool lead_program(std::int32_t p) { return p >= 80 && p <= 87; }
constexpr bool pad_program(std::int32_t p) { return (p >= 88 && p <= 95) || (p >= 48 && p <= 51); }
constexpr bool effect_program(std::int32_t p) { return p >= 112; }  // percussive and sound effects
constexpr bool wind_program(std::int32_t p) { return p >= 56 && p <= 79; }  // brass, reeds, pipes

std::string lower_case(std::string s) {
  // The cast to unsigned char matters: tolower is undefined for a negative char, which bytes above
  // 127 are where char is signed.
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

template <std::size_t N>
bool named(const std::string& name, const char* const (&words)[N]) {
  const std::string lower = lower_case(name);
  for (const char* w : words)
    if (lower.find(w) != std::string::npos) return true;
  return false;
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
  // A figure played over and over: the share of onsets whose key is that of
  // the onset a figure's length (2 to 8 notes) before, at the best length.
  std::vector<int> keys;
  for (const TopSegment& seg : line)
    if (seg.onset) keys.push_back(seq.notes[seg.note].key & 0x7F);
  for (std::size_t k = 2; k <= 8 && keys.size() >= 4 * k; ++k) {
    std::size_t same = 0;
    for (std::size_t i = k; i < keys.size(); ++i) same += keys[i] == keys[i - k] ? 1u : 0u;
    s.repetition = std::max(s.repetition, static_cast<double>(same) / static_cast<double>(keys.size() - k));
  }
}

// The share of each channel's notes that another channel (not percussion)
// strikes at the same tick (within 2) on the same key or an octave away: a
// line doubled is a line meant to be heard.
void measure_doubling(const Sequence& seq, std::array<ChannelScore, 16>& scores) {
  // For each tick that notes start at, the channels striking each pitch
  // class there: linear in the notes, however many start together.
  struct Strikes {
    std::uint64_t tick;
    std::array<std::uint16_t, 12> channels;
  };
  std::vector<const Note*> notes;
  for (const Note& n : seq.notes)
    if (n.velocity > 0 && n.channel != kPercussionChannel) notes.push_back(&n);
  std::sort(notes.begin(), notes.end(), [](const Note* a, const Note* b) { return a->start < b->start; });
  std::vector<Strikes> ticks;
  for (const Note* n : notes) {
    if (ticks.empty() || ticks.back().tick != n->start) ticks.push_back({n->start, {}});
    ticks.back().channels[n->key % 12] = static_cast<std::uint16_t>(ticks.back().channels[n->key % 12] | 1u << n->channel);
  }
  std::array<std::uint32_t, 16> doubled{};
  std::size_t first = 0;  // the first tick within 2 before the note
  for (const Note* n : notes) {
    while (ticks[first].tick + 2 < n->start) ++first;
    std::uint16_t others = 0;
    for (std::size_t i = first; i < ticks.size() && ticks[i].tick <= n->start + 2; ++i) others |= ticks[i].channels[n->key % 12];
    if ((others & ~(1u << n->channel)) != 0) ++doubled[n->channel];
  }
  for (std::size_t c = 0; c < 16; ++c)
    if (scores[c].notes > 0) scores[c].doubling = static_cast<double>(doubled[c]) / scores[c].notes;
}

// Each line's register against the others: its mean key less the median of
// the mean keys of the channels scored, in octaves.
void measure_register(std::array<ChannelScore, 16>& scores) {
  std::vector<double> means;
  for (std::size_t c = 0; c < 16; ++c)
    if (c != kPercussionChannel && scores[c].notes > 0) means.push_back(scores[c].mean_key);
  if (means.empty()) return;
  std::sort(means.begin(), means.end());
  const double median = means.size() % 2 ? means[means.size() / 2] : (means[means.size() / 2 - 1] + means[means.size() / 2]) / 2;
  for (ChannelScore& s : scores) s.above_others = (s.mean_key - median) / 12.0;
}

// The rule of the choice: a weighted sum of features, each a number for a
// channel (most from 0 to 1). One line a feature; the weights were set on
// the songs listed in bench/tune/tunes.txt.
struct Feature {
  const char* what;
  double weight;
  double (*value)(const ChannelScore&);
};

double ramp(double x, double from, double to) { return std::clamp((x - from) / (to - from), 0.0, 1.0); }

constexpr Feature kFeatures[] = {
    // One note at a time (or the top line of its chords); a part in chords
    // nearly all the time is the harmony, however its top line moves.
    {"one note at a time", 1.5, [](const ChannelScore& s) { return s.monophony; }},
    {"chords all the time", -2.5, [](const ChannelScore& s) { return ramp(1 - s.monophony, 0.85, 1.0); }},
    // Coverage: heard through much of the song; a part heard for less than
    // a fifth of it is an episode.
    {"sounds through the song", 2.5, [](const ChannelScore& s) { return ramp(s.coverage, 0, 0.6); }},
    {"sounds in a corner of it", -2.0, [](const ChannelScore& s) { return 1 - ramp(s.coverage, 0, 0.2); }},
    // A tune moves by steps over several pitches; a repeated note is a pulse.
    {"moves by steps", 1.5, [](const ChannelScore& s) { return s.steps; }},
    {"many pitches", 1.0, [](const ChannelScore& s) { return ramp(s.pitches, 0, 10); }},
    {"a pulse of few pitches", -2.25, [](const ChannelScore& s) { return 1 - ramp(s.pitches, 1, 4); }},
    // Repetition: a melody's phrases come back, an ostinato is one figure
    // throughout.
    {"phrases vary", 1.5, [](const ChannelScore& s) { return ramp(s.variety, 0, 0.25); }},
    {"one figure over and over", -2.5, [](const ChannelScore& s) { return ramp(s.repetition, 0.55, 0.85); }},
    // Doubling: another part plays it in unison or octaves.
    {"doubled by another part", 1.5, [](const ChannelScore& s) { return ramp(s.doubling, 0.1, 0.6); }},
    // Register: above the other lines, out of the bass, below where only
    // effects go.
    {"above the other lines", 1.5, [](const ChannelScore& s) { return ramp(s.above_others, -0.25, 1.0); }},
    {"high", 1.0, [](const ChannelScore& s) { return ramp(s.mean_key, 50, 72); }},
    {"down in the bass", -2.5, [](const ChannelScore& s) { return 1 - ramp(s.mean_key, 28, 50); }},
    {"up with the effects", -3.0, [](const ChannelScore& s) { return ramp(s.mean_key, 96, 100); }},
    // Pace: long held notes are a pad or a drone (a tune moves faster than a
    // note and a half a second), a blur of notes an arpeggio.
    {"held like a pad", -1.5, [](const ChannelScore& s) { return 1 - ramp(s.density, 0.6, 2.5); }},
    {"a blur of notes", -1.0, [](const ChannelScore& s) { return ramp(s.density, 9, 18); }},
    {"a handful of notes", -1.0, [](const ChannelScore& s) { return 1 - ramp(s.notes, 0, 16); }},
    // Names and programs.
    {"named as a tune", 3.0, [](const ChannelScore& s) { return named(s.name, kTuneWords) ? 1.0 : 0.0; }},
    {"named as accompaniment", -3.0, [](const ChannelScore& s) { return named(s.name, kAccompanimentWords) ? 1.0 : 0.0; }},
    {"a lead program", 0.75, [](const ChannelScore& s) { return lead_program(s.program) ? 1.0 : 0.0; }},
    {"a solo wind program", 0.5, [](const ChannelScore& s) { return wind_program(s.program) ? 1.0 : 0.0; }},
    {"a bass program", -1.5, [](const ChannelScore& s) { return bass_program(s.program) ? 1.0 : 0.0; }},
    {"a pad program", -0.5, [](const ChannelScore& s) { return pad_program(s.program) ? 1.0 : 0.0; }},
    {"an effect program", -2.0, [](const ChannelScore& s) { return effect_program(s.program) ? 1.0 : 0.0; }},
};

double score(const ChannelScore& s) {
  if (s.notes == 0) return -1e9;
  double v = 0;
  for (const Feature& f : kFeatures)
    v += f.weight * f.value(s);
  return v;
}

// The channels that may carry the tune in a section: the best one and those
// scored close to it, out of the bass, by score.
std::vector<std::uint8_t> candidates(const ChannelChoice& choice) {
  std::vector<std::uint8_t> out;
  const double best = choice.scores[choice.channel].score;
  for (std::uint8_t c = 0; c < 16; ++c) {
    const ChannelScore& s = choice.scores[c];
    if (c == kPercussionChannel || s.notes < kFewestNotes) continue;
    if (c == choice.channel || (s.score >= best - kFollowMargin && s.mean_key >= kLowestTuneKey)) out.push_back(c);
  }
  std::stable_sort(out.begin(), out.end(), [&](std::uint8_t a, std::uint8_t b) {
    return a == choice.channel ? b != choice.channel : b != choice.channel && choice.scores[a].score > choice.scores[b].score;
  });
  return out;
}

// Phrase by phrase, the first candidate playing carries the tune: where the
// best channel rests, the next one playing takes it over until a channel
// ranked above it plays again.
void follow(const Sequence& seq, std::uint64_t song_end, ChannelChoice& choice) {
  const std::vector<std::uint8_t> cands = candidates(choice);
  if (cands.size() < 2 || song_end == 0) return;
  std::array<bool, 16> candidate{};
  for (std::uint8_t c : cands) candidate[c] = true;
  // Where each candidate plays: its phrases, its notes joined across rests
  // shorter than kPhraseRest, as the starts (+1) and ends (-1) of them.
  std::vector<const Note*> by_start;
  for (const Note& n : seq.notes)
    if (n.velocity > 0 && candidate[n.channel]) by_start.push_back(&n);
  std::stable_sort(by_start.begin(), by_start.end(), [](const Note* a, const Note* b) { return a->start < b->start; });
  std::vector<std::tuple<std::uint64_t, int, std::uint8_t>> edges;
  std::array<std::pair<std::uint64_t, std::uint64_t>, 16> phrase{};
  std::array<bool, 16> open{};
  const auto close = [&](std::uint8_t c) {
    edges.emplace_back(phrase[c].first, 1, c);
    edges.emplace_back(phrase[c].second, -1, c);
  };
  for (const Note* n : by_start) {
    auto& [from, to] = phrase[n->channel];
    if (open[n->channel] && n->start <= to + kPhraseRest) {
      to = std::max(to, n->end);
      continue;
    }
    if (open[n->channel]) close(n->channel);
    from = n->start;
    to = n->end;
    open[n->channel] = true;
  }
  for (std::uint8_t c = 0; c < 16; ++c)
    if (open[c]) close(c);
  std::sort(edges.begin(), edges.end());
  std::array<int, 16> playing{};
  std::uint8_t last = choice.channel;
  std::uint64_t at = 0;
  std::vector<ChannelSection> out;
  for (std::size_t i = 0; i < edges.size();) {
    const std::uint64_t t = std::get<0>(edges[i]);
    if (t > at) {
      // Where no candidate plays, the channel before goes on.
      const auto first = std::find_if(cands.begin(), cands.end(), [&](std::uint8_t c) { return playing[c] > 0; });
      const std::uint8_t here = first != cands.end() ? *first : last;
      if (!out.empty() && out.back().channel == here)
        out.back().end = t;
      else
        out.push_back({at, t, here});
      last = here;
      at = t;
    }
    for (; i < edges.size() && std::get<0>(edges[i]) == t; ++i) playing[std::get<2>(edges[i])] += std::get<1>(edges[i]);
  }
  if (out.size() < 2) return;
  out.back().end = std::max(out.back().end, song_end);
  std::set<std::uint8_t> used;
  for (const ChannelSection& sec : out) used.insert(sec.channel);
  choice.sections = std::move(out);
  std::string list;
  for (std::uint8_t c : used) list += (list.empty() ? "" : ", ") + std::to_string(c + 1);
  choice.reason += "; where it rests the tune follows channel" + std::string(used.size() > 1 ? "s " : " ") + list +
                   ", phrase by phrase";
}

void no_tune(ChannelChoice& choice, int best) {
  std::string list;
  for (std::uint8_t pass = 0; pass < 2 && choice.melodic == 0; ++pass)
    for (std::uint8_t c = 0; c < 16; ++c) {
      const ChannelScore& s = choice.scores[c];
      if (c == kPercussionChannel || s.notes == 0) continue;
      // The melodic channels; with none, every channel that has notes.
      if (pass == 0 && (s.notes < kFewestNotes || s.mean_key < kLowestTuneKey)) continue;
      choice.melodic = static_cast<std::uint16_t>(choice.melodic | 1u << c);
      list += (list.empty() ? "" : ", ") + std::to_string(c + 1);
    }
  char score[32];
  std::snprintf(score, sizeof score, "%.1f", choice.scores[static_cast<std::size_t>(best)].score);
  choice.reason = "no channel carries the tune for most of the song (the likeliest, channel " + std::to_string(best + 1) +
                  ", scores " + score + "): the top line of channel" + (list.find(',') != std::string::npos ? "s " : " ") +
                  list + " plays";
}

std::string percent(double share) { return std::to_string(static_cast<int>(std::lround(share * 100))) + "%"; }

// Chords are mentioned only below a monophony of 0.9, so short overlaps between notes still read
// as one note at a time; 0.75 gives "chords 25% of the time".
std::string describe(const ChannelScore& s) {
  std::string d = s.monophony >= 0.9 ? "one note at a time" : "chords " + percent(1 - s.monophony) + " of the time";
  d += ", sounding " + percent(s.coverage) + " of the song, " + std::to_string(s.pitches) + " pitches around " +
       note_name(static_cast<int>(std::lround(s.mean_key)));
  if (!s.name.empty()) d += ", named \"" + s.name + "\"";
  return d;
}

}  // namespace

// Key 60 gives C4 and key 0 gives C-1. The key must not be negative, or the remainder would index
// before the table.
std::string note_name(int key) {
  static constexpr const char* kNames[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  return kNames[key % 12] + std::to_string(key / 12 - 1);
}

ChannelChoice choose_channel(const Sequence& seq) {
  ChannelChoice choice;
  std::uint64_t song_end = seq.end_tick;
  for (const Note& n : seq.notes) song_end = std::max(song_end, n.end);
  name_channels(seq, choice.scores);
  for (std::uint8_t c = 0; c < 16; ++c)
    if (c != kPercussionChannel) measure(seq, c, choice.scores[c], static_cast<double>(song_end));
  measure_doubling(seq, choice.scores);
  measure_register(choice.scores);
  for (std::uint8_t c = 0; c < 16; ++c)
    if (c != kPercussionChannel) choice.scores[c].score = score(choice.scores[c]);
  // A tune sits out of the bass: when some line does, the best is one of
  // those. Ties go to the channel the driver sounds, then to the lower index.
  const auto out_of_bass = [](const ChannelScore& c) { return c.notes > 0 && c.mean_key >= kLowestTuneKey; };
  const bool some_out_of_bass = std::any_of(choice.scores.begin(), choice.scores.end(), out_of_bass);
  int best = -1, second = -1;
  for (int c : {1, 0, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15}) {
    const ChannelScore& s = choice.scores[static_cast<std::size_t>(c)];
    if (s.notes == 0 || (some_out_of_bass && !out_of_bass(s))) continue;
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
  // (A song of a handful of notes keeps its best channel: too little to judge.)
  const bool body = std::any_of(choice.scores.begin(), choice.scores.end(),
                                [](const ChannelScore& c) { return c.notes >= kFewestNotes; });
  if (s.score < kNoTuneScore && body) {
    no_tune(choice, best);
    return choice;
  }
  follow(seq, song_end, choice);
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
    char line[300];
    std::snprintf(line, sizeof line,
                  "%c channel %2zu: score %6.2f, %5u notes, one at a time %3.0f%%, sounding %3.0f%%, %3u pitches around "
                  "%-4s (%+.1f octaves), steps %3.0f%%, variety %3.0f%%, repeats %3.0f%%, doubled %3.0f%%, %4.1f a second, "
                  "program %3d",
                  c == choice.channel ? '*' : ' ', c + 1, s.score, s.notes, 100 * s.monophony, 100 * s.coverage, s.pitches,
                  note_name(static_cast<int>(std::lround(s.mean_key))).c_str(), s.above_others, 100 * s.steps,
                  100 * s.variety, 100 * s.repetition, 100 * s.doubling, s.density, s.program < 0 ? -1 : s.program + 1);
    out += line;
    if (!s.name.empty()) out += ", \"" + s.name + "\"";
    out += "\n";
  }
  return out;
}

}  // namespace spkdrv::song
