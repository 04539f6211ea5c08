/*
 * Turns parsed Standard MIDI Files into XMID: each note-on takes its length with it in place of a
 * note-off, and times become driver ticks. read_midi_file checks the format and parses,
 * smf_sequences makes one sequence from a file, or one per track for format 2, and write_xmid
 * packs the sequences together. Within a sequence the builder's passes run in a fixed order over
 * one merged event list, filling arrays parallel to it. One ConversionCounts gathers the tallies
 * of the whole conversion, from which summary_text makes its line.
 */
#include "formats/midi_to_xmid.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <unordered_map>

#include "formats/controllers.h"
#include "formats/detect.h"

namespace spkdrv::formats {

namespace {

// Markers that also become marked places: the driver compares only the low
// byte of an identifier.
constexpr std::size_t kMaxMarkedPlaces = 256;
// The longest system event the driver skips whole (its length is taken
// modulo 65,536).
constexpr std::uint32_t kMaxSysex = 0xFFFF;

// SMF ticks to driver ticks. The elapsed time is kept exactly as an
// integer `units`, and each conversion rounds it once.
class Clock {
 public:
  // Sets num_ / den_, the fraction that turns units into driver ticks, and rate_, the units one
  // SMF tick adds. With 480 ticks a quarter and a tempo of 500,000, a quarter adds 240,000,000
  // units, and 240,000,000 x 3 / 12,000,000 is 60 driver ticks, half a second.
  explicit Clock(const SmfDivision& d) {
    if (d.smpte) {
      // ticks x 120 / (frames a second x ticks a frame); 29 is 30000/1001.
      const std::uint64_t fnum = d.frames == 29 ? 30000 : d.frames;
      const std::uint64_t fden = d.frames == 29 ? 1001 : 1;
      num_ = kTicksPerSecond * fden;
      den_ = fnum * d.ticks_per_frame;
      rate_ = 1;
      smpte_ = true;
    } else {
      // ticks x tempo microseconds / ppqn, then x 120 / 1,000,000 = x 3 / 25,000.
      num_ = 3;
      den_ = 25'000ull * d.ppqn;
      rate_ = kDefaultTempo;
    }
  }

  // Moves to SMF tick `tick` (never backwards) and returns the elapsed time
  // there, exactly, in the clock's units.
  std::uint64_t at(std::uint32_t tick) {
    // The whole span since the last call is charged at the present rate, so a tempo change may be
    // set only after at() has reached its tick. The difference is unsigned: an earlier tick would
    // wrap to a huge span.
    units_ += static_cast<std::uint64_t>(tick - tick_) * rate_;
    tick_ = tick;
    if (ticks(units_) > kMaxSongTicks) throw FormatError::limit("the song lasts longer than 24 hours");
    return units_;
  }
  // A time in units as driver ticks, rounded to the nearest.
  std::uint64_t ticks(std::uint64_t units) const { return (2 * units * num_ + den_) / (2 * den_); }

  // With SMPTE timing a tick has a fixed length, so tempo events leave the rate alone.
  void tempo(std::uint32_t usec_per_quarter) {
    if (!smpte_) rate_ = usec_per_quarter;
  }

 private:
  std::uint64_t num_ = 1, den_ = 1, rate_ = 1;
  std::uint64_t units_ = 0;
  std::uint32_t tick_ = 0;
  bool smpte_ = false;
};

// Names an event by track and index instead of copying it; the tick is repeated here as the sort
// key.
struct Ref {
  std::uint32_t tick;
  std::uint32_t track;
  std::uint32_t index;
};

// Builds one sequence and is good for a single run(), since merge() adds to refs_ without clearing
// it. The Smf, the options and the counts are held by reference and must outlive the builder.
class SequenceBuilder {
 public:
  SequenceBuilder(const Smf& smf, std::vector<std::uint32_t> tracks, const FromMidiOptions& options,
                  ConversionCounts& counts)
      : smf_(smf), tracks_(std::move(tracks)), options_(options), counts_(counts) {}

  // Each pass needs the ones before it: times() walks the merged order, pair_notes() uses the
  // times and the clock, and emit() reads the durations, the note_ flags and the track channels.
  XmidSequence run() {
    track_channels();
    merge();
    times();
    pair_notes();
    return emit();
  }

 private:
  const Smf& smf_;
  std::vector<std::uint32_t> tracks_;
  const FromMidiOptions& options_;
  ConversionCounts& counts_;

