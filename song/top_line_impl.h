// The sweep behind top_line(): included by top_line.h.
#pragma once

#include <algorithm>
#include <set>
#include <tuple>

namespace spkdrv::song {

// Sweeps the edges in time order, keeping the sounding notes in a set, and opens or closes a
// segment when the top note changes. Every note must end after it starts, as note_ticks ensures:
// with equal ticks the erase would come first and the note would never leave the set.
template <class Take>
std::vector<TopSegment> top_line(const std::vector<Note>& notes, Take take) {
  // Note boundaries in time; at one tick the ends come before the starts.
  struct Edge {
    std::uint64_t tick;
    bool start;
    std::size_t note;
  };
  std::vector<Edge> edges;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (notes[i].velocity == 0 || !take(notes[i])) continue;
    edges.push_back({notes[i].start, true, i});
    edges.push_back({notes[i].end, false, i});
  }
  std::stable_sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
    return std::tie(a.tick, a.start) < std::tie(b.tick, b.start);
  });
  // Sounding notes, highest key last; on equal keys the later note last.
  const auto order = [&notes](std::size_t a, std::size_t b) {
    // The index makes each entry distinct, so the set keeps two notes of equal key and start.
    return std::make_tuple(notes[a].key, notes[a].start, a) < std::make_tuple(notes[b].key, notes[b].start, b);
  };
  std::set<std::size_t, decltype(order)> sounding(order);
  std::vector<TopSegment> out;
  bool open = false;
  for (std::size_t i = 0; i < edges.size();) {
    const std::uint64_t t = edges[i].tick;
    // The whole tick is applied before the top is looked at, so no segment has zero length.
    for (; i < edges.size() && edges[i].tick == t; ++i) {
      if (edges[i].start)
        sounding.insert(edges[i].note);
      else
        sounding.erase(edges[i].note);
    }
    const bool any = !sounding.empty();
    const std::size_t top = any ? *sounding.rbegin() : 0;
    if (open && (!any || out.back().note != top)) {
      out.back().end = t;
      open = false;
    }
    if (any && !open) {
      out.push_back({t, t, top, notes[top].start == t});
      open = true;
    }
  }
  // Key 60 over 0 to 100 under key 72 over 20 to 90 would resume for 10 ticks and is dropped,
  // leaving a rest.
  out.erase(std::remove_if(out.begin(), out.end(),
                           [](const TopSegment& s) { return !s.onset && s.end - s.start < kShortestResume; }),
            out.end());
  return out;
}

}  // namespace spkdrv::song
