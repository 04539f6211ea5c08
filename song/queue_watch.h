// Notes the driver's note queue cut short or dropped, seen from the host.
// The queue (32 entries) lives in the sequence's state record, which the
// host lends: when a note finds every entry in use, the driver ends a queued
// note early to make room for it, or drops the new note (sequencer.h says
// which). A watch reads the record before and after each service call, and
// lays the notes the call read (their places and ticks in the event data,
// from the song model) beside the note messages it sent, so that every
// player of a session (render, play, the roll, the library) counts alike.
//
// A note the call read that sent no note-on was dropped. A note-off that
// comes with the queue full and right before a note-on, for a queued note
// whose ticks would run out only after that note-on's tick, ended it early
// to make room: cut short (the end of track and a jump end notes with no
// note-on after them, and are not counted). Exact while a service call goes
// round a loop at most once (every song that waits in its loops) and reads
// each tick's events in that tick.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/session.h"
#include "sequencer/sequence_state.h"
#include "song/sequence_events.h"

namespace spkdrv::song {

// The notes of a sequence by their place, and its loop ends: what a watch
// needs of the song, made once when the song is loaded.
struct NotePlaces {
  struct Note {
    std::uint32_t offset = 0;  // from the first EVNT data byte
    std::uint8_t channel = 0;  // channel index as the sequence has it
    std::uint8_t key = 0;
    std::uint32_t duration = 0;  // as written (formats::note_ticks gives its ticks)
    std::uint64_t tick = 0;      // in one pass of the stream
  };
  std::vector<Note> notes;               // by offset
  std::vector<std::uint32_t> loop_ends;  // offsets of the loop-end controllers, ascending
  // The place after each interval byte and the tick reading stands at
  // there (in one pass), ascending.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> waits;
  std::uint32_t evnt_data = 0;  // file offset of the first EVNT data byte
  // The tick of one pass at which reading stands at place `at`.
  std::uint64_t tick_at(std::uint32_t at) const;
};
NotePlaces note_places(const Sequence& seq);

// The stretches [first, second) of event data one service call read, from
// the place where reading stood before it to the place after (offsets from
// the first EVNT data byte): one when reading went forward; else up to the
// loop end it passed, and, when a loop is still open after the call, from
// the place that loop's end went back to (`loop_return`).
struct PlacesRead {
  std::array<std::pair<std::uint32_t, std::uint32_t>, 2> parts{};
  std::size_t count = 0;
  bool went_back = false;  // a loop end sent reading back
};
PlacesRead places_read(std::uint32_t before, std::uint32_t after, const std::vector<std::uint32_t>& loop_ends,
                       std::optional<std::uint32_t> loop_return);
// Where the innermost loop open in a state record goes back to (an
// offset from `data`, the first EVNT data byte's address), if one is open;
// and how many are open.
std::uint32_t open_loops(const std::uint8_t* record);
std::optional<std::uint32_t> loop_return(const std::uint8_t* record, HostAddr data);

struct QueueLoss {
  enum class Kind : std::uint8_t { cut, dropped };
  Kind kind = Kind::cut;
  std::uint64_t call = 0;    // the service call, from 0
  std::uint8_t channel = 0;  // the channel index of its messages (after the channel map)
  std::uint8_t key = 0;
  std::uint32_t duration = 0;  // dropped: as written
};

// ", 3 cut short, 1 dropped by a full note queue" (either part alone when
// the other is 0); "" when both are 0.
std::string queue_losses_text(std::uint64_t cut, std::uint64_t dropped);

class QueueWatch final : public host::SessionListener {
 public:
  using Tap = void (*)(void* user, const QueueLoss& loss);

  // Watches the sequence that `session` has started, whose notes `places`
  // lists. The trace sink in place keeps getting every message. Everything
  // it needs is made here: watching allocates nothing.
  QueueWatch(host::Session& session, std::shared_ptr<const NotePlaces> places);
  QueueWatch(const QueueWatch&) = delete;
  QueueWatch& operator=(const QueueWatch&) = delete;

  // Called with each loss as the service call it happened in ends.
  void set_tap(Tap tap, void* user) {
    tap_ = tap;
    user_ = user;
  }
  std::uint64_t cut() const { return cut_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  using Record = std::array<std::uint8_t, rec::size>;
  void serving(std::uint64_t call) override;
  void served(std::uint64_t call) override;
  // The session's trace sink: the note-ons of each call to the watch,
  // everything to the sink that was in place.
  struct Messages final : host::TraceSink {
    QueueWatch* watch = nullptr;
    host::TraceSink* next = nullptr;
    void message(std::uint8_t status, std::uint8_t d1, std::uint8_t d2) override;
    void port_write(std::uint16_t port, std::uint8_t value) override;
    void callback(std::uint32_t handle, std::uint32_t value) override;
    void callback_too_deep(const std::string& name) override;
  };
  void note_message(std::uint8_t kind, std::uint8_t status, std::uint8_t key);
  void read(Record& r) const;
  void lose(QueueLoss::Kind kind, std::uint64_t call, std::uint8_t channel, std::uint8_t key, std::uint32_t duration);
  // Matches the notes the call read with its note-ons (dropped: none came);
  // false when the note-ons are not those of the notes read.
  bool match_reads(std::uint64_t call);
  void find_cuts(std::uint64_t call);

  host::Session& session_;
  Messages messages_;
  std::shared_ptr<const NotePlaces> places_;
  HostAddr state_ = 0, data_ = 0;
  // The record in the host's memory, read in place (its block stays while
  // the session lives); null when it is not one lent block.
  const std::uint8_t* record_ = nullptr;
  Record before_{}, after_{};
  bool in_call_ = false;
  // The messages of the call in order (as far as room goes): note-ons with
  // the tick of the call and the ticks of the note they came from, once
  // matched, note-offs, and other messages.
  enum Kind : std::uint8_t { kOn, kOff, kOther };
  struct Message {
    Kind kind;
    std::uint8_t channel, key;
    bool matched;
    std::uint64_t tick, ends;  // kOn: the tick of the call it came in (from 1), and the tick its note ends by itself
  };
  static constexpr std::size_t kMessageRoom = 8192;
  std::vector<Message> messages_in_call_;
  std::uint64_t note_on_count_ = 0;
  bool overflow_ = false;
  std::uint64_t cut_ = 0, dropped_ = 0;
  Tap tap_ = nullptr;
  void* user_ = nullptr;
};

}  // namespace spkdrv::song
