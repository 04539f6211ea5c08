/*
 * Plays a sequence on a host session, one service call at a time, and gathers the result in one
 * Playback. Note messages and speaker changes arrive through Recorder, and lost notes through the
 * tap of QueueWatch. The loop in record_playback works out beats, markers and loops itself, by
 * comparing the sequencer's state in the session's memory before and after a call. The entries
 * share one count of calls, so the lists can be laid over each other in time.
 */
#include "song/playback.h"

#include <algorithm>

#include "host/session.h"
#include "sequencer/sequence_state.h"
#include "song/queue_watch.h"
#include "song/sequence_events.h"
#include "synth/midi.h"

namespace spkdrv::song {

namespace {

// Messages and the speaker's timeline, in order, at the session's time.
struct Recorder final : host::TraceSink, host::SessionListener {
  host::Session* session = nullptr;
  Playback* out = nullptr;
  // The state last recorded. It starts silent, so a first change that leaves the speaker silent
  // adds no entry.
  bool sounding = false;
  std::uint16_t divisor = 0;

  void message(std::uint8_t status, std::uint8_t d1, std::uint8_t d2) override {
    // The mask lets through 0x80 to 0x9F, note-off and note-on on any channel: 0x93 gives 0x80,
    // while 0xB0 gives 0xA0 and is dropped.
    if ((status & 0xE0) != 0x80) return;  // the roll draws notes; the rest it does not keep
    PlaybackEntry e;
    e.call = session->calls();
    e.status = status;
    e.data1 = d1;
    e.data2 = d2;
    out->entries.push_back(e);
  }
  void port_write(std::uint16_t, std::uint8_t) override {}  // the trace's; the session's stays as it is
  using host::SessionListener::port_write;
  void callback(std::uint32_t, std::uint32_t) override {}
  void speaker_changed(const host::SpeakerChange& change) override {
    const bool now = change.sounding();
    const auto d = static_cast<std::uint16_t>(change.divisor);  // 65,536 is written 0
    // A new divisor counts only while the speaker sounds. One set in silence is not lost: the
    // entry that starts the sound carries the divisor then in force.
    if (now == sounding && (!now || d == divisor)) return;
    sounding = now;
    divisor = d;
    PlaybackEntry e;
    e.call = change.call;
    e.kind = PlaybackEntry::Kind::speaker;
    e.sounding = now;
    e.divisor = d;
    out->entries.push_back(e);
  }
};

}  // namespace

Playback record_playback(const std::vector<std::uint8_t>& file, std::uint32_t n, std::uint8_t channel,
                         std::uint64_t max_calls) {
  return record_playback(read_sequence(file, n), file, n, channel, max_calls);
}

Playback record_playback(const Sequence& seq, const std::vector<std::uint8_t>& file, std::uint32_t n,
                         std::uint8_t channel, std::uint64_t max_calls) {
  const auto places = std::make_shared<const NotePlaces>(note_places(seq));

  Playback out;
  out.channel = channel;
  host::Session session;
  host::HostEnvironment& env = session.env();
  Recorder recorder;
  recorder.session = &session;
  recorder.out = &out;
  // Must come before the QueueWatch is made: the watch takes over env.trace and passes messages on
  // to the sink it found there.
  env.trace = &recorder;
  session.add_listener(recorder);
  const host::StartedSequence started = session.start(file, n, channel, 0, seq.report.offset);
  if (!started.attached()) throw SongError("sequence " + std::to_string(n) + " was refused by the driver");
  const HostAddr image = started.file;
  const HostAddr state = started.state;
  QueueWatch watch(session, places);
  watch.set_tap([](void* user, const QueueLoss& loss) { static_cast<Playback*>(user)->losses.push_back(loss); }, &out);

  const auto u16_at = [&](std::uint32_t off) {
    std::uint8_t b[2] = {};
    env.memory.read(state + off, b, 2);
    return static_cast<std::uint16_t>(b[0] | b[1] << 8);
  };
  const auto u32_at = [&](std::uint32_t off) {
    std::uint8_t b[4] = {};
    env.memory.read(state + off, b, 4);
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
  };
  const HostAddr data = image + seq.evnt_data;
  std::array<std::uint8_t, rec::size> record{};
  // Markers passed while reading [from, to) of the event data.
  const auto pass = [&](std::uint64_t at, std::uint32_t from, std::uint32_t to) {
    // The range is half open, so a marker at the place where one call stops reading is counted in
    // the next call, not in both.
    for (const MarkerEntry& m : seq.markers)
      if (m.offset >= from && m.offset < to) out.marks.push_back({at, PositionMark::Kind::marker, m.id});
  };

  std::uint16_t beat = u16_at(rec::beat), bar = u16_at(rec::bar);
  env.memory.read(state, record.data(), rec::size);
  std::uint32_t loops = open_loops(record.data());
  while (out.calls < max_calls) {
    const std::uint64_t now = out.calls;
    const std::uint32_t before = u32_at(rec::event_pos) - data;
    session.serve();
    ++out.calls;
    env.memory.read(state, record.data(), rec::size);
    const std::uint32_t open = open_loops(record.data());
    // When reading jumps back there can be two stretches: from 100 past a loop end at 140, back to
    // 20 and on to 50, gives [100,140) and [20,50).
    const PlacesRead read = places_read(before, u32_at(rec::event_pos) - data, places->loop_ends, loop_return(record.data(), data));
    for (std::size_t i = 0; i < read.count; ++i) pass(now, read.parts[i].first, read.parts[i].second);
    // A loop end sent reading back to the event after its loop start.
    if (read.went_back) out.marks.push_back({now, PositionMark::Kind::loop_repeat, 0});
    for (std::uint32_t k = loops; k < open; ++k)
      out.marks.push_back({now, PositionMark::Kind::loop_start, u16_at(rec::loop_count + 2 * k)});
    loops = open;
    const std::uint16_t b = u16_at(rec::beat), r = u16_at(rec::bar);
    // The bar is compared too, since in a bar of one beat the beat number stays the same.
    if (u32_at(rec::beat_step) != 0 && (b != beat || r != bar)) out.beats.push_back({now, b, r});
    beat = b;
    bar = r;
    // Tested after marks and beats are taken, so those of the last call are kept, and before the
    // size limit, so a sequence ending in that call counts as ended. If max_calls runs out first,
    // neither flag is set.
    if (u16_at(rec::status) != rec::kPlaying) {
      out.ended = true;
      break;
    }
    if (out.entries.size() + out.beats.size() + out.marks.size() + out.losses.size() >= kMaxRecorded) {
      out.limited = true;
      break;
    }
  }
  return out;
}

}  // namespace spkdrv::song