  std::vector<Ref> refs_;                   // every event of the sequence, in time order
  std::vector<std::uint64_t> units_;        // exact time of each ref, in the clock's units
  std::vector<std::uint64_t> time_;         // driver tick of each ref (its time rounded)
  std::vector<std::uint32_t> duration_;     // of each note-on ref
  std::vector<bool> note_;                  // the ref is a note-on that is written
  std::uint64_t end_ = 0;                   // driver tick of the end
  std::uint64_t end_units_ = 0;
  std::optional<Clock> clock_;
  std::vector<int> track_channel_;          // by track: the one channel of its channel events, else -1

  // The channel a track's name names: that of all its notes, or, in a
  // track without notes, of all its channel events.
  void track_channels() {
    track_channel_.assign(smf_.tracks.size(), -1);
    for (std::uint32_t t : tracks_) {
      // Channels 3, 3 leave 3; channels 3, 5 leave -2, which no later channel can change.
      int notes = -1, events = -1;  // -1: none yet, -2: several
      const auto add = [](int& one, int c) { one = one == -1 ? c : one == c ? one : -2; };
      for (const SmfEvent& e : smf_.tracks[t].events) {
        if (!e.is_channel()) continue;
        add(events, e.channel());
        if (e.is_note_on()) add(notes, e.channel());
      }
      // Notes on several channels (-2) do not fall back to the other events: the track then has no
      // single channel and gets -1.
      const int one = notes != -1 ? notes : events;
      track_channel_[t] = one >= 0 ? one : -1;
    }
  }

  const SmfEvent& event(const Ref& r) const { return smf_.tracks[r.track].events[r.index]; }

  void merge() {
    std::size_t n = 0;
    for (std::uint32_t t : tracks_) n += smf_.tracks[t].events.size();
    refs_.reserve(n);
    for (std::uint32_t t : tracks_) {
      const auto& events = smf_.tracks[t].events;
      for (std::size_t i = 0; i < events.size(); ++i)
        refs_.push_back({events[i].tick, t, static_cast<std::uint32_t>(i)});
    }
    // Same tick: tracks in file order, each track's events in its own order.
    std::stable_sort(refs_.begin(), refs_.end(), [](const Ref& a, const Ref& b) { return a.tick < b.tick; });
  }

  void times() {
    Clock& clock = clock_.emplace(smf_.division);
    time_.resize(refs_.size());
    units_.resize(refs_.size());
    for (std::size_t i = 0; i < refs_.size(); ++i) {
      units_[i] = clock.at(refs_[i].tick);
      time_[i] = clock.ticks(units_[i]);
      const SmfEvent& e = event(refs_[i]);
      // Set after this event's own time is fixed, so the new tempo counts from this tick on. Since
      // the tracks are merged, a tempo in one of them governs all tracks of the sequence.
      if (e.is_meta(meta::kTempo) && e.size >= 3) clock.tempo(be24(smf_.data(e)));
    }
    std::uint32_t end = 0;
    for (std::uint32_t t : tracks_) end = std::max(end, smf_.tracks[t].end_tick);
    // The later of the tracks' end and the last event, because the clock must not be asked to go
    // back.
    end_units_ = clock.at(std::max(end, refs_.empty() ? 0u : refs_.back().tick));
    end_ = clock.ticks(end_units_);
  }

