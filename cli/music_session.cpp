#include "cli/music_session.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "cli/commands.h"
#include "cli/options.h"
#include "io/excerpt.h"
#include "formats/midi_to_xmid.h"
#include "host/emulated_backend.h"
#include "host/native_backend.h"
#include "song/channel_choice.h"
#include "song/top_line.h"
#include "xmid_report.h"

namespace spkdrv::cli {

namespace {

constexpr std::uint32_t kNoHandle = 0xFFFFFFFF;
constexpr std::uint32_t kSpeakerChannel = 1;  // the sequence channel index the driver sounds
constexpr std::uint32_t kIndirectValues = 256;

}  // namespace

io::Input read_input_file(const std::string& path, std::uint64_t max_size) {
  io::Input in = io::read_file(path, io::kSong, max_size);
  if (!in.ok()) throw InputError(in.error);
  return in;
}

std::vector<std::uint8_t> song_image(std::vector<std::uint8_t> bytes) {
  try {
    return formats::song_as_xmid(std::move(bytes));
  } catch (const formats::FormatError& e) {
    throw InputError(e.what());
  } catch (const formats::LimitError& e) {
    throw InputError(e.what());
  }
}

SequenceFacts check_sequence(const std::vector<std::uint8_t>& image, std::uint32_t n) {
  info::FileReport report;
  try {
    report = info::analyse_sequence(image, n);
  } catch (const info::FileFault& e) {
    throw InputError(e.what());
  }
  SequenceFacts facts;
  facts.sequences = report.sequence_count;
  if (report.sequences.empty()) {
    throw InputError("has " + std::to_string(facts.sequences) + " sequence" + (facts.sequences == 1 ? "" : "s") +
                     " (0 to " + std::to_string(facts.sequences - 1) + "); there is no sequence " + std::to_string(n));
  }
  facts.notes = report.sequences.front().notes;
  return facts;
}

LoadedMusic load_music(const PlaybackOptions& o) {
  LoadedMusic m;
  m.sequence = o.sequence;
  try {
    io::Input in = read_input_file(o.file, o.max_size);
    m.id = in.id;
    m.image = song_image(std::move(in.bytes));
    m.facts = check_sequence(m.image, o.sequence);
    if (o.channel == "top") {
      song::TopLineFile top = song::top_line_file(m.image, o.sequence);
      m.image = std::move(top.file);
      m.sequence = 0;
      m.channel = kSpeakerChannel;
      m.channel_reason = top.reason;
    } else if (o.channel.empty() || o.channel == "auto") {
      const song::ChannelChoice choice = song::choose_channel(m.image, o.sequence);
      m.channel = choice.channel;
      m.channel_reason = choice.reason;
    } else {
      m.channel = static_cast<std::uint32_t>(std::stoul(o.channel)) - 1;
    }
  } catch (const InputError& e) {
    fail_command(o.file + ": " + e.what(), kExitBadInput);
  } catch (const song::SongError& e) {
    fail_command(o.file + ": " + e.what(), kExitBadInput);
  }
  if (!m.channel_reason.empty() && !quiet()) std::cerr << m.channel_reason << "\n";
  if (!o.driver_image.empty()) {
    // Loaded once here, so that a bad image is reported before any output.
    try {
      host::HostEnvironment env;
      host::EmulatedBackend check(env, o.driver_image);
    } catch (const std::runtime_error& e) {
      fail_command(std::string("--image: ") + e.what(), kExitBadInput);
    }
  }
  return m;
}

void add_channel_option(CLI::App& cmd, std::string& channel) {
  cmd.add_option("--channel", channel,
                 "What the speaker sounds (the driver sounds channel 2; the host swaps it with the channel chosen): "
                 "auto (the default): the channel that carries the tune, said on standard error with the reason; "
                 "a channel 1-16 (2: as the file has it); or top: at each moment the highest note of all channels "
                 "but percussion (10)")
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            if (v == "auto" || v == "top") return {};
            if (v.empty() || v.size() > 2 || v.find_first_not_of("0123456789") != std::string::npos ||
                std::stoul(v) < 1 || std::stoul(v) > 16)
              return "must be a channel 1 to 16, auto or top, not '" + io::excerpt(v) + "'";
            return {};
          },
          "auto|1-16|top"));
}

