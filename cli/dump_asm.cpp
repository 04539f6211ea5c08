// spkdrv dump FILE [-s N] [--json] and spkdrv asm TEXT -o FILE: an XMID file
// as text and back (formats/xmid_text.h). dump reads the song model the
// player builds (a Standard MIDI File converted as from-midi converts it),
// and takes its sequence numbers from the model's index; other bytes that
// the model refuses are still dumped, byte for byte, with the reason in the
// first line.
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/music_session.h"
#include "cli/options.h"
#include "cli/output_file.h"
#include "formats/detect.h"
#include "formats/xmid_text.h"
#include "io/input.h"
#include "player/engine.h"

namespace spkdrv::cli {

namespace {

struct DumpArgs {
  std::string input;
  std::optional<std::uint32_t> sequence;
  bool json = false;
  std::uint64_t max_size = 0;
};

using Json = nlohmann::ordered_json;

std::string json_text(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A node's own members (its children apart) as JSON.
Json node_json(const formats::DumpNode& n) {
  Json j;
  j["kind"] = n.kind;
  if (n.kind != "file") j["offset"] = n.offset;
  if (n.tick) {
    j["tick"] = *n.tick;
    j["seconds"] = static_cast<double>(*n.tick) / song::kTicksPerSecond;
  }
  for (const formats::DumpField& f : n.fields) {
    if (f.number) j[f.name] = Json::parse(f.value);
    else j[f.name] = f.value;
  }
  if (!n.statement.empty()) j["text"] = n.statement;
  if (!n.comment.empty()) j["comment"] = n.comment;
  return j;
}

// Writes the dump as one JSON object, indented by two, as the walk gives
// the nodes: each node an object whose "children" (when it has any) come
// after its own members; the file's object ends with "file", the input's name.
class JsonWriter final : public formats::DumpSink {
 public:
  // `refused`: why the player refuses the file, as "refused" of the top object.
  JsonWriter(std::ostream& out, std::string input, std::string refused)
      : out_(out), input_(std::move(input)), refused_(std::move(refused)) {}

  void enter(const formats::DumpNode& n) override {
    std::size_t indent = 0;
    if (!open_.empty()) {
      Open& parent = open_.back();
      out_ << (parent.children ? ",\n" : ",\n" + pad(parent.indent + 2) + "\"children\": [\n");
      parent.children = true;
      indent = parent.indent + 4;
      out_ << pad(indent);
    }
    out_ << "{";
    const char* comma = "\n";
    Json j = node_json(n);
    if (n.kind == "file" && !refused_.empty()) j["refused"] = refused_;
    for (const auto& [key, value] : j.items()) {
      out_ << comma << pad(indent + 2) << json_text(key) << ": " << json_text(value);
      comma = ",\n";
    }
    open_.push_back({indent, false});
  }

  void leave(const formats::DumpNode&) override {
    const Open o = open_.back();
    open_.pop_back();
    if (o.children) out_ << "\n" << pad(o.indent + 2) << "]";
    if (open_.empty()) out_ << ",\n" << pad(o.indent + 2) << "\"file\": " << json_text(input_);
    out_ << "\n" << pad(o.indent) << "}";
  }

 private:
  struct Open {
    std::size_t indent;
    bool children;
  };
  static std::string pad(std::size_t n) { return std::string(n, ' '); }
  std::ostream& out_;
  std::string input_;
  std::string refused_;
  std::vector<Open> open_;
};

// The text form, after a line that names the input.
class TextWriter final : public formats::DumpSink {
 public:
  TextWriter(std::ostream& out, const DumpArgs& a, const std::string& refused)
      : out_(out), text_(out), args_(a), refused_(refused) {}
  void enter(const formats::DumpNode& n) override {
    if (n.kind == "file")
      out_ << "# spkdrv dump of " << args_.input
           << (args_.sequence ? ", sequence " + std::to_string(*args_.sequence) : "") << ": " << n.comment
           << (refused_.empty() ? "" : "; the player refuses it: " + refused_)
           << "; `spkdrv asm` turns this text back into the bytes\n";
    text_.enter(n);
  }
  void leave(const formats::DumpNode& n) override { text_.leave(n); }

 private:
  std::ostream& out_;
  formats::DumpTextWriter text_;
  const DumpArgs& args_;
  const std::string& refused_;
};

// The dump is written as the file is walked, so it needs memory in
// proportion to the file, not to the text.
void dump(const DumpArgs& a) {
  formats::Bytes file = read_input_file(a.input, a.max_size).bytes;
  std::shared_ptr<const song::Song> model;
  std::string refused;
  try {
    model = player::open_song(file.data(), file.size());
    file = {};  // the model holds the image
  } catch (const player::LoadError& e) {
    // Bytes that are not Standard MIDI reach the model as they are: those
    // it refuses are still shown, as the chunks and bytes they hold. A MIDI
    // file that cannot be converted has no XMID to show.
    if (e.fault == player::Fault::kTooLarge || file.empty() || a.sequence ||
        formats::detect_format(file.data(), file.size()).format == formats::SongFormat::smf)
      fail_command(a.input + ": " + e.what(), kExitBadInput);
    refused = e.what();
  }
  if (model) {
    for (const std::string& w : model->read_warnings()) note(a.input + ": warning: " + w);
    if (a.sequence && *a.sequence >= model->sequence_count()) {
      try {
        model->form(*a.sequence);
      } catch (const song::SongError& e) {
        fail_command(a.input + ": " + e.what(), kExitBadInput);
      }
    }
  }
  formats::DumpOptions o;
  o.sequence = a.sequence;
  JsonWriter json(std::cout, a.input, refused);
  TextWriter text(std::cout, a, refused);
  formats::DumpSink& sink = a.json ? static_cast<formats::DumpSink&>(json) : text;
  try {
    if (model) formats::dump_xmid(model->bytes(), model->forms(), o, sink);
    else formats::dump_xmid(file, o, sink);
  } catch (const formats::FormatError& e) {
    fail_command(a.input + ": " + e.what(), kExitBadInput);
  }
  if (a.json) std::cout << "\n";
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
  } catch (const formats::FormatError& e) {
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
