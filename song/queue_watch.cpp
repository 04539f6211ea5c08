#include "song/queue_watch.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "formats/xmid_image.h"
#include "sequencer/sequencer.h"
#include "synth/midi.h"
#include "synth/synth_state.h"

namespace spkdrv::song {

namespace {

std::uint32_t u32_at(const std::uint8_t* r, std::uint32_t off) {
  return std::uint32_t{r[off]} | std::uint32_t{r[off + 1]} << 8 | std::uint32_t{r[off + 2]} << 16 |
         std::uint32_t{r[off + 3]} << 24;
}
std::uint16_t u16_at(const std::uint8_t* r, std::uint32_t off) {
  return static_cast<std::uint16_t>(r[off] | r[off + 1] << 8);
}
std::int32_t i32_at(const std::uint8_t* r, std::uint32_t off) { return static_cast<std::int32_t>(u32_at(r, off)); }

// Ticks a service call made for the sequence, from its tempo accumulator
// before and after: each tick takes 100 from it, the call first adds the
// relative tempo (saturating), and no call makes more than the cap.
std::uint32_t ticks_made(const std::uint8_t* before, const std::uint8_t* after) {
  const std::int64_t rel = i32_at(before, rec::rel_tempo);
  if (rel <= 0) return 0;
  const std::int64_t acc =
      std::min<std::int64_t>(i32_at(before, rec::tempo_acc) + rel, std::numeric_limits<std::int32_t>::max());
  const std::int64_t made = (acc - i32_at(after, rec::tempo_acc)) / 100;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(made, 0, kMaxTicksPerServe));
}

}  // namespace

NotePlaces note_places(const Sequence& seq) {
  NotePlaces p;
  p.evnt_data = seq.evnt_data;
  p.notes.reserve(seq.notes.size());
  for (const Note& n : seq.notes) {
    const Event& e = seq.events[n.event];
    p.notes.push_back({e.offset, n.channel, n.key, e.ev.duration});
  }
  for (const Event& e : seq.events)
    if (e.ev.kind == EventKind::controller && e.ev.d1 == midi::kLoopEnd) p.loop_ends.push_back(e.offset);
  return p;
}

PlacesRead places_read(std::uint32_t before, std::uint32_t after, const std::vector<std::uint32_t>& loop_ends,
                       std::optional<std::uint32_t> loop_return) {
  PlacesRead r;
  if (after >= before) {
    r.parts[r.count++] = {before, after};
    return r;
  }
  r.went_back = true;
  const auto end = std::lower_bound(loop_ends.begin(), loop_ends.end(), before);
  r.parts[r.count++] = {before, end == loop_ends.end() ? before : *end};
  if (loop_return && *loop_return <= after) r.parts[r.count++] = {*loop_return, after};
  return r;
}

std::uint32_t open_loops(const std::uint8_t* record) {
  std::uint32_t k = 0;
  while (k < rec::kLoopSlots && u16_at(record, rec::loop_count + 2 * k) != rec::kFreeLoop) ++k;
  return k;
}

std::optional<std::uint32_t> loop_return(const std::uint8_t* record, HostAddr data) {
  const std::uint32_t open = open_loops(record);
  if (open == 0) return std::nullopt;
  return u32_at(record, rec::loop_return + 4 * (open - 1)) - data;
}

std::string queue_losses_text(std::uint64_t cut, std::uint64_t dropped) {
  if (cut == 0 && dropped == 0) return {};
  std::string out;
  if (cut > 0) out += ", " + std::to_string(cut) + " cut short";
  if (dropped > 0) out += ", " + std::to_string(dropped) + " dropped";
  return out + " by a full note queue";
}

QueueWatch::QueueWatch(host::Session& session, std::shared_ptr<const NotePlaces> places)
    : session_(session), places_(std::move(places)) {
  state_ = session.started().state;
  data_ = session.started().file + places_->evnt_data;
  if (const auto at = session.env().memory.find(state_); at && at->offset + std::uint64_t{rec::size} <= at->block->size)
    record_ = at->block->data() + at->offset;
  note_ons_.reserve(kNoteOnRoom);
  messages_.watch = this;
  messages_.next = session.env().trace;
  session.env().trace = &messages_;
  session.add_listener(*this);
}

// Read in place: through the address space, the read would move its window
// of the last block reached off the block the driver works in.
void QueueWatch::read(Record& r) const {
  if (record_ != nullptr) {
    std::memcpy(r.data(), record_, rec::size);
  } else {
    session_.env().memory.read(state_, r.data(), rec::size);
  }
}

void QueueWatch::lose(QueueLoss::Kind kind, std::uint64_t call, std::uint8_t channel, std::uint8_t key,
                      std::uint32_t duration) {
  ++(kind == QueueLoss::Kind::cut ? cut_ : dropped_);
  if (tap_ != nullptr) tap_(user_, QueueLoss{kind, call, channel, key, duration});
}

void QueueWatch::serving(std::uint64_t) {
  // What the call is compared with: its reading place, state, queue count
  // and clock, and the queue.
  static_assert(rec::event_pos < rec::status && rec::status < rec::note_count && rec::note_count < rec::tempo_acc &&
                rec::tempo_acc < rec::rel_tempo && rec::queue_channel < rec::queue_ticks);
  if (record_ != nullptr) {
    std::memcpy(before_.data() + rec::event_pos, record_ + rec::event_pos, rec::rel_tempo + 4 - rec::event_pos);
    std::memcpy(before_.data() + rec::queue_channel, record_ + rec::queue_channel, rec::size - rec::queue_channel);
  } else {
    read(before_);
  }
  in_call_ = true;
  note_ons_.clear();
  note_on_count_ = 0;
}