  void pair_notes() {
    duration_.assign(refs_.size(), 0);
    note_.assign(refs_.size(), false);
    // The note-on ref each (channel, key) sounds: one voice a key, as a
    // synthesizer has.
    constexpr std::size_t kSilent = static_cast<std::size_t>(-1);
    std::vector<std::size_t> sounding(16 * 128, kSilent);
    // The length is rounded once, as the start is, but the note never ends
    // after the tick of the event that ends it (so it never overlaps a new
    // strike of its key there) or after the song.
    auto close = [&](std::size_t on, std::uint64_t at_units, std::uint64_t at_tick) {
      // For example, a note from 10.5 to 12.4 ticks starts at 11 and its end rounds to 12. Its
      // length of 1.9 rounds to 2, which would reach 13, so the limit 12 - 11 = 1 is taken.
      const std::uint64_t d = std::min(clock_->ticks(at_units - units_[on]), at_tick - time_[on]);
      duration_[on] = static_cast<std::uint32_t>(d);
      // Such a note is only counted here: its note_ flag stays set and it is written with length
      // 0.
      if (d == 0) ++counts_.zero_length;
    };
    for (std::size_t i = 0; i < refs_.size(); ++i) {
      const SmfEvent& e = event(refs_[i]);
      if (!e.is_note_on() && !e.is_note_off()) continue;
      // The mask keeps the index inside the channel's 128 entries whatever the data byte holds.
      std::size_t& voice = sounding[std::size_t{e.channel()} * 128 + (e.d1 & 0x7Fu)];
      if (e.is_note_on()) {
        if (voice != kSilent) {
          // Driver ticks are compared, so strikes at different SMF ticks that round to the same
          // one also count as doubled. The later strike is the one kept, and the earlier is taken
          // back out of the note count.
          if (time_[voice] == time_[i]) {
            note_[voice] = false;  // struck twice at once: one note
            --counts_.notes;
            ++counts_.doubled;
          } else {
            // The older note ends where the new one starts. The next note-off of this key then
            // ends the new note, and a second one finds nothing sounding and is counted as an
            // orphan.
            close(voice, units_[i], time_[i]);
            ++counts_.restruck;
          }
        }
        voice = i;
        note_[i] = true;
        ++counts_.notes;
      } else if (voice != kSilent) {
        close(voice, units_[i], time_[i]);
        voice = kSilent;
      } else {
        ++counts_.orphan_note_offs;
      }
    }
    // Notes that never met a note-off last until the end of the sequence.
    for (std::size_t on : sounding) {
      if (on == kSilent) continue;
      close(on, end_units_, end_);
      ++counts_.closed_at_end;
    }
  }

  XmidSequence emit() {
    XmidSequence s;
    EventStream out;
    std::uint8_t bank[16] = {};
    for (std::size_t i = 0; i < refs_.size(); ++i) {
      const SmfEvent& e = event(refs_[i]);
      if (e.is_channel()) {
        if (e.is_note_on() || e.is_note_off()) {
          // Skips note-offs, whose effect is already in the durations, and strikes dropped as
          // doubled.
          if (!note_[i]) continue;
          out.wait_until(time_[i]);
          out.note(e.channel(), e.d1, e.d2, duration_[i]);
          continue;
        }
        if (e.kind() == 0xB0 && is_sequencer_controller(e.d1)) {
          // Counted whether kept or not; summary_text lists the number under "kept" or "dropped"
          // by the same option.
          ++counts_.sequencer_controllers;
          if (!options_.keep_sequencer_controllers) continue;
        }
        // The bank last selected on a channel, 0 at first, is paired with each later program
        // change there to form a timbre entry. The controller itself is still written below.
        if (e.kind() == 0xB0 && e.d1 == cc::kBankSelect) bank[e.channel()] = e.d2;
        if (e.kind() == 0xC0) timbre(s, e.d1, bank[e.channel()]);
        out.wait_until(time_[i]);
        out.channel(e.status, e.d1, e.d2);
      } else if (e.status == 0xFF) {
        meta_event(s, out, e, time_[i], refs_[i].track);
      } else if (e.status == 0xF0 && e.size <= kMaxSysex) {
        out.wait_until(time_[i]);
        out.sysex(smf_.data(e), e.size);
        ++counts_.sysex_kept;
      } else {
        // Reached by system exclusive data over 65,535 bytes and by system events with a status
        // other than 0xF0 or 0xFF.
        ++counts_.sysex_dropped;
      }
    }
    // Waiting for the end first keeps any silence after the last event in the sequence's length.
    out.wait_until(end_);
    out.end();
    counts_.ticks = std::max(counts_.ticks, end_);
    ++counts_.sequences;
    s.events = out.take();
    return s;
  }

