/*
 * Turns the playback options into a song that is ready to play or to inspect. The option functions
 * at the end fill and check a PlaybackOptions; settings_for translates it for the player;
 * open_music then builds an engine, while load_music stops at the parsed song. For several engines
 * on one file, read_shared_song parses it once and open_music takes the result, reading the file
 * itself when there is none. Faults leave through fail_command, which throws, so the code after
 * such a call relies on it not returning.
 */
#include "cli/music_session.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "cli/commands.h"
#include "cli/options.h"
#include "io/excerpt.h"
#include "cli/modules.h"

namespace spkdrv::cli {

namespace {

// Counted from 1 as the user sees it; the note counts are indexed from 0, so this channel's count
// is at index 9.
constexpr std::uint32_t kPercussionChannel = 10;

}  // namespace

std::string output_named_after(const std::string& file, const std::string& extension) {
  if (file == "-") fail_command("-: a song from standard input has no name to give its output: use -o", kExitUsage);
  // Only the last path component is kept, so "songs/a.xmi" with ".wav" becomes "a.wav" in the
  // current folder, not beside the song.
  return std::filesystem::path(file).filename().replace_extension(extension).string();
}

// Callers need no check of their own: an Input that is returned was read without error.
io::Input read_input_file(const std::string& path, std::uint64_t max_size) {
  io::Input in = io::read_file(path, io::kSong, max_size);
  if (!in.ok()) fail_command(path + ": " + in.error, kExitBadInput);
  return in;
}

namespace {

}  // namespace

// Reads the three forms of --channel: a word (auto, top), one number, or a list with ":top". "5"
// gives channel 5 and an empty mask; "3,5:top" sets top and the mask 0x14, leaving channel at its
// default. A fault returns the default setting and is told only through `bad`, so a caller that
// passes null cannot tell it from auto.
ChannelSetting parse_channel(const std::string& v, std::string* bad) {
  ChannelSetting c;
  if (v.empty() || v == "auto") return c;
  if (v == "top") {
    c.channel = player::kChannelTop;
    return c;
  }
  std::string list = v;
  const std::size_t colon = v.find(':');
  if (colon != std::string::npos) {
    if (v.substr(colon + 1) != "top") {
      if (bad != nullptr) *bad = "after ':' only 'top' may follow";
      return {};
    }
    c.top = true;
    list = v.substr(0, colon);
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = list.find(',', start);
    const std::string n = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // The length test comes before std::stoul, so a long run of digits cannot overflow it. An
    // empty piece, as in "3,,5" or "3,", is refused too.
    if (n.empty() || n.size() > 2 || n.find_first_not_of("0123456789") != std::string::npos || std::stoul(n) < 1 ||
        std::stoul(n) > 16) {
      if (bad != nullptr) *bad = "must be a channel 1 to 16, a list of them with :top, auto or top";
      return {};
    }
    // Channel 1 is bit 0 and channel 16 is bit 15; a channel named twice sets the same bit.
    c.channels = static_cast<std::uint16_t>(c.channels | 1u << (std::stoul(n) - 1));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Clearing the lowest set bit leaves something only when two or more are set. "3,5" gives 0x14 &
  // 0x13 = 0x10 and is refused; "2,2" has one bit and passes.
  if (!c.top && (c.channels & (c.channels - 1)) != 0) {
    if (bad != nullptr) *bad = "a list of channels plays as its top line: add :top";
    return {};
  }
  if (!c.top) {
    // One distinct channel is left here. std::stoul stops at a comma, so "2,2" also reads as 2.
    // The mask is cleared because a plain channel is carried by `channel` alone.
    c.channel = static_cast<std::int32_t>(std::stoul(list));
    c.channels = 0;
  }
  return c;
}

namespace {

// A channel given as it is plays with no reason said.
bool says_reason(const player::Settings& s) { return s.channel <= 0 || s.top_line; }

// The channel text is parsed a second time without a place for an error, which relies on the check
// in add_channel_option having refused bad text already.
player::Settings settings_for(const PlaybackOptions& o) {
  player::Settings s;
  s.rate = o.rate;
  s.sequence = o.sequence;
  const ChannelSetting c = parse_channel(o.channel);
  s.channel = c.channel;
  s.channels = c.channels;
  s.top_line = c.top;
  s.tempo = o.tempo;
  s.loops = o.loops;
  // A negative fade means that none was given: the player's own default then applies after the
  // loops, and a cut at the limit gets no fade. With --fade 3 both are 3 seconds.
  if (o.fade >= 0) s.fade = o.fade;
  s.limit = o.duration;
  s.limit_fade = o.fade >= 0 ? o.fade : 0;
  s.speaker = o.speaker == "pc" ? audio::SpeakerResponse::kPc : audio::SpeakerResponse::kFlat;
  if (!o.driver_image.empty()) {
    const std::string image = o.driver_image;
    // The path is captured by value, so the function does not depend on the options staying alive.
    // The emulator module is loaded only when this is called.
    s.make_backend = [image](host::HostEnvironment& env) { return load_emulated_backend(env, image); };
  }
  return s;
}

}  // namespace

SharedSong read_shared_song(const PlaybackOptions& o) {
  SharedSong s;
  try {
    io::Input in = read_input_file(o.file, o.max_size);
    s.model = player::open_song(in.bytes.data(), in.bytes.size());
    s.id = in.id;
  } catch (const std::runtime_error&) {
    // A runtime_error is not reported here. The null model makes open_music read the file again
    // and report what is wrong with it.
    s.model = nullptr;
  }
  return s;
}

OpenedMusic open_music(const PlaybackOptions& o, const SharedSong* shared) {
  // Without --duration there is no limit to compare with, so the fade is left alone; a fade not
  // given is negative and passes.
  if (o.duration > 0 && o.fade > o.duration) fail_command("--fade is longer than --duration", kExitUsage);
  OpenedMusic m;
  std::vector<std::uint8_t> bytes;
  if (shared != nullptr && shared->model) {
    m.id = shared->id;
  } else {
    // From here a null `shared` means that `bytes` holds the song, also when the caller passed a
    // SharedSong without a model; the choice of constructor below depends on it.
    shared = nullptr;
    io::Input in = read_input_file(o.file, o.max_size);
    m.id = in.id;
    bytes = std::move(in.bytes);
  }
  try {
    if (shared != nullptr)
      m.engine = std::make_unique<player::Engine>(shared->model, settings_for(o));
    else
      m.engine = std::make_unique<player::Engine>(bytes.data(), bytes.size(), settings_for(o));
  } catch (const player::LoadError& e) {
    // A bad argument is a usage error and says nothing of the file; other load faults are blamed
    // on the file and end with the status for bad input.
    if (e.fault == player::Fault::kArgument) fail_command(e.what(), kExitUsage);
    fail_command(o.file + ": " + e.what(), kExitBadInput);
  } catch (const host::BackendError& e) {
    fail_command(std::string("--image: ") + e.what(), kExitBadInput);
  }
  const player::Engine& engine = *m.engine;
  // Warnings about the file are written even with -q, unlike the reason for the channel below.
  for (const std::string& w : engine.read_warnings()) note(o.file + ": warning: " + w);
  if (says_reason(engine.settings()) && !quiet()) note(engine.channel_reason());
  if (verbose()) note(engine.channel_scores());
  // A channel without notes cannot sound: say so before any output exists.
  if (!o.allow_silence && engine.facts().notes[engine.channel() - 1] == 0)
    fail_command(o.file + ": sequence " + std::to_string(o.sequence) + ": nothing would sound: " + silence_hint(engine),
                 kExitBadInput);
  return m;
}

// Takes the same options as open_music but builds no engine: only the sequence and the channel
// choice are handed on, so tempo, loops and --image have no effect here. It does not refuse a
// silent channel, and each LoadError ends with the status for bad input.
LoadedMusic load_music(const PlaybackOptions& o) {
  LoadedMusic m;
  try {
    io::Input in = read_input_file(o.file, o.max_size);
    const player::Settings settings = settings_for(o);
    player::Song song = player::load_song(in.bytes.data(), in.bytes.size(), o.sequence, settings.channel,
                                          settings.channels, settings.top_line);
    m.model = song.model;
    m.id = in.id;
    m.sequence = song.sequence;
    m.channel = song.channel;
    for (const std::string& w : song.read_warnings) note(o.file + ": warning: " + w);
    // Kept in the result even when -q stops it from being printed below; it stays empty for a
    // channel given as a plain number.
    if (says_reason(settings)) m.channel_reason = song.channel_reason;
    if (verbose()) note(song.channel_scores);
    if (song.arrangement) m.arrangement = song.arrangement->bytes();
  } catch (const player::LoadError& e) {
    fail_command(o.file + ": " + e.what(), kExitBadInput);
  }
  if (!m.channel_reason.empty() && !quiet()) note(m.channel_reason);
  return m;
}

// Suggests the channel with the most notes, percussion left out. With 40 notes on channel 3, 90 on
// channel 10 and the engine on channel 2, it proposes --channel 3. On a tie the lower channel
// wins.
std::string silence_hint(const player::Engine& e) {
  const auto& notes = e.facts().notes;
  std::uint32_t busiest = 0;
  for (std::uint32_t c = 0; c < 16; ++c)
    if (c + 1 != kPercussionChannel && notes[c] > notes[busiest]) busiest = c;
  std::string hint = "no note sounded on channel " + std::to_string(e.channel()) + "; ";
  if (notes[busiest] > 0 && busiest + 1 != e.channel())
    return hint + "channel " + std::to_string(busiest + 1) + " has " + std::to_string(notes[busiest]) +
           (notes[busiest] == 1 ? " note" : " notes") + ": try --channel " + std::to_string(busiest + 1) + " (or --allow-silence)";
  // When only percussion has notes, `busiest` is still 0 with a count of 0, so channel 10 has to
  // be tested separately.
  if (notes[kPercussionChannel - 1] > 0)
    return hint + "the notes are all on channel 10, the percussion channel: try --channel 10 (or --allow-silence)";
  return hint + "the sequence has no notes to sound (use --allow-silence to render it anyway)";
}

// Says why a song was ended early, as a tail that starts with "; " to follow other text, such as
// "; the endless loop played 2 passes, then faded over 5 s". Ends other than the three below give
// an empty string.
std::string end_text(const player::Engine& e) {
  // The engine counts service calls; dividing by their rate gives the position in seconds.
  const double at = static_cast<double>(e.calls()) / audio::kServiceHz;
  const player::Settings& s = e.settings();
  std::ostringstream out;
  switch (e.end()) {
    case player::End::kLoops:
      out << "; the endless loop played " << s.loops << (s.loops == 1 ? " pass" : " passes") << ", then faded over "
          << s.fade << " s";
      break;
    case player::End::kLimit:
      out << "; cut at " << clock_text(at) << " (the sequence was still playing";
      if (s.limit_fade > 0) out << ", faded over the last " << s.limit_fade << " s";
      out << ")";
      break;
    case player::End::kSafety:
      out << "; cut at " << clock_text(at) << " by the safety cap";
      break;
    default: break;
  }
  return out.str();
}

void add_channel_option(CLI::App& cmd, std::string& channel) {
  cmd.add_option("--channel", channel,
                 "What the speaker sounds (the driver sounds channel 2; the host swaps it with the channel chosen): "
                 "auto (the default): the channel that carries the tune, said on standard error with the reason, "
                 "as its top line when it has chords; a channel 1-16 (2: as the file has it); N:top or a list "
                 "N,M,...:top: at each moment the highest note of those channels; or top: the highest note of all "
                 "channels but percussion (10)")
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            // Runs the parser only for its error text and drops the result; the option keeps the
            // string as typed. An empty return accepts the value. "3,5" is answered with "a list
            // of channels plays as its top line: add :top, not '3,5'".
            std::string bad;
            parse_channel(v, &bad);
            return bad.empty() ? std::string() : bad + ", not '" + io::excerpt(v) + "'";
          },
          "auto|1-16|N,...:top|top"));
}