void QueueWatch::served(std::uint64_t call) {
  if (!in_call_) return;
  in_call_ = false;
  // A note is lost only to a full queue: with fewer entries in use before
  // the call than it has room for after its note-ons, none was.
  const std::uint16_t in_use = u16_at(before_.data(), rec::note_count);
  if (u16_at(before_.data(), rec::status) != rec::kPlaying || in_use + note_on_count_ < rec::kQueueEntries ||
      note_on_count_ > note_ons_.size())
    return;
  read(after_);
  const std::uint8_t* b = before_.data();
  const std::uint8_t* a = after_.data();
  const auto out = [a](std::uint8_t c) {
    return static_cast<std::uint8_t>(a[rec::channel_map + (c & midi::kChannelMask)] & midi::kChannelMask);
  };

  // The notes the call read: each answered by a note-on of its channel and
  // key, or dropped.
  for (const NoteOn& n : note_ons_) ++unmatched_[n.channel][n.key];
  const std::vector<NotePlaces::Note>& notes = places_->notes;
  const PlacesRead read = places_read(u32_at(b, rec::event_pos) - data_, u32_at(a, rec::event_pos) - data_,
                                      places_->loop_ends, loop_return(a, data_));
  for (std::size_t i = 0; i < read.count; ++i) {
    const auto [from, to] = read.parts[i];
    auto it = std::lower_bound(notes.begin(), notes.end(), from,
                               [](const NotePlaces::Note& n, std::uint32_t at) { return n.offset < at; });
    for (; it != notes.end() && it->offset < to; ++it) {
      const std::uint8_t o = out(it->channel);
      length_[o][it->key] = it->duration;
      if (unmatched_[o][it->key] > 0) {
        --unmatched_[o][it->key];
      } else {
        lose(QueueLoss::Kind::dropped, call, o, it->key, it->duration);
      }
    }
  }
  for (const NoteOn& n : note_ons_) unmatched_[n.channel][n.key] = 0;

  // Queued notes that left before their time, while the sequence plays on.
  if (u16_at(a, rec::status) == rec::kPlaying) {
    const std::uint32_t ticks = ticks_made(b, a);
    std::array<bool, rec::kQueueEntries> kept{};
    std::uint64_t cut = 0;
    for (std::uint32_t e = 0; e < rec::kQueueEntries; ++e) {
      const std::uint8_t c = b[rec::queue_channel + e];
      if (c == kNone) continue;
      const std::uint8_t key = b[rec::queue_key + e];
      const std::uint32_t left = u32_at(b, rec::queue_ticks + 4 * e);
      if (a[rec::queue_channel + e] == c && a[rec::queue_key + e] == key &&
          u32_at(a, rec::queue_ticks + 4 * e) == left - ticks) {
        kept[e] = true;
        continue;
      }
      // It ends by itself in the tick its count falls below 0.
      if (static_cast<std::int32_t>(left) < static_cast<std::int64_t>(ticks)) continue;
      // Each note that makes room sends the note-on of the one that takes it.
      if (cut++ < note_on_count_) lose(QueueLoss::Kind::cut, call, out(c), key, 0);
    }
    // Notes queued in the call and gone by its end: cut short unless they
    // could have run out within it (a note queued in tick 1 of the call
    // and shorter than the ticks after it).
    for (std::uint32_t e = 0; e < rec::kQueueEntries; ++e)
      if (!kept[e] && a[rec::queue_channel + e] != kNone) ++queued_[out(a[rec::queue_channel + e])][a[rec::queue_key + e]];
    for (const NoteOn& n : note_ons_) {
      if (queued_[n.channel][n.key] > 0) {
        --queued_[n.channel][n.key];
      } else if (ticks <= 1 || formats::note_ticks(length_[n.channel][n.key]) >= ticks) {
        lose(QueueLoss::Kind::cut, call, n.channel, n.key, 0);
      }
    }
    for (std::uint32_t e = 0; e < rec::kQueueEntries; ++e)
      if (a[rec::queue_channel + e] != kNone) queued_[out(a[rec::queue_channel + e])][a[rec::queue_key + e]] = 0;
  }
}

void QueueWatch::note_on(std::uint8_t status, std::uint8_t key) {
  if (!in_call_) return;
  if (note_ons_.size() < kNoteOnRoom)
    note_ons_.push_back({static_cast<std::uint8_t>(status & midi::kChannelMask), static_cast<std::uint8_t>(key & 0x7F)});
  ++note_on_count_;
}

void QueueWatch::Messages::message(std::uint8_t status, std::uint8_t d1, std::uint8_t d2) {
  if (midi::status_class(status) == midi::kNoteOn) watch->note_on(status, d1);
  if (next != nullptr) next->message(status, d1, d2);
}

void QueueWatch::Messages::port_write(std::uint16_t port, std::uint8_t value) {
  if (next != nullptr) next->port_write(port, value);
}

void QueueWatch::Messages::callback(std::uint32_t handle, std::uint32_t value) {
  if (next != nullptr) next->callback(handle, value);
}

void QueueWatch::Messages::callback_too_deep(const std::string& name) {
  if (next != nullptr) next->callback_too_deep(name);
}

}  // namespace spkdrv::song