  void meta_event(XmidSequence& s, EventStream& out, const SmfEvent& e, std::uint64_t time, std::uint32_t track) {
    // A case that writes its event returns; a break, for an unlisted type or too short a payload,
    // leads to the dropped count at the bottom.
    switch (e.d1) {
      case meta::kTempo:
        if (e.size < 3) break;
        ++counts_.tempo_events;
        out.wait_until(time);
        out.meta(e.d1, smf_.data(e), 3);
        return;
      case meta::kTimeSignature:
        if (e.size < 2) break;
        ++counts_.time_signatures;
        out.wait_until(time);
        out.meta(e.d1, smf_.data(e), e.size);
        return;
      case meta::kMarker:
        ++counts_.markers;
        out.wait_until(time);
        // The place is read after the wait and before the marker's own event is added. Identifiers
        // are the running numbers 0 to 255; later markers are still written as events but get no
        // place.
        if (s.markers.size() < kMaxMarkedPlaces)
          s.markers.push_back({static_cast<std::uint16_t>(s.markers.size()), out.offset()});
        out.meta(e.d1, smf_.data(e), e.size);
        return;
      case meta::kKeySignature:
        out.wait_until(time);
        out.meta(e.d1, smf_.data(e), e.size);
        return;
      case meta::kTrackName:
      case meta::kInstrumentName: {
        ++counts_.names;
        out.wait_until(time);
        // A merged sequence no longer shows which track a name came from, so a channel prefix goes
        // before it when the track has one channel.
        const int c = track_channel_[track];
        if (c >= 0) {
          const std::uint8_t prefix = static_cast<std::uint8_t>(c);
          out.meta(meta::kChannelPrefix, &prefix, 1);
        }
        out.meta(e.d1, smf_.data(e), e.size);
        return;
      }
      default:
        break;
    }
    ++counts_.meta_dropped;
  }

  // Records each patch and bank pair once per sequence, in order of first use.
  static void timbre(XmidSequence& s, std::uint8_t patch, std::uint8_t bank) {
    for (const XmidTimbre& t : s.timbres)
      if (t.patch == patch && t.bank == bank) return;
    s.timbres.push_back({patch, bank});
  }
};

std::string seconds_text(std::uint64_t ticks) {
  // Rounds to hundredths before splitting, so that a carry reaches the seconds and minutes: 7,290
  // ticks at 120 a second give 6,075 hundredths, "1:00.75". Minutes run on past 59.
  const std::uint64_t centis = (ticks * 100 + kTicksPerSecond / 2) / kTicksPerSecond;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%llu:%02llu.%02llu", static_cast<unsigned long long>(centis / 6000),
                static_cast<unsigned long long>(centis / 100 % 60), static_cast<unsigned long long>(centis % 100));
  return buf;
}

// Adds one item to a comma-separated list and leaves out zero counts, so a list with nothing to
// report stays empty and its heading is omitted.
void part(std::string& out, std::uint64_t n, const char* what) {
  if (n == 0) return;
  if (!out.empty()) out += ", ";
  out += std::to_string(n) + " " + what;
}

}  // namespace

void ConversionCounts::add(const ConversionCounts& o) {
  sequences += o.sequences;
  // The longest length is kept, where the other counts are summed.
  ticks = std::max(ticks, o.ticks);
  notes += o.notes;
  restruck += o.restruck;
  doubled += o.doubled;
  names += o.names;
  closed_at_end += o.closed_at_end;
  zero_length += o.zero_length;
  orphan_note_offs += o.orphan_note_offs;
  tempo_events += o.tempo_events;
  time_signatures += o.time_signatures;
  markers += o.markers;
  sequencer_controllers += o.sequencer_controllers;
  sysex_kept += o.sysex_kept;
  sysex_dropped += o.sysex_dropped;
  meta_dropped += o.meta_dropped;
}

std::string summary_text(const ConversionCounts& c, const FromMidiOptions& options) {
  std::string out = std::to_string(c.sequences) + (c.sequences == 1 ? " sequence, " : " sequences, ") +
                    seconds_text(c.ticks) + ", " + std::to_string(c.notes) + (c.notes == 1 ? " note" : " notes");
  std::string kept;
  part(kept, c.tempo_events, "tempo");
  part(kept, c.time_signatures, "time signature");
  part(kept, c.markers, "marker");
  part(kept, c.sysex_kept, "SysEx");
  if (options.keep_sequencer_controllers) part(kept, c.sequencer_controllers, "sequencer controller");
  part(kept, c.names, c.names == 1 ? "name" : "names");
  if (!kept.empty()) out += "; kept " + kept;
  std::string changed;
  part(changed, c.restruck, "ended by a new strike of their key");
  part(changed, c.doubled, "struck twice at once (kept once)");
  part(changed, c.closed_at_end, "ended at the end");
  part(changed, c.zero_length, "zero-length");
  if (!changed.empty()) out += "; notes " + changed;
  std::string dropped;
  part(dropped, c.orphan_note_offs, "note-off with no note sounding");
  if (!options.keep_sequencer_controllers)
    part(dropped, c.sequencer_controllers, "sequencer controller (--keep-sequencer-controllers keeps them)");
  part(dropped, c.meta_dropped, "meta");
  part(dropped, c.sysex_dropped, "SysEx");
  if (!dropped.empty()) out += "; dropped " + dropped;
  return out;
}

