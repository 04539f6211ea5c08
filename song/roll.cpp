#include "song/roll.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <tuple>

#include "audio/pit_speaker.h"
#include "formats/xmid_image.h"
#include "song/channel_choice.h"
#include "song/sequence_events.h"
#include "song/analysis.h"

namespace spkdrv::song {

namespace {

// Stands for an end not yet known, until NotePairs::finish replaces it.
constexpr std::uint64_t kOpen = std::numeric_limits<std::uint64_t>::max();

struct NoteRecord {
  std::uint64_t start = 0, end = kOpen;
  std::uint8_t channel = 0, key = 0;
};

// Note-ons paired with their note-offs: a note-off ends the oldest sounding
// note of its channel and key.
struct NotePairs {
  // In the order struck, so a higher index means a later note-on; build_roll relies on this to
  // tell which of two notes is newer.
  std::vector<NoteRecord> notes;
  // Holds indices rather than pointers, because notes may move in memory as it grows.
  std::map<std::pair<int, int>, std::deque<std::size_t>> open;

  // The index of the note a note-on starts, or -1 for other messages.
  long take(const PlaybackEntry& e) {
    const int kind = e.status & 0xF0, channel = e.status & 0x0F;
    // A note-on with velocity 0 fails this test and is handled below as a note-off, as MIDI
    // defines it.
    if (kind == 0x90 && e.data2 > 0) {
      open[{channel, e.data1}].push_back(notes.size());
      notes.push_back({e.call, kOpen, static_cast<std::uint8_t>(channel), e.data1});
      return static_cast<long>(notes.size() - 1);
    }
    if (kind == 0x80 || kind == 0x90) {
      auto& q = open[{channel, e.data1}];
      // A note-off without a sounding note is ignored.
      if (!q.empty()) {
        notes[q.front()].end = e.call;
        q.pop_front();
      }
    }
    return -1;
  }
  // Notes still sounding end with the playback; one struck and ended in one
  // call is shown one call long.
  void finish(std::uint64_t calls) {
    for (NoteRecord& n : notes) {
      // A note struck in the last call or later still gets a length of at least one call.
      if (n.end == kOpen) n.end = std::max(calls, n.start + 1);
      if (n.end == n.start) n.end = n.start + 1;
    }
  }
};

// A stretch during which the speaker holds one divisor. A note can own several, one for each
// change of pitch while it lasts.
struct Sounded {
  std::uint64_t start = 0, end = 0;
  double pitch = 0;
  long owner = -1;  // note index, or -1 when no note-on led to it
};

double seconds(std::uint64_t call) { return static_cast<double>(call) / kServiceHz; }

// The parts of [start, end) that no sounded stretch covers.
std::vector<std::pair<std::uint64_t, std::uint64_t>> silent_parts(std::uint64_t start, std::uint64_t end,
                                                                 std::vector<const Sounded*> parts) {
  // Sweeps through the stretches by start, with `at` as the end of what is covered so far.
  // Example: a note over [10, 50) with stretches [12, 20) and [20, 45) leaves [10, 12) and [45,
  // 50).
  std::sort(parts.begin(), parts.end(), [](const Sounded* a, const Sounded* b) { return a->start < b->start; });
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  std::uint64_t at = start;
  for (const Sounded* s : parts) {
    // A stretch can begin after its note has ended, since it belongs to the last note struck; the
    // gap is therefore cut off at the note's end.
    if (s->start > at && at < end) out.push_back({at, std::min(s->start, end)});
    at = std::max(at, s->end);
  }
  if (at < end) out.push_back({at, end});
  return out;
}

}  // namespace

double divisor_pitch(std::uint16_t divisor) {
  const double count = divisor == 0 ? 65536.0 : divisor;
  return 69.0 + 12.0 * std::log2(audio::kPitClockHz / count / 440.0);
}

RollModel build_roll(const Playback& playback, double from, double to) {
  RollModel m;
  m.limited = playback.limited;
  m.from = std::max(0.0, from);
  m.to = to > m.from ? to : std::max(m.from, seconds(playback.calls));
  if (m.to <= m.from) m.to = m.from + 1.0 / kServiceHz;

  NotePairs pairs;
  std::vector<Sounded> sounded;
  std::map<std::uint64_t, std::size_t> newest_speaker_note;  // call -> highest note index struck then
  long last_speaker_note = -1;
  bool on = false;
  Sounded current;
  const auto close = [&](std::uint64_t call) {
    if (on && call > current.start) {
      current.end = call;
      sounded.push_back(current);
    }
    on = false;
  };
  for (const PlaybackEntry& e : playback.entries) {
    if (e.kind == PlaybackEntry::Kind::speaker) {
      close(e.call);
      if (e.sounding) {
        on = true;
        current = {e.call, e.call, divisor_pitch(e.divisor), last_speaker_note};
      }
      continue;
    }
    const long note = pairs.take(e);
    if (note >= 0 && pairs.notes[static_cast<std::size_t>(note)].channel == kSpeakerChannel) {
      last_speaker_note = note;
      newest_speaker_note[e.call] = static_cast<std::size_t>(note);
    }
  }
  close(playback.calls);
  pairs.finish(playback.calls);
  std::vector<NoteRecord>& notes = pairs.notes;
  const auto drawn = [&playback](std::uint8_t channel) {
    return channel != kPercussionChannel || playback.channel == kPercussionChannel;
  };
  const auto mark = [&m, &drawn](std::uint64_t a, std::uint64_t b, double pitch, std::uint8_t channel, bool dropped) {
    const double s = seconds(a), t = seconds(b);
    if (drawn(channel) && t >= m.from && s <= m.to) m.queue.push_back({std::max(s, m.from), std::min(t, m.to), pitch, channel, dropped});
  };
  {
    // A cut note ends with the note-off of its channel and key in the call
    // of the cut (one struck in that call is shown a call long).
    std::multimap<std::tuple<std::uint64_t, int, int>, std::size_t> by_end;
    for (std::size_t i = 0; i < notes.size(); ++i) by_end.insert({{notes[i].end, notes[i].channel, notes[i].key}, i});
    for (const QueueLoss& l : playback.losses) {
      if (l.kind == QueueLoss::Kind::dropped) {
        ++m.queue_dropped;
        mark(l.call, l.call + formats::note_ticks(l.duration), l.key, l.channel, true);
        continue;
      }
      ++m.queue_cut;
      auto it = by_end.find({l.call, l.channel, l.key});
      if (it == by_end.end()) {
        it = by_end.find({l.call + 1, l.channel, l.key});
        if (it == by_end.end() || notes[it->second].start != l.call) continue;
      }
      const NoteRecord& n = notes[it->second];
      by_end.erase(it);
      mark(n.start, n.end, n.key, n.channel, false);
    }
  }

  std::vector<std::vector<const Sounded*>> owned(notes.size());
  for (const Sounded& s : sounded)
    if (s.owner >= 0) owned[static_cast<std::size_t>(s.owner)].push_back(&s);

  const auto add = [&m](std::uint64_t a, std::uint64_t b, double pitch, std::uint8_t channel, NoteFate fate) {
    const double s = std::max(seconds(a), m.from), t = std::min(seconds(b), m.to);
    if (t > s) m.bars.push_back({s, t, pitch, channel, fate});
  };
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const NoteRecord& n = notes[i];
    // Unless percussion was swapped onto the speaker's channel (and the
    // speaker's own channel onto its place).
    if (n.channel == kPercussionChannel && playback.channel != kPercussionChannel) {
      ++m.percussion;
      continue;
    }
    if (n.channel != kSpeakerChannel) {
      add(n.start, n.end, n.key, n.channel, NoteFate::other_channel);
      ++m.other_channel;
      continue;
    }
    NoteFate worst = NoteFate::sounded;
    for (const auto& [a, b] : silent_parts(n.start, n.end, owned[i])) {
      const auto newer = newest_speaker_note.find(a);
      const NoteFate fate = newer != newest_speaker_note.end() && newer->second > i ? NoteFate::stolen : NoteFate::cut;
      if (fate == NoteFate::stolen || worst == NoteFate::sounded) worst = fate;
      add(a, b, n.key, n.channel, fate);
    }
    ++(worst == NoteFate::sounded ? m.sounded : worst == NoteFate::stolen ? m.stolen : m.cut);
  }
  // Sounded stretches go on top of the silent parts.
  for (const Sounded& s : sounded) add(s.start, s.end, s.pitch, kSpeakerChannel, NoteFate::sounded);

