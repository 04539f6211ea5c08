// spkdrv dump FILE [-s N] [--json] and spkdrv asm TEXT -o FILE: an XMID file
// as text and back (formats/xmid_text.h). dump takes a Standard MIDI File
// too, converted as from-midi converts it.
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/music_session.h"
#include "cli/options.h"
#include "cli/output_file.h"
#include "formats/xmid_text.h"
#include "io/input.h"

namespace spkdrv::cli {

namespace {

struct DumpArgs {
  std::string input;
  std::optional<std::uint32_t> sequence;
  bool json = false;
  std::uint64_t max_size = 0;
};

nlohmann::ordered_json to_json(const formats::DumpNode& n) {
  nlohmann::ordered_json j;
  j["kind"] = n.kind;
  if (n.kind != "file") j["offset"] = n.offset;
  if (n.tick) {
    j["tick"] = *n.tick;
    j["seconds"] = static_cast<double>(*n.tick) / song::kTicksPerSecond;
  }
  for (const formats::DumpField& f : n.fields) {
    if (f.number) j[f.name] = nlohmann::ordered_json::parse(f.value);
    else j[f.name] = f.value;
  }
  if (!n.statement.empty()) j["text"] = n.statement;
  if (!n.comment.empty()) j["comment"] = n.comment;
  if (!n.children.empty()) {
    auto& c = j["children"] = nlohmann::ordered_json::array();
    for (const formats::DumpNode& child : n.children) c.push_back(to_json(child));
  }
  return j;
}

void dump(const DumpArgs& a) {
  formats::DumpNode root;
  try {
    const auto xmid = song_image(read_input_file(a.input, a.max_size).bytes);
    formats::DumpOptions o;
    o.sequence = a.sequence;
    root = formats::dump_xmid(xmid, o);
  } catch (const InputError& e) {
    fail_command(a.input + ": " + e.what(), kExitBadInput);
  } catch (const formats::FormatError& e) {
    fail_command(a.input + ": " + e.what(), kExitBadInput);
  }
  if (a.json) {
    auto j = to_json(root);
    j["file"] = a.input;
    std::cout << j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
  } else {
    std::cout << "# spkdrv dump of " << a.input << (a.sequence ? ", sequence " + std::to_string(*a.sequence) : "")
              << ": " << root.comment << "; `spkdrv asm` turns this text back into the bytes\n"
              << formats::dump_text(root);
  }
  std::cout.flush();
  if (!std::cout) fail_command("standard output: cannot be written", kExitBadInput);
}

struct AsmArgs {
  std::string input;
  std::string output;
  std::string script;
  bool force = false;
};

void assemble(const AsmArgs& a) {
  const io::Input in = io::read_file(a.input, io::kTextSource);
  if (!in.ok()) fail_command(a.input + ": " + in.error, kExitBadInput);
  const std::string source(in.bytes.begin(), in.bytes.end());
  formats::Bytes bytes;
  try {
    bytes = formats::assemble(source);
    if (!a.script.empty()) {
      const std::string line = formats::host_script_bytes(a.script, bytes);
      bytes.assign(line.begin(), line.end());
    }
  } catch (const formats::SourceError& e) {
    std::cerr << a.input << ":" << e.line() << ": error: " << e.what() << "\n";
    throw CommandFailed(kExitBadInput);
  } catch (const std::invalid_argument& e) {
    fail_command(std::string("--script: ") + e.what(), kExitUsage);
  }
  write_output_file(a.output, bytes, a.force);
}

}  // namespace

void add_dump_command(CLI::App& app) {
  auto a = std::make_shared<DumpArgs>();
  CLI::App* cmd = app.add_subcommand("dump", "Show every chunk and event of an XMID file in the text form of asm");
  cmd->add_option("FILE", a->input, "XMID or Standard MIDI file")->required();
  cmd->add_option("-s,--sequence", a->sequence, "only this sequence (from 0)");
  cmd->add_flag("--json", a->json, "print the chunks and events as JSON");
  add_max_size_option(*cmd, a->max_size);
  cmd->callback([a]() { dump(*a); });
}

void add_asm_command(CLI::App& app) {
  auto a = std::make_shared<AsmArgs>();
  CLI::App* cmd = app.add_subcommand("asm", "Assemble the text form (as dump writes it) into an XMID file");
  cmd->add_option("TEXT", a->input, "text source")->required();
  cmd->add_option("-o,--output", a->output, "file to write (- for standard output)")->required();
  cmd->add_option("--script", a->script, "write a host-script `bytes NAME ...` line instead of binary");
  cmd->add_flag("--force", a->force, "Overwrite an existing output file");
  cmd->callback([a]() { assemble(*a); });
}

}  // namespace spkdrv::cli
