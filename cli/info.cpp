/*
 * Reads one file, turns a Standard MIDI File into XMID in memory, analyses the XMID and prints the
 * result as text or JSON. run() keeps one path for both kinds of input: after a conversion the
 * bytes are replaced, and what was learnt of the MIDI file travels beside the report in a
 * MidiFacts, null for plain XMID. The text and JSON writers are given the same two objects and do
 * no analysis of their own. A failure to read, convert or analyse ends the run before a writer is
 * called, so a bad file leaves no partial report on the output stream.
 */
#include "info.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iomanip>
#include <optional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "formats/detect.h"
#include "formats/midi_to_xmid.h"

#include "cli/commands.h"
#include "cli/options.h"
#include "io/input.h"
#include "synth/midi.h"
#include "song/analysis.h"
#include "song/channel_choice.h"
#include "song/speaker_line.h"

namespace spkdrv::info {

using namespace song;

namespace {

using Json = nlohmann::ordered_json;

// A channel of a sequence converted from a MIDI file, as render sees it.
struct MidiChannel {
  std::uint8_t index = 0;
  std::string name;
  // Kept 0-based as in the MIDI message; both writers add 1 when they show it, so program 0 is
  // printed as 1.
  std::int32_t program = -1;  // 0-based; -1: none
  std::uint32_t notes = 0;
  // The limits start crossed over, so the first sounding note sets both: a single note of key 60
  // gives 60 and 60. They mean nothing while notes is 0, and such channels are not kept.
  int lowest = 127, highest = 0;
  double mean_key = 0;  // of its top line
};

struct MidiSequence {
  std::vector<MidiChannel> channels;
  std::string choice;  // render's default, with its reason
};

// What `info` tells of a Standard MIDI File beside the XMID it plays as.
struct MidiFacts {
  std::uint64_t size = 0;  // of the file read
  formats::Smf smf;
  std::vector<std::string> warnings;
  std::string conversion;  // the summary from-midi prints
  // Runs parallel to the report's sequences: entry i describes sequences[i]. The writers look it
  // up by that index and check the bound first.
  std::vector<MidiSequence> sequences;  // of the sequences listed
};

// Gathers the channel table of sequence n. Counts and key range are taken from the notes here,
// while name, program and mean key come from the scores that choose_channel worked out, so the
// listing agrees with the choice it explains.
MidiSequence midi_sequence(const Song& song, std::uint32_t n) {
  MidiSequence out;
  const Sequence seq = read_sequence(song, n);
  const ChannelChoice choice = choose_channel(seq);
  std::array<MidiChannel, 16> ch{};
  for (const Note& note : seq.notes) {
    // A note-on with velocity 0 is a note-off in MIDI; counting it would inflate the note count
    // and could widen the key range.
    if (note.velocity == 0) continue;
    MidiChannel& c = ch[note.channel];
    ++c.notes;
    c.lowest = std::min<int>(c.lowest, note.key);
    c.highest = std::max<int>(c.highest, note.key);
  }
  // Copies in rising channel order and leaves out channels without a sounding note, so a position
  // in out.channels is not a channel number; index carries that.
  for (std::uint8_t c = 0; c < 16; ++c) {
    if (ch[c].notes == 0) continue;
    ch[c].index = c;
    ch[c].name = choice.scores[c].name;
    ch[c].program = choice.scores[c].program;
    ch[c].mean_key = choice.scores[c].mean_key;
    out.channels.push_back(ch[c]);
  }
  // With default options the reason is the one for a render run without a channel given.
  out.choice = speaker_line(seq, {}).reason;
  return out;
}

// Words the time division of the MIDI header. Frames of 29 stand for the 29.97 drop-frame rate and
// are shown so; 25 frames with 40 ticks gives "SMPTE 25 frames a second, 40 ticks a frame".
std::string division_text(const formats::SmfDivision& d) {
  if (!d.smpte) return std::to_string(d.ppqn) + " ticks a quarter";
  return "SMPTE " + std::string(d.frames == 29 ? "29.97" : std::to_string(d.frames)) + " frames a second, " +
         std::to_string(d.ticks_per_frame) + " ticks a frame";
}

void text_midi_channels(std::ostream& out, const MidiSequence& m) {
  out << "  channels:" << (m.channels.empty() ? " none" : "") << "\n";
  for (const MidiChannel& c : m.channels) {
    out << "    " << channel_name(c.index) << ":";
    if (!c.name.empty()) out << " \"" << c.name << "\",";
    if (c.program >= 0) out << " program " << c.program + 1 << ",";
    out << " " << c.notes << (c.notes == 1 ? " note" : " notes");
    // On the percussion channel a key selects a drum, not a pitch, so a range and a mean key would
    // tell nothing. Elsewhere the mean is rounded to the nearest key: 60.6 is shown as the name of
    // key 61.
    if (c.index == kPercussionChannel)
      out << ", percussion";
    else
      out << ", " << note_name(c.lowest) << " to " << note_name(c.highest) << ", around "
          << note_name(static_cast<int>(std::lround(c.mean_key)));
    out << "\n";
  }
  out << "  render plays: " << m.choice << "\n";
}

std::string fixed3(double v) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(3) << v;
  return s.str();
}

std::string seconds(uint64_t ticks) { return fixed3(static_cast<double>(ticks) / kTicksPerSecond); }

// The file stores the beat as a power of two: beats 6 and beat_power 3 give 1 << 3 = 8, hence
// "6/8". From 32 on the power itself is printed, such as "2^40", because a shift by 64 or more
// would be undefined.
std::string time_signature(const TimeSignature& t) {
  const std::string beat = t.beat_power < 32 ? std::to_string(1ull << t.beat_power) : "2^" + std::to_string(t.beat_power);
  return std::to_string(t.beats) + "/" + beat;
}

std::string place(const ControlEvent& e) {
  return "EVNT+" + std::to_string(e.offset) + ", tick " + std::to_string(e.tick) + ", " + channel_name(e.channel);
}

// The indirect test must come first, since the event's own value is not the count in that case.
// After it, 0 means an endless loop and other values are the number of passes.
std::string loop_start_value(const ControlEvent& e) {
  if (e.indirect) return "count from the indirect values";
  if (e.value == 0) return "repeats without end";
  return std::to_string(e.value) + (e.value == 1 ? " pass" : " passes");
}

std::string loop_end_value(const ControlEvent& e) {
  if (e.indirect) return "switch from the indirect values";
  return midi::switch_on(e.value) ? "on" : "off, no effect";
}

// The line that follows a listing cut at kMaxListed entries.
template <typename T>
void text_omitted(std::ostream& out, const char* indent, const Listing<T>& list) {
  // Prints nothing for a complete list, so callers can call it after each listing without a test
  // of their own.
  if (list.omitted() != 0) out << indent << "... and " << list.omitted() << " more, not listed\n";
}

// Shared by triggers and indirect prefixes; `value` is the word printed before the number, as it
// is a value for the one and an index for the other.
void text_controls(std::ostream& out, const char* title, const char* value, const Listing<ControlEvent>& list) {
  out << "  " << title << ":";
  if (list.empty()) out << " none";
  out << "\n";
  for (const ControlEvent& e : list)
    out << "    " << value << " " << (e.indirect ? "from the indirect values" : std::to_string(e.value)) << " at " << place(e)
        << "\n";
  text_omitted(out, "    ", list);
}

// Writes the report for people. `midi` is null for a file that was XMID from the start; otherwise
// the file line, warnings and conversion come first and r.size is the size of the converted XMID,
// not of the file.
void text(std::ostream& out, const std::string& path, const FileReport& r, const MidiFacts* midi) {
  // Chunk identifiers are four characters long, so CAT carries a trailing blank that would show in
  // the sentence.
  const std::string container = r.container == "CAT " ? "CAT" : r.container;
  if (midi != nullptr) {
    const std::size_t tracks = midi->smf.tracks.size();
    out << "file: " << path << ", " << midi->size << " bytes, Standard MIDI File of format " << midi->smf.format
        << ", " << tracks << (tracks == 1 ? " track, " : " tracks, ") << division_text(midi->smf.division) << "\n";
    for (const std::string& w : midi->warnings) out << "warning: " << w << "\n";
    out << "converted: " << midi->conversion << "\n";
    out << "plays as: " << r.size << " bytes of " << container << " XMID with ";
  } else {
    out << "file: " << path << ", " << r.size << " bytes, " << container << " XMID with ";
  }
  // When the count stopped short, the number is a lower bound and the plural is used even for 1:
  // "more than 1 sequences".
  out << (r.more_sequences ? "more than " : "") << r.sequence_count
      << (r.sequence_count == 1 && !r.more_sequences ? " sequence" : " sequences") << "\n";
  // Independent of the line above: there the counting stopped, here sequences were counted but
  // have no entry in the list.
  if (r.sequences.size() < r.sequence_count)
    out << "only the first " << r.sequences.size() << " sequences are listed\n";
  for (const ChunkEntry& c : r.skipped)
    out << "skipped: " << c.id << " at " << c.offset << ", length " << c.length << "\n";

  for (std::size_t i = 0; i < r.sequences.size(); ++i) {
    const SequenceReport& s = r.sequences[i];
    out << "\nsequence " << s.index << ": " << s.id << " at " << s.offset << ", length " << s.length << "\n";
    if (midi != nullptr && i < midi->sequences.size()) text_midi_channels(out, midi->sequences[i]);
    out << "  chunks:\n";
    for (const ChunkEntry& c : s.chunks) {
      out << "    " << std::left << std::setw(4) << c.id << " at " << c.offset << ", length " << c.length;
      // The position after EVNT is the more exact reason, so it is tested first and such a chunk
      // is not also marked as not used.
      if (c.after_evnt) out << " (after the EVNT chunk: not read)";
      else if (!c.used) out << " (not used)";
      out << "\n";
    }
    text_omitted(out, "    ", s.chunks);
    // The entry count is optional: without one the line is left out, whereas the JSON form writes
    // null.
    if (s.timb_entries) out << "  timb: " << *s.timb_entries << (*s.timb_entries == 1 ? " entry" : " entries") << "\n";
    // The heading depends on the chunk, not on the number of markers: an RBRN chunk with no
    // entries prints "markers: 0", a sequence without the chunk prints nothing.
    if (s.has_rbrn) {
      out << "  markers: " << s.markers.size() << "\n";
      for (const Marker& m : s.markers)
        out << "    " << m.id << " at EVNT+" << m.offset << (m.at_event ? "" : " (not at an event)") << "\n";
    }
    out << "  events: " << s.events << " (";
    // event_counts is indexed in step with kEventKindNames, so a new kind needs its name and its
    // counter at the same position.
    for (size_t k = 0; k < kEventKindNames.size(); ++k)
      out << (k ? ", " : "") << kEventKindNames[k] << " " << s.event_counts[k];
    out << ")\n";
    out << "  notes:";
    // Picks the separator: the first channel with notes follows a blank, later ones a comma, and
    // if it stays false the line ends in "none".
    bool any = false;
    for (uint8_t c = 0; c < 16; ++c) {
      if (s.notes[c] == 0) continue;
      out << (any ? ", " : " ") << channel_name(c) << " " << s.notes[c];
      any = true;
    }
    out << (any ? "" : " none") << "\n";
    out << "  length: " << s.ticks << " ticks, " << seconds(s.ticks) << " s at tempo 100 (one pass)\n";
    // Notes can outlast the last event of the pass; the line appears only then.
    if (s.notes_end > s.ticks)
      out << "  notes sound until tick " << s.notes_end << ", " << seconds(s.notes_end) << " s\n";
    // The length with loops followed may be unknown, and then played_note takes its place in the
    // line.
    if (s.played_ticks)
      out << "  played: " << *s.played_ticks << " ticks, " << seconds(*s.played_ticks)
          << " s at tempo 100 (loops followed)\n";
    else
      out << "  played: " << s.played_note << "\n";
    out << "  time signatures:" << (s.time_signatures.empty() ? " none" : "") << "\n";
    for (const TimeSignature& t : s.time_signatures)
      out << "    " << time_signature(t) << " at EVNT+" << t.offset << ", tick " << t.tick << "\n";
    text_omitted(out, "    ", s.time_signatures);
    out << "  tempos:" << (s.tempos.empty() ? " none" : "") << "\n";
    for (const TempoEvent& t : s.tempos)
      out << "    " << t.usec_per_quarter << " us per quarter at EVNT+" << t.offset << ", tick " << t.tick << "\n";
    text_omitted(out, "    ", s.tempos);
    out << "  loops:" << (s.loop_starts.empty() && s.loop_ends.empty() ? " none" : "") << "\n";
    for (const ControlEvent& e : s.loop_starts) out << "    start at " << place(e) << ": " << loop_start_value(e) << "\n";
    text_omitted(out, "    ", s.loop_starts);
    for (const ControlEvent& e : s.loop_ends) out << "    end at " << place(e) << ": " << loop_end_value(e) << "\n";
    text_omitted(out, "    ", s.loop_ends);
    text_controls(out, "triggers", "value", s.triggers);
    text_controls(out, "indirect prefixes", "index", s.indirect_prefixes);
    for (const std::string& w : s.warnings) out << "  warning: " << w << "\n";
    if (s.warnings.omitted() != 0) out << "  ... and " << s.warnings.omitted() << " more warnings, not listed\n";
  }
}

// Turns a listing into an array. "channel" is the 1-based number and "index" the 0-based one. For
// an indirect event "value" is null, so a reader cannot take the stored byte for the effective
// value.
Json json_controls(const Listing<ControlEvent>& list) {
  Json a = Json::array();
  for (const ControlEvent& e : list) {
    Json j = {{"offset", e.offset}, {"tick", e.tick}, {"channel", e.channel + 1}, {"index", e.channel}};
    if (e.indirect) j["value"] = nullptr;
    else j["value"] = e.value;
    j["indirect"] = e.indirect;
    a.push_back(j);
  }
  return a;
}

// Builds the same report for programs. The keys keep the order in which they are set here, because
// Json is the ordered variant. Values that are absent are mostly written as null instead of being
// dropped, so that a reader can rely on the key.
Json json(const std::string& path, const FileReport& r, const MidiFacts* midi) {
  Json out = {{"file", path}, {"size", midi != nullptr ? midi->size : r.size}, {"container", r.container}};
  if (midi != nullptr) {
    const formats::SmfDivision& d = midi->smf.division;
    Json division = d.smpte ? Json{{"smpte_frames", d.frames}, {"ticks_per_frame", d.ticks_per_frame}} : Json{{"ppqn", d.ppqn}};
    out["midi"] = {{"format", midi->smf.format}, {"tracks", midi->smf.tracks.size()}, {"division", division},
                   {"warnings", midi->warnings}, {"conversion", midi->conversion}};
    out["xmid_size"] = r.size;
  }
  Json skipped = Json::array();
  for (const ChunkEntry& c : r.skipped) skipped.push_back({{"chunk", c.id}, {"offset", c.offset}, {"length", c.length}});
  out["skipped"] = skipped;
  Json seqs = Json::array();
  for (std::size_t i = 0; i < r.sequences.size(); ++i) {
    const SequenceReport& s = r.sequences[i];
    Json j = {{"index", s.index}, {"id", s.id}, {"offset", s.offset}, {"length", s.length}};
    if (midi != nullptr && i < midi->sequences.size()) {
      Json channels = Json::array();
      for (const MidiChannel& c : midi->sequences[i].channels) {
        // Shown 1-based like the text form; null, not 0, says that the channel has no program.
        Json cj = {{"channel", c.index + 1}, {"index", c.index}, {"name", c.name},
                   {"program", c.program >= 0 ? Json(c.program + 1) : Json(nullptr)}, {"notes", c.notes},
                   {"lowest", c.lowest}, {"highest", c.highest}};
        channels.push_back(cj);
      }
      j["channels"] = channels;
      j["render_plays"] = midi->sequences[i].choice;
    }
    Json chunks = Json::array();
    for (const ChunkEntry& c : s.chunks)
      chunks.push_back({{"id", c.id}, {"offset", c.offset}, {"length", c.length}, {"used", c.used}});
    j["chunks"] = chunks;
    j["timb_entries"] = s.timb_entries ? Json(*s.timb_entries) : Json(nullptr);
    if (s.has_rbrn) {
      Json markers = Json::array();
      for (const Marker& m : s.markers)
        markers.push_back({{"id", m.id}, {"offset", m.offset}, {"at_event", m.at_event}});
      j["markers"] = markers;
    } else {
      // Null says there is no RBRN chunk; an empty array says there is one without markers.
      j["markers"] = nullptr;
    }
    Json counts = {{"total", s.events}};
    for (size_t k = 0; k < kEventKindNames.size(); ++k) counts[kEventKindNames[k]] = s.event_counts[k];
    j["events"] = counts;
    Json notes = Json::array();
    for (uint8_t c = 0; c < 16; ++c)
      if (s.notes[c] != 0) notes.push_back({{"channel", c + 1}, {"index", c}, {"notes", s.notes[c]}});
    j["notes"] = notes;
    j["ticks"] = s.ticks;
    j["seconds"] = static_cast<double>(s.ticks) / kTicksPerSecond;
    j["notes_end_ticks"] = s.notes_end;
    if (s.played_ticks) {
      j["played_ticks"] = *s.played_ticks;
      j["played_seconds"] = static_cast<double>(*s.played_ticks) / kTicksPerSecond;
    } else {
      j["played_ticks"] = nullptr;
      j["played_seconds"] = nullptr;
      j["played_note"] = s.played_note;
    }
    Json sigs = Json::array();
    for (const TimeSignature& t : s.time_signatures)
      sigs.push_back({{"offset", t.offset}, {"tick", t.tick}, {"beats", t.beats}, {"beat_power", t.beat_power}});
    j["time_signatures"] = sigs;
    Json tempos = Json::array();
    for (const TempoEvent& t : s.tempos)
      tempos.push_back({{"offset", t.offset}, {"tick", t.tick}, {"usec_per_quarter", t.usec_per_quarter}});
    j["tempos"] = tempos;
    j["loop_starts"] = json_controls(s.loop_starts);
    j["loop_ends"] = json_controls(s.loop_ends);
    j["triggers"] = json_controls(s.triggers);
    j["indirect_prefixes"] = json_controls(s.indirect_prefixes);
    j["warnings"] = s.warnings.listed();
    // Only for a sequence whose listings were cut at kMaxListed entries.
    Json omitted = Json::object();
    // Adds a name only for a listing that was cut, so the "omitted" object is itself left out when
    // each list is complete.
    const auto add = [&](const char* name, uint64_t n) {
      if (n != 0) omitted[name] = n;
    };
    add("chunks", s.chunks.omitted());
    add("time_signatures", s.time_signatures.omitted());
    add("tempos", s.tempos.omitted());
    add("loop_starts", s.loop_starts.omitted());
    add("loop_ends", s.loop_ends.omitted());
    add("triggers", s.triggers.omitted());
    add("indirect_prefixes", s.indirect_prefixes.omitted());
    add("warnings", s.warnings.omitted());
    if (!omitted.empty()) j["omitted"] = omitted;
    seqs.push_back(j);
  }
  // The number counted, which can be larger than the length of "sequences"; "more_sequences" below
  // tells whether that array is the whole of the file.
  out["sequence_count"] = r.sequence_count;
  out["sequences"] = seqs;
  // Whether the file holds sequences that the list leaves out.
  out["more_sequences"] = r.more_sequences || r.sequences.size() < r.sequence_count;
  return out;
}

}  // namespace