  for (const BeatEntry& b : playback.beats) {
    const double t = seconds(b.call);
    if (t >= m.from && t <= m.to) m.lines.push_back({t, b.beat == 0, static_cast<std::uint32_t>(b.bar) + 1});
  }
  for (const PositionMark& p : playback.marks) {
    const double t = seconds(p.call);
    if (t < m.from || t > m.to) continue;
    std::string text;
    switch (p.kind) {
      case PositionMark::Kind::marker:
        text = "marker " + std::to_string(p.value);
        if (std::none_of(m.markers.begin(), m.markers.end(), [&p](const RollMarker& k) { return k.id == p.value; }))
          m.markers.push_back({p.value, t});
        break;
      case PositionMark::Kind::loop_start:
        text = p.value == 0 ? "loop (endless)" : "loop \u00d7" + std::to_string(p.value);
        break;
      case PositionMark::Kind::loop_repeat: text = "repeat"; break;
    }
    m.labels.push_back({t, text});
  }
  return m;
}

// Needs a model from build_roll, whose window clips these bars as well. The notes are paired on
// their own, apart from those of the main playback, and all are drawn as silent; percussion is
// neither drawn nor counted.
void add_arrangement(RollModel& m, const Playback& arrangement) {
  NotePairs pairs;
  for (const PlaybackEntry& e : arrangement.entries)
    if (e.kind == PlaybackEntry::Kind::message) pairs.take(e);
  pairs.finish(arrangement.calls);
  for (const NoteRecord& n : pairs.notes) {
    if (n.channel == kPercussionChannel) continue;
    ++m.under_top;
    const double s = std::max(seconds(n.start), m.from), t = std::min(seconds(n.end), m.to);
    if (t > s) m.bars.push_back({s, t, static_cast<double>(n.key), n.channel, NoteFate::under_top});
  }
}

