#include "info.h"

#include <iomanip>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "formats/midi_to_xmid.h"

#include "cli/commands.h"
#include "cli/options.h"
#include "io/input.h"
#include "synth/midi.h"
#include "song/analysis.h"

namespace spkdrv::info {

using namespace song;

namespace {

using Json = nlohmann::ordered_json;

std::string fixed3(double v) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(3) << v;
  return s.str();
}

std::string seconds(uint64_t ticks) { return fixed3(static_cast<double>(ticks) / kTicksPerSecond); }

std::string time_signature(const TimeSignature& t) {
  const std::string beat = t.beat_power < 32 ? std::to_string(1ull << t.beat_power) : "2^" + std::to_string(t.beat_power);
  return std::to_string(t.beats) + "/" + beat;
}

std::string place(const ControlEvent& e) {
  return "EVNT+" + std::to_string(e.offset) + ", tick " + std::to_string(e.tick) + ", " + channel_name(e.channel);
}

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
  if (list.omitted() != 0) out << indent << "... and " << list.omitted() << " more, not listed\n";
}

void text_controls(std::ostream& out, const char* title, const char* value, const Listing<ControlEvent>& list) {
  out << "  " << title << ":";
  if (list.empty()) out << " none";
  out << "\n";
  for (const ControlEvent& e : list)
    out << "    " << value << " " << (e.indirect ? "from the indirect values" : std::to_string(e.value)) << " at " << place(e)
        << "\n";
  text_omitted(out, "    ", list);
}

void text(std::ostream& out, const std::string& path, const FileReport& r) {
  const std::string container = r.container == "CAT " ? "CAT" : r.container;
  out << "file: " << path << ", " << r.size << " bytes, " << container << " XMID with "
      << (r.more_sequences ? "more than " : "") << r.sequence_count
      << (r.sequence_count == 1 && !r.more_sequences ? " sequence" : " sequences") << "\n";
  if (r.sequences.size() < r.sequence_count)
    out << "only the first " << r.sequences.size() << " sequences are listed\n";
  for (const ChunkEntry& c : r.skipped)
    out << "skipped: " << c.id << " at " << c.offset << ", length " << c.length << "\n";

  for (const SequenceReport& s : r.sequences) {
    out << "\nsequence " << s.index << ": " << s.id << " at " << s.offset << ", length " << s.length << "\n";
    out << "  chunks:\n";
    for (const ChunkEntry& c : s.chunks) {
      out << "    " << std::left << std::setw(4) << c.id << " at " << c.offset << ", length " << c.length;
      if (c.after_evnt) out << " (after the EVNT chunk: not read)";
      else if (!c.used) out << " (not used)";
      out << "\n";
    }
    text_omitted(out, "    ", s.chunks);
    if (s.timb_entries) out << "  timb: " << *s.timb_entries << (*s.timb_entries == 1 ? " entry" : " entries") << "\n";
    if (s.has_rbrn) {
      out << "  markers: " << s.markers.size() << "\n";
      for (const Marker& m : s.markers)
        out << "    " << m.id << " at EVNT+" << m.offset << (m.at_event ? "" : " (not at an event)") << "\n";
    }
    out << "  events: " << s.events << " (";
    for (size_t k = 0; k < kEventKindNames.size(); ++k)
      out << (k ? ", " : "") << kEventKindNames[k] << " " << s.event_counts[k];
    out << ")\n";
    out << "  notes:";
    bool any = false;
    for (uint8_t c = 0; c < 16; ++c) {
      if (s.notes[c] == 0) continue;
      out << (any ? ", " : " ") << channel_name(c) << " " << s.notes[c];
      any = true;
    }
    out << (any ? "" : " none") << "\n";
    out << "  length: " << s.ticks << " ticks, " << seconds(s.ticks) << " s at tempo 100 (one pass)\n";
    if (s.notes_end > s.ticks)
      out << "  notes sound until tick " << s.notes_end << ", " << seconds(s.notes_end) << " s\n";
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

Json json(const std::string& path, const FileReport& r) {
  Json out = {{"file", path}, {"size", r.size}, {"container", r.container}};
  Json skipped = Json::array();
  for (const ChunkEntry& c : r.skipped) skipped.push_back({{"chunk", c.id}, {"offset", c.offset}, {"length", c.length}});
  out["skipped"] = skipped;
  Json seqs = Json::array();
  for (const SequenceReport& s : r.sequences) {
    Json j = {{"index", s.index}, {"id", s.id}, {"offset", s.offset}, {"length", s.length}};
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
  out["sequence_count"] = r.sequence_count;
  out["sequences"] = seqs;
  // Whether the file holds sequences that the list leaves out.
  out["more_sequences"] = r.more_sequences || r.sequences.size() < r.sequence_count;
  return out;
}

}  // namespace

int run(const std::string& path, bool as_json, std::ostream& out, std::ostream& err, std::uint64_t max_size) {
  auto fault = [&](const std::string& what) {
    err << "spkdrv info: " << path << ": " << what << "\n";
    return cli::kExitBadInput;
  };
  io::Input in = io::read_file(path, io::kSong, max_size);
  if (!in.ok()) return fault(in.error);
  std::vector<uint8_t> bytes = std::move(in.bytes);
  // A Standard MIDI File is shown as the XMID that it plays as.
  try {
    bytes = formats::song_as_xmid(std::move(bytes));
  } catch (const std::runtime_error& e) {
    return fault(e.what());
  }

  FileReport report;
  try {
    report = analyse(Song(std::move(bytes)));
  } catch (const song::SongError& e) {
    return fault(e.what());
  }
  // A path need not be UTF-8: replace what JSON cannot carry.
  if (as_json) out << json(path, report).dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
  else text(out, path, report);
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
  auto options = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand("info", "Show the sequences of an XMID file as the driver reads them");
  cmd->add_option("FILE", options->file, "XMID file")->required();
  cmd->add_flag("--json", options->json, "print the report as JSON");
  add_max_size_option(*cmd, options->max_size);
  cmd->callback([options]() {
    const int rc = spkdrv::info::run(options->file, options->json, std::cout, std::cerr, options->max_size);
    if (rc != kExitOk) throw CommandFailed(rc);
  });
}

}  // namespace spkdrv::cli