// A null `many` gives a command that takes one file and a numeric sequence; otherwise the files go
// into the list and -s also accepts "all". The options are bound by reference, so `o` and `many`
// must outlive the parsing of the command line.
void add_playback_options(CLI::App& cmd, PlaybackOptions& o, FileList* many) {
  constexpr std::int64_t kMaxSequence = kMaxSequenceNumber;
  if (many == nullptr) {
    cmd.add_option("FILE", o.file, "XMID or Standard MIDI file")->required();
    cmd.add_option("-s,--sequence", o.sequence, "Sequence number in the file (from 0)")
        ->capture_default_str()
        ->check(whole_number_in(0, kMaxSequence));
  } else {
    cmd.add_option("FILE", many->files, "XMID or Standard MIDI files (several: one output each)")->required();
    const CLI::Validator number = whole_number_in(0, kMaxSequence);
    cmd.add_option_function<std::string>(
           "-s,--sequence",
           [&o, many](const std::string& v) {
             many->all_sequences = v == "all";
             // The check attached below runs before this function, so the text is known to be a
             // number in range. With "all" the sequence in `o` is left as it was.
             if (!many->all_sequences) o.sequence = static_cast<std::uint32_t>(std::stoul(v));
           },
           "Sequence number in each file (from 0), or all: every sequence, one output each (default: 0)")
        ->check(CLI::Validator(
            [number](std::string& v) -> std::string {
              if (v == "all") return {};
              // A validator may rewrite the string it is given, so it works on a copy.
              std::string copy = v;
              const std::string error = number(copy);
              return error.empty() ? std::string() : error + " or all";
            },
            "N|all"));
  }
  cmd.add_option("--rate", o.rate, "Sample rate in Hz, 8000 to 192000")
      ->capture_default_str()
      ->check(whole_number_in(player::kMinRate, player::kMaxRate));
  add_channel_option(cmd, o.channel);
  cmd.add_option("--tempo", o.tempo, "Relative tempo in percent (seq_tempo_set), 1 to 1000")
      ->capture_default_str()
      ->check(whole_number_in(player::kMinTempo, player::kMaxTempo));
  cmd.add_option("--loops", o.loops,
                 "Passes of an endless loop before the fade that ends the song (a song that ends by itself plays "
                 "to its end)")
      ->capture_default_str()
      ->check(whole_number_in(1, 1000));
  // The lower bound is above zero, which lets open_music take a duration above 0 to mean that one
  // was given.
  cmd.add_option("--duration", o.duration,
                 "Longest length in seconds: a song still playing then is cut; an endless song plays this long "
                 "instead of its loops (default: none, a song plays to its end)")
      ->check(number_in(0.01, player::kMaxLimitSeconds, "seconds"));
  // Zero is a valid answer and asks for no fade; negative values are refused, which leaves them
  // free to mean "not given" in settings_for.
  cmd.add_option("--fade", o.fade,
                 "Seconds of fade before an end that cuts the song, up to 60 (default: 5 after the loops of an "
                 "endless song; none at a --duration cut)")
      ->check(number_in(0.0, 60.0, "seconds"));
  cmd.add_flag("--allow-silence", o.allow_silence, "Render even when no note sounds (else that is an error)");
  cmd.add_option("--image", o.driver_image, image_option_help())->type_name("IMAGE");
  cmd.add_option("--speaker", o.speaker, "Response: flat, or pc (high-pass 120 Hz, low-pass 4.3 kHz)")
      ->capture_default_str()
      ->check(CLI::IsMember({"flat", "pc"}));
  add_max_size_option(cmd, o.max_size);
}


}  // namespace spkdrv::cli