namespace {

constexpr Colour kInk{40, 40, 40, 255};
constexpr Colour kFaint{110, 110, 110, 255};
constexpr Colour kSharpRow{242, 242, 242, 255};
constexpr Colour kOctaveLine{205, 205, 205, 255};
constexpr Colour kBeatLine{228, 228, 228, 255};
constexpr Colour kBarLine{150, 150, 150, 255};
constexpr Colour kMark{142, 36, 170, 255};

struct FateStyle {
  Colour fill, stroke;
  const char* legend;
};
// Indexed by the value of NoteFate, so the order of the rows must follow that enum.
constexpr FateStyle kFates[] = {
    {{21, 101, 192, 255}, {13, 60, 122, 255}, "sounded"},
    {{255, 152, 0, 90}, {230, 81, 0, 255}, "stolen by a newer note"},
    {{229, 57, 53, 70}, {183, 28, 28, 255}, "cut short"},
    {{158, 158, 158, 110}, kNone, "other channel (silent)"},
    {{158, 158, 158, 110}, kNone, "under the top line (silent)"},
};

// Notes the full note queue lost: a bar across the end of one cut short, the
// outline of one dropped.
constexpr Colour kQueueLoss{0, 105, 92, 255};
constexpr const char* kCutLegend = "cut short by a full note queue";
constexpr const char* kDroppedLegend = "dropped by a full note queue";
constexpr double kCutMark = 3;  // px wide

constexpr double kLeft = 46, kRight = 14, kBottom = 34;
// Height of the band above the plot that holds marker and loop labels.
constexpr double kLabelBand = 28;
constexpr double kFont = 11;
// Width of text in the sans font, estimated for placing labels apart.
double text_width(const std::string& s, double size) { return 0.6 * size * static_cast<double>(s.size()); }

bool sharp(int key) {
  // The second modulo keeps negative keys right, which occur because lay_out extends the range
  // below the lowest note: key -2 gives 10, a sharp.
  const int k = ((key % 12) + 12) % 12;
  return k == 1 || k == 3 || k == 6 || k == 8 || k == 10;
}

std::string time_text(double t, double step) {
  char buf[32];
  // Turns a negative zero, which the rounding of the first tick can yield, into plain 0, so that
  // no "-0.0 s" is printed.
  t = std::max(0.0, t);
  if (step < 1) {
    std::snprintf(buf, sizeof buf, "%.1f s", t);
  } else {
    const long s = std::lround(t);
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  }
  return buf;
}

}  // namespace

