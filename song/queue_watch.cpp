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

}  // namespace

NotePlaces note_places(const Sequence& seq) {
  NotePlaces p;
  p.evnt_data = seq.evnt_data;
  p.notes.reserve(seq.notes.size());
  for (const Note& n : seq.notes) {
    const Event& e = seq.events[n.event];
    p.notes.push_back({e.offset, n.channel, n.key, e.ev.duration, e.tick});
  }
  // The bytes between events are interval bytes.
  std::uint32_t at = 0;
  std::uint64_t tick = 0;
  for (const Event& e : seq.events) {
    for (; at < e.offset; ++at) {
      const std::uint8_t wait = seq.data[at];
      tick += wait == 0 ? 1 : wait;
      p.waits.emplace_back(at + 1, tick);
    }
    at = e.offset + e.ev.length;
    if (e.ev.kind == EventKind::controller && e.ev.d1 == midi::kLoopEnd) p.loop_ends.push_back(e.offset);
  }
  return p;
}

std::uint64_t NotePlaces::tick_at(std::uint32_t at) const {
  const auto it = std::upper_bound(waits.begin(), waits.end(), at,
                                   [](std::uint32_t a, const std::pair<std::uint32_t, std::uint64_t>& w) { return a < w.first; });
  return it == waits.begin() ? 0 : std::prev(it)->second;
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
  messages_in_call_.reserve(kMessageRoom);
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
  messages_in_call_.clear();
  note_on_count_ = 0;
  overflow_ = false;
}

void QueueWatch::served(std::uint64_t call) {
  if (!in_call_) return;
  in_call_ = false;
  // A note is lost only to a full queue: with fewer entries in use before
  // the call than it has room for after its note-ons, none was.
  const std::uint16_t in_use = u16_at(before_.data(), rec::note_count);
  if (u16_at(before_.data(), rec::status) != rec::kPlaying || in_use + note_on_count_ < rec::kQueueEntries ||
      overflow_)
    return;
  read(after_);
  if (match_reads(call)) find_cuts(call);
}

bool QueueWatch::match_reads(std::uint64_t call) {
  const std::uint8_t* b = before_.data();
  const std::uint8_t* a = after_.data();
  const std::vector<NotePlaces::Note>& notes = places_->notes;
  const std::uint32_t from = u32_at(b, rec::event_pos) - data_;
  const PlacesRead read =
      places_read(from, u32_at(a, rec::event_pos) - data_, places_->loop_ends, loop_return(a, data_));
  // Reading goes on where it stood in the first tick whose wait has run
  // out, and the events' ticks follow from there; after a loop end, from
  // the loop end's tick.
  const std::int64_t wait = static_cast<std::int16_t>(u16_at(b, rec::interval_left));
  std::uint64_t base = static_cast<std::uint64_t>(std::max<std::int64_t>(1, wait));
  std::uint64_t origin = places_->tick_at(from);
  std::size_t next = 0;  // the next message to match
  const auto next_note_on = [&] {
    while (next < messages_in_call_.size() && messages_in_call_[next].kind != kOn) ++next;
  };
  for (std::size_t i = 0; i < read.count; ++i) {
    const auto [first, last] = read.parts[i];
    if (i == 1) {
      // The second stretch follows the loop end that sent reading back.
      base += places_->tick_at(read.parts[0].second) - origin;
      origin = places_->tick_at(first);
    }
    auto it = std::lower_bound(notes.begin(), notes.end(), first,
                               [](const NotePlaces::Note& n, std::uint32_t at) { return n.offset < at; });
    for (; it != notes.end() && it->offset < last; ++it) {
      const std::uint8_t o = static_cast<std::uint8_t>(a[rec::channel_map + (it->channel & midi::kChannelMask)] &
                                                       midi::kChannelMask);
      next_note_on();
      if (next < messages_in_call_.size() && messages_in_call_[next].channel == o &&
          messages_in_call_[next].key == it->key) {
        Message& m = messages_in_call_[next++];
        m.matched = true;
        m.tick = base + (it->tick - origin);
        m.ends = m.tick + formats::note_ticks(it->duration);
      } else {
        lose(QueueLoss::Kind::dropped, call, o, it->key, it->duration);
      }
    }
  }
  next_note_on();
  return next == messages_in_call_.size();
}

void QueueWatch::find_cuts(std::uint64_t call) {
  const std::uint8_t* b = before_.data();
  const std::uint8_t* a = after_.data();
  // The queued notes as the messages change them: each with the tick of
  // the call in which its count runs out (a note queued before the call
  // with a count of L ends in tick L + 1, and at once when L is below 0).
  struct Queued {
    std::uint8_t channel, key;
    std::uint64_t ends;
  };
  std::array<Queued, rec::kQueueEntries> queued{};
  std::size_t n = 0;
  for (std::uint32_t e = 0; e < rec::kQueueEntries; ++e) {
    const std::uint8_t c = b[rec::queue_channel + e];
    if (c == kNone) continue;
    const std::int64_t left = static_cast<std::int32_t>(u32_at(b, rec::queue_ticks + 4 * e));
    queued[n++] = {static_cast<std::uint8_t>(a[rec::channel_map + (c & midi::kChannelMask)] & midi::kChannelMask),
                   b[rec::queue_key + e], static_cast<std::uint64_t>(std::max<std::int64_t>(1, left + 1))};
  }
  std::size_t in_use = u16_at(b, rec::note_count);
  for (std::size_t i = 0; i < messages_in_call_.size(); ++i) {
    const Message& m = messages_in_call_[i];
    if (m.kind == kOn) {
      if (n < queued.size()) queued[n++] = {m.channel, m.key, m.ends};
      ++in_use;
      continue;
    }
    if (m.kind != kOff) continue;
    // The queued note it ends: of its channel and key, the one due first.
    std::size_t which = n;
    for (std::size_t q = 0; q < n; ++q)
      if (queued[q].channel == m.channel && queued[q].key == m.key && (which == n || queued[q].ends < queued[which].ends))
        which = q;
    const bool full = in_use >= rec::kQueueEntries;
    if (in_use > 0) --in_use;
    if (which == n) continue;
    const std::uint64_t ends = queued[which].ends;
    queued[which] = queued[--n];
    // Room made for the note-on that follows, in its tick, before the note's time.
    const bool room = full && i + 1 < messages_in_call_.size() && messages_in_call_[i + 1].kind == kOn &&
                      messages_in_call_[i + 1].matched;
    if (room && ends > messages_in_call_[i + 1].tick) lose(QueueLoss::Kind::cut, call, m.channel, m.key, 0);
  }
}

void QueueWatch::note_message(std::uint8_t kind, std::uint8_t status, std::uint8_t key) {
  if (!in_call_) return;
  if (messages_in_call_.size() < kMessageRoom) {
    messages_in_call_.push_back({static_cast<Kind>(kind), static_cast<std::uint8_t>(status & midi::kChannelMask),
                                 static_cast<std::uint8_t>(key & 0x7F), false, 0, 0});
  } else {
    overflow_ = true;
  }
  if (kind == kOn) ++note_on_count_;
}

void QueueWatch::Messages::message(std::uint8_t status, std::uint8_t d1, std::uint8_t d2) {
  const std::uint8_t cls = midi::status_class(status);
  watch->note_message(cls == midi::kNoteOn ? kOn : cls == midi::kNoteOff ? kOff : kOther, status, d1);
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
