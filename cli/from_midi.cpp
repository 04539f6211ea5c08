// spkdrv from-midi IN.mid... -o OUT.xmi: Standard MIDI Files into one XMID
// file, with the conversion every command uses (formats/midi_to_xmid.h).
#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "cli/music_session.h"
#include "cli/options.h"
#include "cli/output_file.h"
#include "formats/midi_to_xmid.h"
#include "formats/xmid_writer.h"
#include "song/speaker_line.h"

namespace spkdrv::cli {

namespace {

struct FromMidiArgs {
  std::vector<std::string> inputs;
  std::string output;
  bool keep = false;
  bool force = false;
  std::uint64_t max_size = 0;
  bool for_speaker = false;
  // Empty means the option was not given; from_midi relies on that to refuse it without
  // --for-speaker.
  std::string channel;
};

// Every sequence with what the speaker plays of it on its own channel 2
// (song/speaker_line.h), said one line a sequence.
formats::Bytes for_speaker(const formats::Bytes& xmid, std::uint32_t sequences, const std::string& channel) {
  const ChannelSetting c = parse_channel(channel);
  const song::ChannelRequest request = song::channel_request(c.channel, c.channels, c.top);
  std::vector<formats::Bytes> forms;
  // Form n of the result is made from sequence n of the input, so sequence numbers stay the same.
  // The first sequence that raises a SongError ends the command, and the message gives its number.
  for (std::uint32_t n = 0; n < sequences; ++n) {
    try {
      const song::SpeakerLine line = song::speaker_line(xmid, n, request);
      forms.push_back(song::speaker_file(xmid, n, line));
      // Goes to standard error because the XMID itself may be going to standard output. The number
      // is put in front only when there are several: three sequences give "sequence 0: " to
      // "sequence 2: ", a single one gives just the reason.
      if (!quiet()) std::cerr << (sequences > 1 ? "sequence " + std::to_string(n) + ": " : "") << line.reason << "\n";
    } catch (const song::SongError& e) {
      fail_command("sequence " + std::to_string(n) + ": " + e.what(), kExitBadInput);
    }
  }
  return formats::write_xmid_forms(forms);
}

// Reads every input before converting any, and writes only as the last step before the summary, so
// a malformed input or a failed conversion leaves the output file untouched.
void from_midi(const FromMidiArgs& a) {
  formats::FromMidiOptions options;
  options.keep_sequencer_controllers = a.keep;
  std::vector<formats::Smf> files;
  for (const std::string& path : a.inputs) {
    try {
      const std::vector<std::uint8_t> bytes = read_input_file(path, a.max_size).bytes;
      files.push_back(formats::read_midi_file(bytes.data(), bytes.size()));
      if (!quiet())
        for (const std::string& w : formats::leniency_warnings(files.back().lenient))
          std::cerr << path << ": warning: " << w << "\n";
    } catch (const formats::FormatError& e) {
      fail_command(path + ": " + e.what(), kExitBadInput);
    }
  }
  // Only for_speaker reads the channel, so without this check the option would be ignored
  // silently.
  if (!a.channel.empty() && !a.for_speaker) fail_command("--channel goes with --for-speaker", kExitUsage);
  formats::Conversion c;
  try {
    c = formats::smf_to_xmid(files, options);
  } catch (const formats::FormatError& e) {
    // With several inputs the error comes from converting them together, so no single path is
    // named.
    fail_command((a.inputs.size() == 1 ? a.inputs[0] + ": " : std::string()) + e.what(), kExitBadInput);
  }
  // The count comes from the conversion, not from the number of inputs, since one format 2 file
  // can give several sequences. Only the bytes are replaced: c.counts, and so the summary below,
  // still describes the full conversion.
  if (a.for_speaker) c.xmid = for_speaker(c.xmid, static_cast<std::uint32_t>(c.counts.sequences), a.channel);
  write_output_file(a.output, c.xmid, a.force);
  if (quiet()) return;
  std::cerr << (a.output == "-" ? std::string("standard output") : a.output) << ": "
            << formats::summary_text(c.counts, options) << "\n";
}

}  // namespace

void add_from_midi_command(CLI::App& app) {
  // Shared because parsing fills the fields after this function has returned; the callback's copy
  // of the pointer keeps them alive until then.
  auto a = std::make_shared<FromMidiArgs>();
  CLI::App* cmd = app.add_subcommand("from-midi", "Convert Standard MIDI Files into one XMID file");
  cmd->add_option("IN", a->inputs, "Standard MIDI Files (several, or a format 2 file: one sequence each)")
      ->required();
  cmd->add_option("-o,--output", a->output, "XMID file to write (- for standard output)")->required();
  cmd->add_flag("--keep-sequencer-controllers", a->keep,
                "keep controllers 110-112 and 115-119, which the sequencer acts on (locks, loops, triggers...)");
  cmd->add_flag("--for-speaker", a->for_speaker,
                "write what render plays (the channel chosen, or its top line) on channel 2 itself, so that any host "
                "of the driver plays it as written");
  add_channel_option(*cmd, a->channel);
  cmd->add_flag("--force", a->force, "Overwrite an existing output file");
  add_max_size_option(*cmd, a->max_size);
  cmd->callback([a]() { from_midi(*a); });
}

}  // namespace spkdrv::cli