DisplayList lay_out(const RollModel& m, const RollStyle& style) {
  DisplayList d;
  d.width = std::max(200.0, std::round(style.width));

  int lo = std::numeric_limits<int>::max(), hi = std::numeric_limits<int>::min();
  for (const RollBar& b : m.bars) {
    lo = std::min(lo, static_cast<int>(std::floor(b.pitch + 0.5)));
    hi = std::max(hi, static_cast<int>(std::floor(b.pitch + 0.5)));
  }
  if (lo > hi) lo = hi = 60;
  lo -= 2;
  hi += 2;
  if (hi - lo < 24) {
    const int grow = 24 - (hi - lo);
    lo -= grow / 2;
    hi += grow - grow / 2;
  }
  auto& out = d.items;
  // Title and legend, the legend wrapping onto further rows when narrow.
  // A title too wide for the picture breaks after its "; " parts.
  double ly = 24;
  if (!style.title.empty()) {
    std::string line;
    double ty = 16;
    std::size_t at = 0;
    while (at < style.title.size()) {
      std::size_t end = style.title.find("; ", at);
      end = end == std::string::npos ? style.title.size() : end + 2;
      const std::string part = style.title.substr(at, end - at);
      if (!line.empty() && text_width(line + part, 13) > d.width - kLeft - kRight) {
        out.push_back(Text{kLeft, ty, line.substr(0, line.size() - 2), kInk, 13, Anchor::start, true});  // without its "; "
        line.clear();
        ty += 16;
        ly += 16;
      }
      line += part;
      at = end;
    }
    out.push_back(Text{kLeft, ty, line, kInk, 13, Anchor::start, true});
  }
  // The legend names the kinds of note the picture holds, sounded always.
  bool shown[std::size(kFates)] = {true};
  for (const RollBar& b : m.bars) shown[static_cast<int>(b.fate)] = true;
  double lx = kLeft;
  const auto legend = [&](const char* text, auto&& swatch) {
    const double w = 19 + text_width(text, kFont);
    if (lx > kLeft && lx + w > d.width - kRight) {
      lx = kLeft;
      ly += 15;
    }
    swatch(lx, ly);
    out.push_back(Text{lx + 19, ly + 9, text, kInk, kFont, Anchor::start, false});
    lx += w + 16;
  };
  for (std::size_t i = 0; i < std::size(kFates); ++i) {
    if (!shown[i]) continue;
    const FateStyle& f = kFates[i];
    legend(f.legend, [&](double x, double y) { out.push_back(Rect{x, y, 14, 9, f.fill, f.stroke, 1}); });
  }
  const bool any_cut = std::any_of(m.queue.begin(), m.queue.end(), [](const RollQueueMark& q) { return !q.dropped; });
  const bool any_dropped = std::any_of(m.queue.begin(), m.queue.end(), [](const RollQueueMark& q) { return q.dropped; });
  if (any_cut)
    legend(kCutLegend, [&](double x, double y) {
      out.push_back(Rect{x, y, 14, 9, kFates[static_cast<int>(NoteFate::other_channel)].fill, kNone, 1});
      out.push_back(Rect{x + 14 - kCutMark, y - 1, kCutMark, 11, kQueueLoss, kNone, 1});
    });
  if (any_dropped)
    legend(kDroppedLegend, [&](double x, double y) { out.push_back(Rect{x + 0.75, y + 0.75, 12.5, 7.5, kNone, kQueueLoss, 1.5}); });
  const double top = ly + 10 + kLabelBand;

  const int rows = hi - lo + 1;
  const double row = std::clamp(std::round(560.0 / rows), 3.0, 12.0);
  const double plot_w = d.width - kLeft - kRight, plot_h = rows * row;
  d.height = top + plot_h + kBottom;
  const double span = m.to - m.from;
  const auto x_of = [&](double t) { return kLeft + (t - m.from) / span * plot_w; };
  const auto y_of = [&](double pitch) { return top + (hi + 0.5 - pitch) * row; };  // top edge of a key's row

  // Key rows, octave lines and their names.
  for (int k = lo; k <= hi; ++k) {
    const double y = y_of(k);
    if (sharp(k)) out.push_back(Rect{kLeft, y, plot_w, row, kSharpRow, kNone, 0});
    if (((k % 12) + 12) % 12 == 0) {
      out.push_back(Line{kLeft, y + row, kLeft + plot_w, y + row, kOctaveLine, 1, 0});
      out.push_back(Text{kLeft - 5, y + row / 2 + 4, note_name(k), kFaint, 10, Anchor::end, false});
    }
  }

  // Beat and bar lines, and bar numbers, as far as there is room: beat
  // lines when beats lie 6 px apart, every bar line or every 2nd, 4th, ...
  // so that bar lines lie 16 px apart, numbers 44 px apart at least.
  std::vector<double> beat_gaps, bar_gaps;
  double last_bar = -1;
  for (std::size_t i = 0; i < m.lines.size(); ++i) {
    const double x = x_of(m.lines[i].time);
    if (i > 0) beat_gaps.push_back(x - x_of(m.lines[i - 1].time));
    if (!m.lines[i].bar) continue;
    if (last_bar >= 0) bar_gaps.push_back(x - last_bar);
    last_bar = x;
  }
  const auto median = [](std::vector<double> v) {
    if (v.empty()) return 1e9;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double beat_gap = median(beat_gaps), bar_gap = median(bar_gaps);
  const auto spacing = [bar_gap](double px) {
    std::uint32_t n = 1;
    while (n * bar_gap < px && n < (1u << 20)) n *= 2;
    return n;
  };
  const std::uint32_t line_every = spacing(16), number_every = std::max(line_every, spacing(44));
  for (const RollLine& l : m.lines) {
    const double x = x_of(l.time);
    if (!l.bar && beat_gap < 6) continue;
    if (l.bar && (l.bar_number - 1) % line_every != 0) continue;
    out.push_back(Line{x, top, x, top + plot_h, l.bar ? kBarLine : kBeatLine, 1, 0});
    if (l.bar && (l.bar_number - 1) % number_every == 0)
      out.push_back(Text{x + 2, top + 10, std::to_string(l.bar_number), kFaint, 9, Anchor::start, false});
  }

  if (m.lines.empty())
    out.push_back(Text{kLeft + plot_w - 4, top + 12, "no time signature: the beat clock does not run", kFaint, 10,
                       Anchor::end, false});

  // Notes: silent ones under the sounded ones. Bars of one kind on one row
  // that fall under one pixel of each other are drawn as one, so that the
  // picture holds at most about a rectangle a pixel a row, and never more
  // than kMaxDrawnBars.
  std::size_t drawn_bars = 0, bars_left_out = 0;
  for (NoteFate fate :
       {NoteFate::under_top, NoteFate::other_channel, NoteFate::cut, NoteFate::stolen, NoteFate::sounded}) {
    const FateStyle& f = kFates[static_cast<int>(fate)];
    struct Span {
      double y, x0, x1;
    };
    std::vector<Span> spans;
    for (const RollBar& b : m.bars) {
      if (b.fate != fate) continue;
      const double x = x_of(b.start);
      spans.push_back({y_of(b.pitch), x, x + std::max(1.0, x_of(b.end) - x)});
    }
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.y != b.y ? a.y < b.y : a.x0 < b.x0; });
    const double inset = fate == NoteFate::sounded ? 0 : 0.5;
    for (std::size_t i = 0; i < spans.size();) {
      Span merged = spans[i];
      std::size_t j = i + 1;
      while (j < spans.size() && spans[j].y == merged.y && spans[j].x0 < merged.x1 + 1) {
        merged.x1 = std::max(merged.x1, spans[j].x1);
        ++j;
      }
      if (drawn_bars < kMaxDrawnBars) {
        const double w = merged.x1 - merged.x0;
        out.push_back(Rect{merged.x0 + inset, merged.y + inset, std::max(0.5, w - 2 * inset), row - 2 * inset, f.fill,
                           w > 3 ? f.stroke : kNone, 1});
        ++drawn_bars;
      } else {
        bars_left_out += j - i;
      }
      i = j;
    }
  }

  // What the full note queue lost, over the notes; marks of one kind on one
  // row that would touch are drawn as one (outlines under one pixel of each
  // other, as bars are; cut marks within a mark's width).
  for (const bool dropped : {true, false}) {
    struct Span {
      double y, x0, x1;
    };
    std::vector<Span> spans;
    for (const RollQueueMark& q : m.queue) {
      if (q.dropped != dropped) continue;
      const double x = x_of(dropped ? q.start : q.end);
      spans.push_back({y_of(q.pitch), x, dropped ? x + std::max(1.0, x_of(q.end) - x) : x});
    }
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.y != b.y ? a.y < b.y : a.x0 < b.x0; });
    for (std::size_t i = 0; i < spans.size();) {
      Span merged = spans[i];
      std::size_t j = i + 1;
      while (j < spans.size() && spans[j].y == merged.y && spans[j].x0 < merged.x1 + (dropped ? 1 : kCutMark)) {
        merged.x1 = std::max(merged.x1, spans[j].x1);
        ++j;
      }
      if (drawn_bars < kMaxDrawnBars) {
        if (dropped) {
          out.push_back(Rect{merged.x0 + 0.75, merged.y + 0.75, std::max(0.5, merged.x1 - merged.x0 - 1.5), row - 1.5,
                             kNone, kQueueLoss, 1.5});
        } else {
          // A run of cuts is one mark from its first to its last.
          out.push_back(Rect{merged.x0 - kCutMark, merged.y - 1, kCutMark + merged.x1 - merged.x0, row + 2, kQueueLoss,
                             kNone, 1});
        }
        ++drawn_bars;
      } else {
        bars_left_out += j - i;
      }
      i = j;
    }
  }

  // Markers and loops: a dashed line and a label, on two rows so that
  // neighbours do not overlap; one of the same text within a pixel of the
  // last is not drawn again.
  double row_end[2] = {-1e9, -1e9};
  std::map<std::string, double> last_label_x;
  std::size_t drawn_labels = 0, labels_left_out = 0;
  for (const RollLabel& l : m.labels) {
    const double x = x_of(l.time);
    const auto last = last_label_x.find(l.text);
    if (last != last_label_x.end() && x - last->second < 1) continue;
    if (drawn_labels == kMaxDrawnLabels) {
      ++labels_left_out;
      continue;
    }
    last_label_x[l.text] = x;
    ++drawn_labels;
    out.push_back(Line{x, top - 4, x, top + plot_h, kMark, 1, 3});
    const int r = row_end[0] <= x ? 0 : (row_end[1] <= x ? 1 : (row_end[0] < row_end[1] ? 0 : 1));
    const double tw = text_width(l.text, 10);
    // Near the right edge the label goes to the left of its line.
    const bool left = x + 3 + tw > d.width - 2;
    out.push_back(Text{left ? x - 3 : x + 3, top - 16 + 10.0 * r, l.text, kMark, 10, left ? Anchor::end : Anchor::start, false});
    row_end[r] = left ? x : x + 3 + tw + 4;
  }

  std::string left_out;
  if (bars_left_out > 0) left_out = std::to_string(bars_left_out) + " more note bars";
  if (labels_left_out > 0)
    left_out += (left_out.empty() ? "" : " and ") + std::to_string(labels_left_out) + " more labels";
  if (m.limited) left_out = "the playback stopped at its limit of " + std::to_string(kMaxRecorded) +
                            " recorded events" + (left_out.empty() ? "" : "; " + left_out);
  if (!left_out.empty())
    out.push_back(Text{kLeft + plot_w - 4, top + plot_h - 6, left_out + (m.limited ? "" : " not drawn"), kMark, 10,
                       Anchor::end, false});

  // Frame and time axis.
  out.push_back(Rect{kLeft, top, plot_w, plot_h, kNone, kBarLine, 1});
  d.time_axis = {m.from, m.to, kLeft, kLeft + plot_w, top, top + plot_h};
  static constexpr double kSteps[] = {0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 1200, 3600};
  double step = kSteps[std::size(kSteps) - 1];
  for (double s : kSteps)
    if (s / span * plot_w >= 70) {
      step = s;
      break;
    }
  for (double t = std::ceil(m.from / step - 1e-9) * step; t <= m.to + 1e-9; t += step) {
    const double x = x_of(t);
    out.push_back(Line{x, top + plot_h, x, top + plot_h + 5, kInk, 1, 0});
    out.push_back(Text{x, top + plot_h + 18, time_text(t, step), kInk, kFont, Anchor::middle, false});
  }
  return d;
}

