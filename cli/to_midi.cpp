// spkdrv to-midi IN.xmi [-s N] -o OUT.mid: one sequence of an XMID file as a
// Standard MIDI File (formats/xmid_to_midi.h), read from the song model the
// player builds: the sequence is the one its index finds.
#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "cli/music_session.h"
#include "cli/options.h"
#include "cli/output_file.h"
#include "formats/xmid_to_midi.h"
#include "player/engine.h"

namespace spkdrv::cli {

namespace {

// Filled by the option parser and read once parsing is done; the defaults stand for options that
// are left out.
struct ToMidiArgs {
  std::string input;
  std::string output;
  std::uint32_t sequence = 0;
  bool format0 = false;
  bool force = false;
  std::uint64_t max_size = 0;
};

// Converts the whole sequence in memory before the output is touched, so that input which fails to
// load or convert leaves no partial file. The handlers rely on fail_command() not returning, as
// smf would still be empty when written.
void to_midi(const ToMidiArgs& a) {
  formats::ToMidiOptions options;
  options.sequence = a.sequence;
  options.format0 = a.format0;
  formats::ToMidiCounts counts;
  formats::Bytes smf;
  try {
    std::shared_ptr<const song::Song> model;
    {
      // `in` ends with this block while model->bytes() is read further on, so the model must not
      // depend on the input buffer.
      const io::Input in = read_input_file(a.input, a.max_size);
      model = player::open_song(in.bytes.data(), in.bytes.size());
    }
    for (const std::string& w : model->read_warnings()) note(a.input + ": warning: " + w);
    options.form = model->form(a.sequence);
    smf = formats::write_smf(formats::xmid_to_smf(model->bytes(), options, &counts));
  } catch (const player::LoadError& e) {
    fail_command(a.input + ": " + e.what(), kExitBadInput);
  } catch (const song::SongError& e) {
    fail_command(a.input + ": " + e.what(), kExitBadInput);
  } catch (const formats::FormatError& e) {
    fail_command(a.input + ": " + e.what(), kExitBadInput);
  }
  write_output_file(a.output, smf, a.force);
  if (quiet()) return;
  // The summary goes to standard error because the MIDI file itself may be on standard output.
  std::cerr << (a.output == "-" ? std::string("standard output") : a.output) << ": format "
            << (a.format0 ? 0 : 1) << ", sequence " << a.sequence << ", " << clock_text(static_cast<double>(counts.ticks) / song::kTicksPerSecond) << ", "
            << counts.notes << (counts.notes == 1 ? " note" : " notes");
  // These counts appear only when they are above zero, so a plain conversion ends its line after
  // the notes.
  if (counts.cut_at_end > 0) std::cerr << "; " << counts.cut_at_end << " cut at the end of track";
  if (counts.markers > 0) std::cerr << "; " << counts.markers << " marked places as markers";
  if (counts.dropped > 0) std::cerr << "; dropped " << counts.dropped << " system events other than SysEx";
  std::cerr << "\n";
}

}  // namespace

void add_to_midi_command(CLI::App& app) {
  // The parser stores values through references into this object after the function has returned;
  // the callback's copy of the shared pointer keeps it alive until then.
  auto a = std::make_shared<ToMidiArgs>();
  CLI::App* cmd = app.add_subcommand("to-midi", "Convert one sequence of an XMID file into a Standard MIDI File");
  cmd->add_option("IN", a->input, "XMID file")->required();
  cmd->add_option("-s,--sequence", a->sequence, "sequence number, from 0");
  cmd->add_option("-o,--output", a->output, "MIDI file to write (- for standard output)")->required();
  cmd->add_flag("--format0", a->format0, "write format 0 (one track) instead of format 1");
  cmd->add_flag("--force", a->force, "Overwrite an existing output file");
  add_max_size_option(*cmd, a->max_size);
  cmd->callback([a]() { to_midi(*a); });
}

}  // namespace spkdrv::cli
