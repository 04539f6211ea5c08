// Small XMID songs made in the tests: events placed at ticks, written as one
// FORM XMID with interval bytes between the ticks and an end of track.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace spkdrv::song::test {

// Collects channel and meta events with their ticks, in whatever order a test adds them, and turns
// them into the bytes of a FORM XMID. The event methods encode their bytes and hand them to add(),
// returning the builder so that calls chain. Nothing is ordered or timed until build(), which
// sorts by tick, writes the EVNT stream and then wraps it in chunks. It leaves the builder
// unchanged, so a test may add more and build again.
class SongBuilder {
 public:
  SongBuilder& note(std::uint64_t tick, int channel, int key, int duration, int velocity = 100) {
    std::vector<std::uint8_t> b{static_cast<std::uint8_t>(0x90 | channel), static_cast<std::uint8_t>(key),
                                static_cast<std::uint8_t>(velocity)};
    // The length follows the velocity within the note event itself, so no separate note-off is
    // placed.
    vlq(b, static_cast<std::uint32_t>(duration));
    return add(tick, b);
  }
  SongBuilder& controller(std::uint64_t tick, int channel, int number, int value) {
    return add(tick, {static_cast<std::uint8_t>(0xB0 | channel), static_cast<std::uint8_t>(number),
                      static_cast<std::uint8_t>(value)});
  }
  SongBuilder& program(std::uint64_t tick, int channel, int number) {
    return add(tick, {static_cast<std::uint8_t>(0xC0 | channel), static_cast<std::uint8_t>(number)});
  }
  SongBuilder& bend(std::uint64_t tick, int channel, int lsb, int msb) {
    return add(tick, {static_cast<std::uint8_t>(0xE0 | channel), static_cast<std::uint8_t>(lsb),
                      static_cast<std::uint8_t>(msb)});
  }
  SongBuilder& meta(std::uint64_t tick, int type, const std::string& data) {
    std::vector<std::uint8_t> b{0xFF, static_cast<std::uint8_t>(type)};
    vlq(b, static_cast<std::uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return add(tick, b);
  }
  SongBuilder& time_signature(std::uint64_t tick, int beats, int power) {
    // The denominator is given as a power of two: 6/8 is beats 6, power 3.
    return meta(tick, 0x58, std::string{static_cast<char>(beats), static_cast<char>(power), 24, 8});
  }
  // A marker at the first event placed from now on.
  SongBuilder& marker(int id) {
    // Keeps the index the next event will get; its byte offset is known only once build() has laid
    // out the stream.
    markers_.push_back({id, events_.size()});
    return *this;
  }
  SongBuilder& end(std::uint64_t tick) {
    end_ = tick;
    return *this;
  }

  std::vector<std::uint8_t> build() const {
    std::vector<std::size_t> order(events_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts indices, not events, because markers refer to events by placement order. Stability
    // keeps events of one tick in the order they were added.
    std::stable_sort(order.begin(), order.end(),
                     [this](std::size_t a, std::size_t b) { return events_[a].tick < events_[b].tick; });
    std::vector<std::uint8_t> evnt;
    std::vector<std::uint32_t> offsets(events_.size());
    std::uint64_t now = 0;
    const auto wait_until = [&](std::uint64_t t) {
      // An interval byte has its top bit clear, so it holds at most 127 and longer gaps take
      // several that add up: 300 ticks become 127, 127, 46. A gap of 0 writes nothing.
      for (std::uint64_t gap = t - now; gap > 0;) {
        const auto step = std::min<std::uint64_t>(gap, 127);
        evnt.push_back(static_cast<std::uint8_t>(step));
        gap -= step;
      }
      now = t;
    };
    for (std::size_t i : order) {
      wait_until(events_[i].tick);
      // Taken after the interval bytes, so a marker points at the event's status byte and not at
      // the wait before it.
      offsets[i] = static_cast<std::uint32_t>(evnt.size());
      evnt.insert(evnt.end(), events_[i].bytes.begin(), events_[i].bytes.end());
    }
    // An end before the last event, or none set, falls back to the last event's tick; otherwise
    // the unsigned gap would wrap.
    wait_until(std::max(end_, now));
    evnt.insert(evnt.end(), {0xFF, 0x2F, 0x00});

    std::vector<std::uint8_t> form{'X', 'M', 'I', 'D'};
    if (!markers_.empty()) {
      std::vector<std::uint8_t> rbrn{static_cast<std::uint8_t>(markers_.size()), 0};
      for (const auto& m : markers_) {
        // A marker with no event placed after it gets offset 0.
        const std::uint32_t off = m.event < offsets.size() ? offsets[m.event] : 0;
        rbrn.insert(rbrn.end(), {static_cast<std::uint8_t>(m.id), 0, static_cast<std::uint8_t>(off),
                                 static_cast<std::uint8_t>(off >> 8), static_cast<std::uint8_t>(off >> 16),
                                 static_cast<std::uint8_t>(off >> 24)});
      }
      // Goes before EVNT, since the driver does not see an RBRN that follows it.
      chunk(form, "RBRN", rbrn);
    }
    chunk(form, "EVNT", evnt);
    std::vector<std::uint8_t> file;
    chunk(file, "FORM", form);
    return file;
  }

 private:
  struct Placed {
    std::uint64_t tick;
    std::vector<std::uint8_t> bytes;
  };
  struct MarkerAt {
    int id;
    std::size_t event;
  };

  SongBuilder& add(std::uint64_t tick, std::vector<std::uint8_t> bytes) {
    events_.push_back({tick, std::move(bytes)});
    return *this;
  }
  static void vlq(std::vector<std::uint8_t>& out, std::uint32_t v) {
    std::vector<std::uint8_t> groups;
    // Runs at least once, so 0 still yields one byte. Groups come out lowest first and are written
    // in reverse, all but the last with the top bit set: 300 gives 82 2C.
    do {
      groups.push_back(static_cast<std::uint8_t>(v & 0x7F));
      v >>= 7;
    } while (v != 0);
    for (std::size_t i = groups.size(); i-- > 1;) out.push_back(static_cast<std::uint8_t>(groups[i] | 0x80));
    out.push_back(groups[0]);
  }
  static void chunk(std::vector<std::uint8_t>& out, const char* id, const std::vector<std::uint8_t>& data) {
    out.insert(out.end(), id, id + 4);
    const auto n = static_cast<std::uint32_t>(data.size());
    // Chunk lengths are big-endian, unlike the little-endian fields inside RBRN.
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), data.begin(), data.end());
  }

  std::vector<Placed> events_;
  std::vector<MarkerAt> markers_;
  std::uint64_t end_ = 0;
};

}  // namespace spkdrv::song::test