// Gives one sentence for each kind of leniency the reader had to use, and an empty list when it
// used none.
std::vector<std::string> leniency_warnings(const SmfLeniency& l) {
  std::vector<std::string> out;
  if (l.running_status_after_meta > 0)
    out.push_back("a data byte after a meta or SysEx event read with the running status before it (" +
                  std::to_string(l.running_status_after_meta) + (l.running_status_after_meta == 1 ? " time" : " times") +
                  ", first at byte " + std::to_string(l.first_running_status_offset) + ")");
  if (l.tracks_without_end > 0)
    out.push_back(std::to_string(l.tracks_without_end) + (l.tracks_without_end == 1 ? " track ends" : " tracks end") +
                  " without an End-of-Track (at its last event)");
  if (l.length_past_end)
    out.push_back("the last track's length (at byte " + std::to_string(l.length_offset) +
                  ") runs past the end of the file: read to the end");
  return out;
}

std::vector<XmidSequence> smf_sequences(const Smf& smf, const FromMidiOptions& options, ConversionCounts& counts) {
  std::vector<XmidSequence> out;
  // The tracks of a format 2 file are independent songs, so each is built alone with its own
  // clock. Otherwise all tracks sound together and share one.
  if (smf.format == 2) {
    for (std::uint32_t t = 0; t < smf.tracks.size(); ++t)
      out.push_back(SequenceBuilder(smf, {t}, options, counts).run());
    return out;
  }
  std::vector<std::uint32_t> all(smf.tracks.size());
  for (std::uint32_t t = 0; t < all.size(); ++t) all[t] = t;
  out.push_back(SequenceBuilder(smf, std::move(all), options, counts).run());
  return out;
}

Conversion smf_to_xmid(const std::vector<Smf>& files, const FromMidiOptions& options) {
  Conversion c;
  std::vector<XmidSequence> sequences;
  for (const Smf& smf : files) {
    // Sequences are numbered by position: file after file, and within a format 2 file track after
    // track.
    auto more = smf_sequences(smf, options, c.counts);
    for (auto& s : more) sequences.push_back(std::move(s));
  }
  c.xmid = write_xmid(sequences);
  return c;
}

Smf read_midi_file(const std::uint8_t* data, std::size_t size, const DetectedSong& d) {
  if (d.format == SongFormat::xmid) throw FormatError("an XMID file, not a Standard MIDI File", 0);
  if (d.format != SongFormat::smf) throw FormatError(unknown_format_message(data, size), 0);
  try {
    return read_smf(data + d.begin, d.size);
  } catch (const FormatError& e) {
    if (d.begin == 0) throw;
    // The parser counted from the start of the embedded file: a fault at its byte 30 with begin at
    // 20 is reported at 50. message() is passed on because what() already ends in the old offset.
    throw FormatError(e.message(), e.offset() + d.begin);  // offsets in the RIFF file
  }
}

Smf read_midi_file(const std::uint8_t* data, std::size_t size) {
  return read_midi_file(data, size, detect_format(data, size));
}

Conversion midi_bytes_to_xmid(const std::uint8_t* data, std::size_t size, const FromMidiOptions& options) {
  std::vector<Smf> files;
  files.push_back(read_midi_file(data, size));
  return smf_to_xmid(files, options);
}

Bytes song_as_xmid(Bytes file, const FromMidiOptions& options, std::vector<std::string>* warnings) {
  const DetectedSong d = detect_format(file.data(), file.size());
  // Anything but a Standard MIDI File comes back unchanged, unknown formats included, and
  // *warnings is then left as it was. For a MIDI file its former contents are replaced.
  if (d.format != SongFormat::smf) return file;
  std::vector<Smf> files;
  files.push_back(read_midi_file(file.data(), file.size(), d));
  if (warnings != nullptr) *warnings = leniency_warnings(files.back().lenient);
  return smf_to_xmid(files, options).xmid;
}

}  // namespace spkdrv::formats
