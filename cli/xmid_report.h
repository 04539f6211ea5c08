// What `spkdrv info` reports about an XMID file: the sequences the driver
// finds in it and, for each, its chunks, marker table and event stream. The
// file is read through the driver's own XMID reader, over a Machine that
// serves one in-memory copy of the file and refuses every access outside it.
//
// Channels are kept as channel indexes 0-15 (the low four bits of a status
// byte); the formatting shows them with the host's 1-based numbers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace spkdrv::info {

// A fault that makes the file unusable; the message names the fault (the
// caller adds the file name).
class FileFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ChunkEntry {
  std::string id;
  uint32_t offset = 0;  // from the start of the file
  uint32_t length = 0;
  bool used = false;    // recorded by the driver's chunk scan
  bool after_evnt = false;
};

struct Marker {
  uint16_t id = 0;
  uint32_t offset = 0;  // from the first EVNT data byte
  bool at_event = false;
};

// A controller event of interest, placed in the stream and in time.
struct ControlEvent {
  uint32_t offset = 0;  // from the first EVNT data byte
  uint32_t tick = 0;    // in one pass of the stream
  uint8_t channel = 0;  // index 0-15
  uint8_t value = 0;
  bool indirect = false;  // value comes from the host's indirect-value array
};

struct TempoEvent {
  uint32_t offset = 0;
  uint32_t tick = 0;
  uint32_t usec_per_quarter = 0;
};

struct TimeSignature {
  uint32_t offset = 0;
  uint32_t tick = 0;
  uint8_t beats = 0;
  uint8_t beat_power = 0;  // note value as a power of two (2 = quarter)
};

// Entries of one kind kept for a sequence (chunks, controllers of interest,
// tempos, time signatures, warnings); the rest are only counted, so that the
// report's size is bounded whatever the file holds.
constexpr uint32_t kMaxListed = 1000;

template <typename T>
class Listing {
 public:
  void push_back(T v) {
    ++total_;
    if (items_.size() < kMaxListed) items_.push_back(std::move(v));
  }
  // Entries seen, listed or not.
  uint64_t total() const { return total_; }
  uint64_t omitted() const { return total_ - items_.size(); }
  const std::vector<T>& listed() const { return items_; }
  size_t size() const { return items_.size(); }
  bool empty() const { return total_ == 0; }
  const T& operator[](size_t i) const { return items_[i]; }
  T& operator[](size_t i) { return items_[i]; }
  const T& back() const { return items_.back(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  bool operator==(const std::vector<T>& v) const { return omitted() == 0 && items_ == v; }

 private:
  std::vector<T> items_;
  uint64_t total_ = 0;
};

// Event kinds in the order of the driver's EventKind.
constexpr std::array<const char*, 9> kEventKindNames = {
    "interval", "note", "key_pressure", "controller", "program", "channel_pressure", "pitch_bend", "sysex", "meta"};

struct SequenceReport {
  uint32_t index = 0;
  std::string id;  // "FORM"; the driver counts any chunk of type XMID
  uint32_t offset = 0;
  uint32_t length = 0;
  Listing<ChunkEntry> chunks;
  // File offsets of the chunks the driver's scan takes, however many chunks
  // the listing keeps.
  std::optional<uint32_t> timb_offset, rbrn_offset;
  uint32_t evnt_offset = 0;
  std::optional<uint32_t> timb_entries;  // present when the driver saw a TIMB
  bool has_rbrn = false;
  std::vector<Marker> markers;
  std::array<uint32_t, kEventKindNames.size()> event_counts{};
  uint32_t events = 0;
  std::array<uint32_t, 16> notes{};  // by channel index
  uint32_t ticks = 0;                // one pass of the stream, up to end of track
  uint64_t notes_end = 0;            // tick at which the last note of that pass ends
  std::optional<uint64_t> played_ticks;  // with loops followed
  std::string played_note;               // why played_ticks is absent
  // A loop without end, as the sequencer plays it: the tick of its start
  // and the ticks of one pass.
  struct EndlessLoop {
    uint64_t start_tick = 0;
    uint64_t pass_ticks = 0;
  };
  std::optional<EndlessLoop> endless_loop;
  Listing<ControlEvent> loop_starts, loop_ends, triggers, indirect_prefixes;
  Listing<TempoEvent> tempos;
  Listing<TimeSignature> time_signatures;
  Listing<std::string> warnings;
};

// Sequences listed at the most.
constexpr uint32_t kMaxSequences = 1024;

// Events followed for one sequence when loops are unrolled, and for all the
// sequences of a file together, before giving up.
constexpr uint64_t kMaxPlayedEvents = 1'000'000;
constexpr uint64_t kMaxPlayedEventsPerFile = 16'000'000;

struct AnalysisLimits {
  uint64_t played_events = kMaxPlayedEvents;
  uint64_t played_events_per_file = kMaxPlayedEventsPerFile;
};

struct FileReport {
  uint32_t size = 0;
  std::string container;  // "FORM" or "CAT "
  std::vector<ChunkEntry> skipped;  // leading containers of other types
  std::vector<SequenceReport> sequences;
  uint32_t sequence_count = 0;  // sequences found, up to the walk's limit
  bool more_sequences = false;  // the file holds more than kMaxSequences
};

// Ticks per second at a relative tempo of 100.
constexpr double kTicksPerSecond = 120.0;

// Analyses a whole file image: every sequence, up to kMaxSequences. Throws
// FileFault.
FileReport analyse(const std::vector<uint8_t>& file, const AnalysisLimits& limits = {});

// Analyses the file's containers and sequence n alone, for a program that
// plays it: `sequences` holds that sequence, or is empty when the file has
// fewer (`sequence_count` then says how many). Faults of other sequences
// are not looked for. Throws FileFault.
FileReport analyse_sequence(const std::vector<uint8_t>& file, uint32_t n);

// File offsets of the sequences that the driver's reader finds as numbers
// 0, 1, 2, ... (xmid_find_sequence), found in one walk of the file: at most
// `limit` of them, with `more` set when the file holds further ones.
struct SequenceIndex {
  std::vector<uint32_t> offsets;
  bool more = false;
};
SequenceIndex index_sequences(const std::vector<uint8_t>& file, uint32_t limit);

// "channel 2 (index 1)"
std::string channel_name(uint8_t index);

// The value of the `--channel` option that the report suggests for a channel
// index: the host's 1-based channel number.
constexpr uint32_t channel_option_value(uint8_t index) { return index + 1u; }

}  // namespace spkdrv::info