void add_playback_options(CLI::App& cmd, PlaybackOptions& o) {
  cmd.add_option("FILE", o.file, "XMID file")->required();
  cmd.add_option("-s,--sequence", o.sequence, "Sequence number in the file (from 0)")
      ->capture_default_str()
      ->check(whole_number_in(0, 65535));
  cmd.add_option("--rate", o.rate, "Sample rate in Hz, 8000 to 192000")
      ->capture_default_str()
      ->check(whole_number_in(kMinRate, kMaxRate));
  add_channel_option(cmd, o.channel);
  cmd.add_option("--tempo", o.tempo, "Relative tempo in percent (seq_tempo_set), 1 to 1000")
      ->capture_default_str()
      ->check(whole_number_in(1, 1000));
  cmd.add_option("--duration", o.duration, "Longest length in seconds; a sequence still playing then is cut")
      ->capture_default_str()
      ->check(number_in(0.01, 86'400.0, "seconds"));
  // render holds the fade's length of samples back until it knows whether a
  // cut comes, so the fade is bounded (a minute is 11 MiB of samples).
  cmd.add_option("--fade", o.fade, "Seconds to fade out before a cut (only when the duration cuts), up to 60")
      ->capture_default_str()
      ->check(number_in(0.0, 60.0, "seconds"));
  cmd.add_option("--image", o.driver_image,
                 "Play through the i386 driver image IMAGE (its relocations in the .rel file beside it) in the x86 "
                 "emulator instead of the native driver")
      ->type_name("IMAGE");
  cmd.add_option("--speaker", o.speaker, "Response: flat, or pc (high-pass 120 Hz, low-pass 4.3 kHz)")
      ->capture_default_str()
      ->check(CLI::IsMember({"flat", "pc"}));
  add_max_size_option(cmd, o.max_size);
}

audio::StreamSettings stream_settings(const PlaybackOptions& o) {
  audio::StreamSettings s;
  s.render.rate = o.rate;
  s.render.speaker = o.speaker == "pc" ? audio::SpeakerResponse::kPc : audio::SpeakerResponse::kFlat;
  s.max_calls = static_cast<std::uint64_t>(std::llround(o.duration * audio::kServiceHz));
  if (s.max_calls == 0) s.max_calls = 1;
  s.fade_seconds = o.fade;
  return s;
}

std::string clock_text(double seconds) {
  const auto centis = static_cast<long long>(std::llround(seconds * 100));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld.%02lld", centis / 6000, centis / 100 % 60, centis % 100);
  return buf;
}

void MusicSession::Probe::message(std::uint8_t status, std::uint8_t, std::uint8_t data2) {
  if (status == (0x90 | kSpeakerChannel) && data2 > 0) ++notes;
}

MusicSession::MusicSession(const std::vector<std::uint8_t>& image, std::uint32_t sequence, std::uint32_t channel,
                           std::int32_t tempo, PortListener listener, const std::string& driver_image) {
  if (driver_image.empty()) {
    backend_ = std::make_unique<host::NativeBackend>(env_);
  } else {
    backend_ = std::make_unique<host::EmulatedBackend>(env_, driver_image);
  }
  env_.trace = &probe_;
  if (listener)
    env_.pc.set_listener([l = std::move(listener)](std::uint64_t, std::uint16_t p, std::uint8_t v) { l(p, v); });
  call(fn::kDrvInit, {});
  const HostAddr file = env_.memory.lend("file", image);
  const std::uint32_t state_size = call(fn::kDrvStateSize, {});
  const HostAddr state = env_.memory.lend("state", std::vector<std::uint8_t>(state_size, 0));
  const HostAddr values = env_.memory.lend("values", std::vector<std::uint8_t>(kIndirectValues, 0));
  handle_ = call(fn::kSeqAttach, {file, sequence, state, values});
  if (handle_ == kNoHandle) throw InputError("sequence " + std::to_string(sequence) + " was refused by the driver");
  call(fn::kSeqPlay, {handle_});
  // seq_play resets the channel map, so the swap comes after it.
  if (channel != kSpeakerChannel) {
    call(fn::kSeqChannelMapSet, {handle_, channel + 1, kSpeakerChannel + 1});
    call(fn::kSeqChannelMapSet, {handle_, kSpeakerChannel + 1, channel + 1});
  }
  if (tempo != 100) call(fn::kSeqTempoSet, {handle_, static_cast<std::uint32_t>(tempo), 0});
}

std::uint32_t MusicSession::call(std::uint32_t number, std::initializer_list<std::uint32_t> args) {
  return backend_->call(number, 0, args.begin(), static_cast<std::uint32_t>(args.size()));
}

bool MusicSession::serve() {
  call(fn::kDrvServe, {});
  env_.pc.service_call_done();
  return call(fn::kSeqState, {handle_}) != kSequenceDone;
}

}  // namespace spkdrv::cli