int run(const std::string& path, bool as_json, std::ostream& out, std::ostream& err, std::uint64_t max_size) {
  // Prints the message in the form promised by info.h and hands back the exit code, so that each
  // failure is a single return statement.
  auto fault = [&](const std::string& what) {
    err << "spkdrv info: " << path << ": " << what << "\n";
    return cli::kExitBadInput;
  };
  io::Input in = io::read_file(path, io::kSong, max_size);
  if (!in.ok()) return fault(in.error);
  std::vector<uint8_t> bytes = std::move(in.bytes);
  // A Standard MIDI File: the file itself, then the XMID that it plays as.
  std::optional<MidiFacts> midi;
  // Only conversion faults are caught here; faults of the XMID itself have their own type and are
  // caught around the analysis below.
  try {
    if (const formats::DetectedSong d = formats::detect_format(bytes.data(), bytes.size());
        d.format == formats::SongFormat::smf) {
      midi.emplace();
      // Must be taken before `bytes` is replaced by the converted XMID, or the size of the file
      // read would be lost.
      midi->size = bytes.size();
      midi->smf = formats::read_midi_file(bytes.data(), bytes.size(), d);
      midi->warnings = formats::leniency_warnings(midi->smf.lenient);
      formats::Conversion c = formats::smf_to_xmid({midi->smf});
      midi->conversion = formats::summary_text(c.counts, {});
      // From here on the converted file is handled just like an XMID read from disk.
      bytes = std::move(c.xmid);
    }
  } catch (const formats::FormatError& e) {
    return fault(e.what());
  }

  FileReport report;
  try {
    // One model of the file, for the report and the sequences of a MIDI file.
    const Song song(std::move(bytes));
    report = analyse(song);
    // Goes by the sequences the report lists, not by all in the song, which keeps the two vectors
    // in step.
    if (midi)
      for (std::uint32_t i = 0; i < report.sequences.size(); ++i) midi->sequences.push_back(midi_sequence(song, i));
  } catch (const song::SongError& e) {
    return fault(e.what());
  }
  const MidiFacts* m = midi ? &*midi : nullptr;
  // A path need not be UTF-8: replace what JSON cannot carry.
  if (as_json) out << json(path, report, m).dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
  else text(out, path, report, m);
  return 0;
}

}  // namespace spkdrv::info

namespace spkdrv::cli {

void add_info_command(CLI::App& app) {
  struct Options {
    std::string file;
    bool json = false;
    std::uint64_t max_size = 0;
  };
  // Parsing happens after this function has returned, so the options live on the heap; the
  // callback's copy of the pointer keeps them alive for the references CLI11 holds.
  auto options = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand(
      "info", "Show the sequences of an XMID file as the driver reads them (a MIDI file: the file, then its XMID)");
  cmd->add_option("FILE", options->file, "XMID or Standard MIDI file")->required();
  cmd->add_flag("--json", options->json, "print the report as JSON");
  add_max_size_option(*cmd, options->max_size);
  cmd->callback([options]() {
    const int rc = spkdrv::info::run(options->file, options->json, std::cout, std::cerr, options->max_size);
    // A CLI11 callback returns nothing, so the exit code leaves by an exception. The message has
    // already been printed by run().
    if (rc != kExitOk) throw CommandFailed(rc);
  });
}

}  // namespace spkdrv::cli
