// The song model: an XMID file as the driver reads it, indexed once (the
// sequences the driver finds, by the driver's own walk), and for each
// sequence its chunks, marker table and event stream. Everything is read
// through formats::XmidImage, the one reader of XMID files outside the
// driver, which lends the file to the driver's reader and refuses every
// access outside it. `spkdrv info`, the player, the channel choice, the top
// line and the roll all take their facts from here.
//
// Channels are kept as channel indexes 0-15 (the low four bits of a status
// byte); the formatting shows them with the host's 1-based numbers.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "formats/midi_to_xmid.h"
#include "formats/xmid_image.h"

namespace spkdrv::song {

// The one error of the song model: a file or sequence that cannot be used,
// or (kWindow) a time window of a playback that the playback never reaches;
// the message names the fault (the caller adds the file's name).
struct SongError : std::runtime_error {
  enum class Kind : uint8_t { kMalformed, kNoSequence, kWindow };
  explicit SongError(const std::string& message, Kind k = Kind::kMalformed) : std::runtime_error(message), kind(k) {}
  Kind kind;
};

constexpr std::uint8_t kSpeakerChannel = 1;     // the channel index the driver sounds (channel 2)
constexpr std::uint8_t kPercussionChannel = 9;  // channel 10

using formats::note_ticks;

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
  // The driver's units of work in the busiest tick of the stream as played
  // (loops followed, each note counted as one that evicts another): a
  // service call takes at most kMaxEventsPerServe of them for a sequence and
  // reads the rest in the next, which makes the song longer than its ticks.
  uint64_t busiest_tick_work = 0;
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

// Sequences reported in full at the most; the count says how many there are.
constexpr uint32_t kMaxSequences = 1024;
// Sequences indexed in a file at the most (sequence numbers are 16-bit).
constexpr uint32_t kMaxSequenceCount = 65'536;

// Events followed for one sequence when loops are unrolled, and for all the
// sequences of a file together, before giving up.
constexpr uint64_t kMaxPlayedEvents = 1'000'000;
constexpr uint64_t kMaxPlayedEventsPerFile = 16'000'000;

struct AnalysisLimits {
  uint64_t played_events = kMaxPlayedEvents;
  uint64_t played_events_per_file = kMaxPlayedEventsPerFile;

  bool operator==(const AnalysisLimits&) const = default;
};

struct FileReport {
  uint32_t size = 0;
  std::string container;  // "FORM" or "CAT "
  std::vector<ChunkEntry> skipped;  // leading containers of other types
  std::vector<SequenceReport> sequences;  // the first kMaxSequences
  uint32_t sequence_count = 0;  // sequences found, up to kMaxSequenceCount
  bool more_sequences = false;  // the file holds more than kMaxSequenceCount
};

// Ticks per second at a relative tempo of 100.
constexpr double kTicksPerSecond = formats::kTicksPerSecond;

// File offsets of the sequences that the driver's reader finds as numbers
// 0, 1, 2, ..., found in one walk of the file: at most `limit` of them, with
// `more` set when the file holds further ones.
using SequenceIndex = formats::XmidImage::SequenceIndex;

// One XMID file image, indexed once: its containers checked and its
// sequences located; each sequence is analysed when asked for.
class Song {
 public:
  // Takes the file image. SongError when no sequence can be found in it,
  // with what is wrong with the file.
  explicit Song(std::vector<uint8_t> xmid, std::vector<std::string> read_warnings = {});

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  const std::string& container() const { return container_; }
  const std::vector<ChunkEntry>& skipped() const { return skipped_; }
  // The rules the file the image was converted from bent as it was read
  // (a Standard MIDI file's leniencies), one line each.
  const std::vector<std::string>& read_warnings() const { return read_warnings_; }
  // Sequences found (up to kMaxSequenceCount), and whether there are more.
  uint32_t sequence_count() const { return static_cast<uint32_t>(index_.offsets.size()); }
  // The FORM XMID of each sequence found, by number.
  const std::vector<uint32_t>& forms() const { return index_.offsets; }
  bool more_sequences() const { return index_.more; }
  // File offset of sequence n's FORM; SongError, naming the sequences there
  // are, when the file has no sequence n.
  uint32_t form(uint32_t n) const;
  // Sequence n analysed; SongError when it is unusable. `file_budget`, when
  // given, is the played-event budget shared by the file's sequences.
  // The report of the last sequence analysed with the default limits (and
  // no file budget, or one that holds a sequence's whole budget) is kept,
  // and a later call for that sequence without a file budget returns it: so
  // the steps of one command that each ask for the same sequence (a count
  // that checks it, then its player) analyse it once. Safe to call from
  // several threads.
  SequenceReport report(uint32_t n, const AnalysisLimits& limits = {}, uint64_t* file_budget = nullptr) const;

 private:
  std::vector<uint8_t> bytes_;
  std::string container_;
  std::vector<ChunkEntry> skipped_;
  SequenceIndex index_;
  std::vector<std::string> read_warnings_;
  mutable std::mutex last_m_;
  mutable std::optional<SequenceReport> last_;  // the report kept, its `index` the sequence
};

// Analyses a whole file image: the count of its sequences, and every
// sequence up to kMaxSequences. Throws SongError.
FileReport analyse(const Song& song, const AnalysisLimits& limits = {});
FileReport analyse(const std::vector<uint8_t>& file, const AnalysisLimits& limits = {});

// Analyses the file's containers and sequence n alone: `sequences` holds
// that sequence, or is empty when the file has fewer (`sequence_count` then
// says how many). Faults of other sequences are not looked for. Throws
// SongError.
FileReport analyse_sequence(const std::vector<uint8_t>& file, uint32_t n);

// The sequence index of a file image (the driver's walk, done once).
SequenceIndex index_sequences(const std::vector<uint8_t>& file, uint32_t limit);

// "channel 2 (index 1)"
std::string channel_name(uint8_t index);

// The value of the `--channel` option that the report suggests for a channel
// index: the host's 1-based channel number.
constexpr uint32_t channel_option_value(uint8_t index) { return index + 1u; }

}  // namespace spkdrv::song