// Rounds to hundredths before splitting, so that 59.999 becomes 1:00.00 and not 0:60.00. Negative
// times count as 0.
std::string clock_text(double seconds) {
  const auto centis = static_cast<long long>(std::llround(std::max(0.0, seconds) * 100));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld.%02lld", centis / 6000, centis / 100 % 60, centis % 100);
  return buf;
}

std::string roll_counts(const RollModel& m) {
  std::string out = std::to_string(m.sounded) + " notes sounded, " + std::to_string(m.stolen) + " stolen, " +
                    std::to_string(m.cut) + " cut short, ";
  out += m.under_top > 0 ? std::to_string(m.under_top) + " in the arrangement under the top line"
                         : std::to_string(m.other_channel) + " on other channels";
  if (m.percussion > 0) out += ", " + std::to_string(m.percussion) + " drum hits (channel 10) not drawn";
  if (const std::string lost = queue_losses_text(m.queue_cut, m.queue_dropped); !lost.empty()) out += ";" + lost.substr(1);
  if (m.limited)
    out += "; stopped at " + clock_text(m.to) + ", the limit of " + std::to_string(kMaxRecorded) +
           " recorded notes and speaker changes (a loop that never waits)";
  return out;
}

Roll make_roll(const std::vector<std::uint8_t>& xmid, const RollRequest& r) { return make_roll(Song(xmid), r); }

Roll make_roll(const Song& song, const RollRequest& r) {
  const std::vector<std::uint8_t>& xmid = song.bytes();
  // As long as the sequence plays, or up to `to`.
  const Sequence seq = read_sequence(song, r.sequence);
  double until = r.to;
  if (until <= r.from) {
    const SequenceReport& s = seq.report;
    until = s.played_ticks ? static_cast<double>(*s.played_ticks) / kTicksPerSecond + 1 : r.from + kEndlessShown;
  }
  const auto calls = static_cast<std::uint64_t>(std::ceil(until * kServiceHz - 1e-9));
  const Playback playback = record_playback(seq, xmid, r.sequence, r.channel, calls);
  const double played = static_cast<double>(playback.calls) / kServiceHz;
  if (r.from >= played)
    throw SongError("--from " + clock_text(r.from) + ": the playback ends at " + clock_text(played),
                    SongError::Kind::kWindow);

  Roll roll;
  roll.model = build_roll(playback, r.from, playback.limited || (playback.ended && r.to <= r.from) ? 0 : until);
  if (r.arrangement != nullptr)
    add_arrangement(roll.model, record_playback(*r.arrangement, r.arrangement_sequence, kSpeakerChannel, calls));
  const RollModel& m = roll.model;
  RollStyle style;
  style.width = r.width;
  // A top line is sequence 0 of its own file; the title names the song's.
  const std::uint32_t shown = r.arrangement != nullptr ? r.arrangement_sequence : r.sequence;
  style.title = r.what + ", sequence " + std::to_string(shown) +
                (r.top_line ? ": the top line" : ": channel " + std::to_string(r.channel + 1)) + " on the speaker; " +
                roll_counts(m);
  roll.picture = lay_out(m, style);
  return roll;
}

}  // namespace spkdrv::song
