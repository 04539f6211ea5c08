/*
 * Turns the text form of an XMID file into its bytes, and separately writes a block of bytes as a
 * host script statement. Source text goes through split and tokenize into statements, which the
 * Assembler takes in order, each appending to one output buffer. A chunk opener pushes a block and
 * writes a header with a zero length; the matching end statement pops the block and patches the
 * length in. Labels and the markers that name them are gathered per FORM and joined when it
 * closes, so a marker may come before its label. Mistakes in the source are thrown as a
 * FormatError with the line.
 */
#include "formats/xmid_text.h"

#include <cctype>
#include <charconv>
#include <map>
#include <optional>

#include "formats/smf.h"
#include "formats/xmid_writer.h"
#include "io/excerpt.h"
#include "io/input.h"

namespace spkdrv::formats {

namespace {

struct Token {
  std::string text;
  // Tells a quoted word from a bare one once the quotes are gone: in a byte list, "48" in quotes
  // is the two characters 4 and 8, while a bare 48 is one byte of that hex value.
  bool quoted = false;
};

// A source statement: its tokens and the line it starts on.
struct Statement {
  int line = 0;
  std::vector<Token> tokens;
};

[[noreturn]] void fail(int line, const std::string& message) { throw FormatError::source(line, message); }

// A token of the source as a message shows it: short, escaped (io/excerpt.h).
std::string shown(std::string_view token) { return io::excerpt(token); }

std::vector<Token> tokenize(int line, std::string_view text) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '#') break;
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (c == '"') {
      // The text up to the next quote is taken as it stands, with no escapes, so a quoted string
      // cannot hold a quote itself. Scanning resumes right after the closing quote: `"ab"cd` gives
      // two tokens.
      const size_t close = text.find('"', i + 1);
      if (close == std::string_view::npos) fail(line, "unterminated quoted string");
      out.push_back({std::string(text.substr(i + 1, close - i - 1)), true});
      i = close + 1;
      continue;
    }
    // A bare word runs up to a blank or `#`. A quote in the middle does not end it, so `a"b` is
    // one unquoted token of three characters.
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j])) && text[j] != '#') ++j;
    out.push_back({std::string(text.substr(i, j - i)), false});
    i = j;
  }
  return out;
}

// Splits the source into statements, joining `\` continuations.
std::vector<Statement> split(std::string_view source) {
  std::vector<Statement> out;
  int line = 0;
  std::string pending;
  int pending_line = 0;
  size_t pos = 0;
  // Going on while pos equals the size gives the empty rest after a final newline a pass of its
  // own. That pass completes a statement whose `\` stands on the last line that has a newline.
  while (pos <= source.size()) {
    size_t eol = source.find('\n', pos);
    if (eol == std::string_view::npos) eol = source.size();
    std::string_view text = source.substr(pos, eol - pos);
    pos = eol + 1;
    ++line;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // During a continuation pending holds at least the blank added below, even after a line with
    // nothing but `\`, so the whole statement keeps the number of its first line.
    if (pending.empty()) pending_line = line;
    // A `\` continues the line unless it sits inside a comment.
    const size_t hash = text.find('#');
    const std::string_view code = text.substr(0, hash);
    const size_t last = code.find_last_not_of(" \t");
    if (last != std::string_view::npos && code[last] == '\\') {
      pending.append(code.substr(0, last));
      pending.push_back(' ');
      // pos passes the size only when this line had no newline, so there is no line left to join.
      if (pos > source.size()) fail(pending_line, "line continuation at the end of the source");
      continue;
    }
    pending.append(text);
    auto tokens = tokenize(pending_line, pending);
    if (!tokens.empty()) out.push_back({pending_line, std::move(tokens)});
    pending.clear();
  }
  return out;
}

// Reads decimal, or hex after 0x, and requires that every character is used. from_chars takes no
// minus sign for an unsigned type and reports overflow, so `-1`, `12x` and a bare `0x` all fail,
// while 0x1F gives 31. The limit max is itself allowed.
uint64_t parse_number(int line, const std::string& what, const Token& t, uint64_t max) {
  std::string_view s = t.text;
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (t.quoted || s.empty() || ec != std::errc() || end != s.data() + s.size())
    fail(line, what + " must be a number, got '" + shown(t.text) + "'");
  if (v > max) fail(line, what + " must be 0-" + std::to_string(max) + ", got " + shown(t.text));
  return v;
}

bool is_hex_byte(const std::string& s) {
  return s.size() == 2 && std::isxdigit(static_cast<unsigned char>(s[0])) &&
         std::isxdigit(static_cast<unsigned char>(s[1]));
}

// Hex bytes and "quoted" ASCII strings.
Bytes parse_bytes(int line, const std::vector<Token>& tokens, size_t from) {
  // Both kinds may be mixed in one list: `41 "BC"` gives the bytes 41 42 43. Bare tokens need
  // exactly two digits, so `5` is refused rather than read as 05.
  Bytes out;
  for (size_t i = from; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.quoted) {
      out.insert(out.end(), t.text.begin(), t.text.end());
    } else if (is_hex_byte(t.text)) {
      out.push_back(static_cast<uint8_t>(std::stoul(t.text, nullptr, 16)));
    } else {
      fail(line, "expected a byte of two hex digits, got '" + shown(t.text) + "'");
    }
  }
  return out;
}

std::string parse_id(int line, const std::string& what, const Token& t) {
  if (t.text.size() != 4) fail(line, what + " must be 4 characters, got '" + shown(t.text) + "' (quote ids with blanks)");
  return t.text;
}

// Since neither `@` nor `:` can be part of a name, the marks that refer to a label or define one
// are never confused with the name itself.
bool is_name(const std::string& s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}


enum class Block { top, cat, form, chunk, rbrn, evnt };

// The names are also the tail of the closing statements: the message for an unclosed block puts
// "end" before them, so they must match the words that statement() accepts.
const char* block_name(Block b) {
  switch (b) {
    case Block::top: return "the top level";
    case Block::cat: return "cat";
    case Block::form: return "form";
    case Block::chunk: return "chunk";
    case Block::rbrn: return "rbrn";
    case Block::evnt: return "evnt";
  }
  return "?";
}

// Labels and the marker offsets waiting for them, per FORM (or file).
struct LabelScope {
  // Offsets count from the first data byte of the EVNT that holds the label, not from the start of
  // the file.
  std::map<std::string, uint32_t> labels;
  struct Fixup {
    int line;
    std::string label;
    size_t at;  // where the 32-bit little-endian offset goes
  };
  std::vector<Fixup> fixups;
};

struct Open {
  Block kind;
  int line;
  size_t start;                     // offset of the chunk header
  // Replaces only the number in the header. The bytes stay as written, so a source can describe a
  // chunk whose length field disagrees with its content.
  std::optional<uint32_t> length;   // length= override
  std::optional<uint32_t> count;    // rbrn count= override
  uint32_t markers = 0;
};

// One object serves one run: the buffer is moved out at the end, and the stacks are not reset.
class Assembler {
 public:
  Bytes run(std::string_view source) {
    // The bottom entry stands for the file itself and is never popped, as no closing statement has
    // the kind top; inside() can therefore read the back of the stack at any time. The scope
    // beside it takes labels and markers outside every FORM.
    stack_.push_back({Block::top, 0, 0, std::nullopt, std::nullopt, 0});
    scopes_.emplace_back();
    for (const Statement& s : split(source)) {
      statement(s);
      // What every command reads as a song at most: nothing larger is made
      // (a few lines of `wait 4294967295` would make gigabytes).
      if (out_.size() > io::kSong.limit)
        fail(s.line, "the file would be larger than the " + io::size_text(io::kSong.limit) + " limit for a song");
    }
    if (stack_.size() > 1) {
      const Open& o = stack_.back();
      fail(o.line, std::string(block_name(o.kind)) + " opened here is never closed (end" + block_name(o.kind) + ")");
    }
    // Each endform has already resolved and dropped its own scope, so with all blocks closed only
    // the file's scope is left.
    resolve(scopes_.back());
    return std::move(out_);
  }

 private:
  Bytes out_;
  std::vector<Open> stack_;
  std::vector<LabelScope> scopes_;
  // One value is enough, because open_chunk lets nothing open inside an EVNT.
  size_t evnt_data_ = 0;  // offset of the first data byte of the open EVNT

  Block inside() const { return stack_.back().kind; }

  void need(const Statement& s, size_t operands) const {
    if (s.tokens.size() - 1 != operands)
      fail(s.line, "'" + shown(s.tokens[0].text) + "' takes " + std::to_string(operands) + " operand" +
                       (operands == 1 ? "" : "s") + ", got " + std::to_string(s.tokens.size() - 1));
  }

  // max must not exceed 255, or the cast would drop the high bits of an accepted number.
  uint8_t num8(const Statement& s, size_t i, const char* what, uint64_t max) const {
    return static_cast<uint8_t>(parse_number(s.line, what, s.tokens[i], max));
  }

  // Splits `key=value` options off the end of a chunk opener.
  std::vector<Token> options(const Statement& s, std::optional<uint32_t>& length,
                             std::optional<uint32_t>* count) const {
    // An option is recognised wherever it stands among the operands, and the other tokens keep
    // their order. A quoted token is never an option, so an id with `=` in it can be given in
    // quotes. Callers without a count pass null, which makes `count=` an unknown option; when an
    // option is repeated, the last one wins.
    std::vector<Token> rest;
    for (size_t i = 1; i < s.tokens.size(); ++i) {
      const Token& t = s.tokens[i];
      const size_t eq = t.quoted ? std::string::npos : t.text.find('=');
      if (eq == std::string::npos) {
        rest.push_back(t);
        continue;
      }
      const std::string key = t.text.substr(0, eq);
      const Token value{t.text.substr(eq + 1), false};
      if (key == "length") {
        length = static_cast<uint32_t>(parse_number(s.line, "length", value, 0xFFFFFFFFu));
      } else if (key == "count" && count != nullptr) {
        *count = static_cast<uint32_t>(parse_number(s.line, "count", value, 0xFFFF));
      } else {
        fail(s.line, "unknown option '" + shown(key) + "'");
      }
    }
    return rest;
  }

  void open_chunk(const Statement& s, Block kind, const std::string& id, std::optional<uint32_t> length,
                  std::optional<uint32_t> count = std::nullopt) {
    const Block where = inside();
    if (where == Block::rbrn || where == Block::evnt)
      fail(s.line, "a chunk cannot stand inside " + std::string(block_name(where)));
    // The start is taken before the header is written, since close_chunk finds the length field at
    // start + 4 and the data at start + 8.
    stack_.push_back({kind, s.line, out_.size(), length, count, 0});
    out_.insert(out_.end(), id.begin(), id.end());
    append_be32(out_, 0);
  }

  void close_chunk(const Statement& s, Block kind) {
    need(s, 0);
    const Open o = stack_.back();
    if (o.kind != kind) {
      if (o.kind == Block::top) fail(s.line, "'" + shown(s.tokens[0].text) + "' without an open " + block_name(kind));
      fail(s.line, "'" + shown(s.tokens[0].text) + "' but the open block is " + block_name(o.kind) + " from line " +
                       std::to_string(o.line));
    }
    // The length leaves out the 8 header bytes but includes the type of a FORM or CAT: a `form`
    // closed at once has 12 bytes and the length 4. No padding byte is added after an odd length.
    const size_t data = out_.size() - o.start - 8;
    if (data > 0xFFFFFFFFu) fail(s.line, "chunk too large");
    put_be32(out_, o.start + 4, o.length.value_or(static_cast<uint32_t>(data)));
    // Fills the two bytes that `rbrn` reserved at the start of the data, low byte first, unlike
    // the chunk length. Only `marker` statements are counted, so `raw` bytes in the block do not
    // change the count.
    if (kind == Block::rbrn) {
      const uint32_t count = o.count.value_or(o.markers);
      out_[o.start + 8] = static_cast<uint8_t>(count);
      out_[o.start + 9] = static_cast<uint8_t>(count >> 8);
    }
    // The fixups are absolute positions in the output and must be patched before their scope is
    // dropped. A nested FORM thus never sees the labels of the outer one.
    if (kind == Block::form) {
      resolve(scopes_.back());
      scopes_.pop_back();
    }
    stack_.pop_back();
  }

  void resolve(const LabelScope& scope) {
    for (const auto& f : scope.fixups) {
      const auto it = scope.labels.find(f.label);
      if (it == scope.labels.end()) fail(f.line, "marker names the label '" + shown(f.label) + "', which is not defined");
      put_le32(out_, f.at, it->second);
    }
  }

  void container(const Statement& s, Block kind, const char* id) {
    std::optional<uint32_t> length;
    const auto rest = options(s, length, nullptr);
    if (rest.size() > 1) fail(s.line, "'" + shown(s.tokens[0].text) + "' takes at most a type");
    const std::string type = rest.empty() ? "XMID" : parse_id(s.line, "type", rest[0]);
    open_chunk(s, kind, id, length);
    out_.insert(out_.end(), type.begin(), type.end());
    // A CAT gets no scope of its own, so labels and markers directly in it belong to the enclosing
    // FORM or to the file.
    if (kind == Block::form) scopes_.emplace_back();
  }

  void statement(const Statement& s) {
    const std::string& op = s.tokens[0].text;
    if (s.tokens[0].quoted) fail(s.line, "a statement cannot start with a quoted string");

    // Allowed in every block, also inside rbrn and evnt, so that bytes with no statement of their
    // own can still be written in place.
    if (op == "raw") {
      const Bytes b = parse_bytes(s.line, s.tokens, 1);
      out_.insert(out_.end(), b.begin(), b.end());
    } else if (op == "cat") {
      container(s, Block::cat, "CAT ");
    } else if (op == "form") {
      container(s, Block::form, "FORM");
    } else if (op == "chunk") {
      std::optional<uint32_t> length;
      const auto rest = options(s, length, nullptr);
      if (rest.size() != 1) fail(s.line, "'chunk' takes an id");
      open_chunk(s, Block::chunk, parse_id(s.line, "chunk id", rest[0]), length);
    } else if (op == "timb") {
      timb(s);
    } else if (op == "rbrn") {
      std::optional<uint32_t> length, count;
      if (!options(s, length, &count).empty()) fail(s.line, "'rbrn' takes only length= and count=");
      open_chunk(s, Block::rbrn, "RBRN", length, count);
      append_le16(out_, 0);  // count, written at endrbrn
    } else if (op == "evnt") {
      std::optional<uint32_t> length;
      if (!options(s, length, nullptr).empty()) fail(s.line, "'evnt' takes only length=");
      open_chunk(s, Block::evnt, "EVNT", length);
      evnt_data_ = out_.size();
    } else if (op == "endcat") {
      close_chunk(s, Block::cat);
    } else if (op == "endform") {
      close_chunk(s, Block::form);
    } else if (op == "endchunk") {
      close_chunk(s, Block::chunk);
    } else if (op == "endrbrn") {
      close_chunk(s, Block::rbrn);
    } else if (op == "endevnt") {
      close_chunk(s, Block::evnt);
    } else if (op == "marker") {
      marker(s);
    } else {
      if (inside() != Block::evnt) fail(s.line, "unknown statement '" + shown(op) + "' outside evnt");
      event(s);
    }
  }

  void timb(const Statement& s) {
    std::optional<uint32_t> length;
    const auto rest = options(s, length, nullptr);
    if (rest.size() % 2 != 0) fail(s.line, "'timb' takes pairs of PATCH BANK");
    open_chunk(s, Block::chunk, "TIMB", length);
    // The count comes from the number of pairs: `timb 5 0 7 1` writes 02 00 05 00 07 01, with the
    // length 6.
    append_le16(out_, static_cast<uint32_t>(rest.size() / 2));
    for (const Token& t : rest) out_.push_back(static_cast<uint8_t>(parse_number(s.line, "patch or bank", t, 255)));
    // A one-line chunk: close it at once.
    put_be32(out_, stack_.back().start + 4,
             length.value_or(static_cast<uint32_t>(out_.size() - stack_.back().start - 8)));
    stack_.pop_back();
  }

  void marker(const Statement& s) {
    if (inside() != Block::rbrn) fail(s.line, "'marker' outside rbrn");
    need(s, 2);
    append_le16(out_, static_cast<uint32_t>(parse_number(s.line, "marker identifier", s.tokens[1], 0xFFFF)));
    const Token& where = s.tokens[2];
    // Four bytes are reserved at once, for a label and a number alike. A number is patched in
    // below; for a label the position is kept until resolve() knows the offset.
    const size_t at = out_.size();
    append_be32(out_, 0);
    if (!where.quoted && where.text.size() > 1 && where.text[0] == '@') {
      const std::string label = where.text.substr(1);
      if (!is_name(label)) fail(s.line, "bad label name '" + shown(label) + "'");
      scopes_.back().fixups.push_back({s.line, label, at});
    } else {
      put_le32(out_, at, static_cast<uint32_t>(parse_number(s.line, "marker offset", where, 0xFFFFFFFFu)));
    }
    ++stack_.back().markers;
  }

  void label(const Statement& s, std::string name) {
    if (!is_name(name)) fail(s.line, "bad label name '" + shown(name) + "'");
    const size_t offset = out_.size() - evnt_data_;
    // emplace leaves an existing entry alone and reports it, so a name can be defined once per
    // FORM, even across several EVNT chunks.
    if (!scopes_.back().labels.emplace(name, static_cast<uint32_t>(offset)).second)
      fail(s.line, "label '" + shown(name) + "' defined twice");
  }

  void channel_event(const Statement& s, uint8_t status, size_t data_bytes, const char* what1,
                     const char* what2) {
    need(s, 1 + data_bytes);
    encode_channel(s, status, data_bytes, what1, what2);
  }

  void encode_channel(const Statement& s, uint8_t status, size_t data_bytes, const char* what1,
                      const char* what2) {
    // The channel is at most 15 and the status has a zero low half, so the two combine without
    // loss: `cc 3 7 100` gives B3 07 64.
    out_.push_back(static_cast<uint8_t>(status | num8(s, 1, "channel index", 15)));
    out_.push_back(num8(s, 2, what1, 127));
    if (data_bytes == 2) out_.push_back(num8(s, 3, what2, 127));
  }

  void event(const Statement& s) {
    const std::string& op = s.tokens[0].text;
    if (op == "label") {
      // `label name`, `label name:` and `name:` all define the same label. A lone `:` matches none
      // of them and ends as an unknown event.
      need(s, 1);
      std::string name = s.tokens[1].text;
      if (!name.empty() && name.back() == ':') name.pop_back();
      label(s, name);
    } else if (s.tokens.size() == 1 && op.size() > 1 && op.back() == ':') {
      label(s, op.substr(0, op.size() - 1));
    } else if (op == "note") {
      need(s, 4);
      // Calls encode_channel directly, because channel_event would demand three operands and a
      // note has a fourth, its duration, written after the velocity as a variable-length quantity.
      encode_channel(s, 0x90, 2, "key", "velocity");
      append_vlq(out_, static_cast<uint32_t>(parse_number(s.line, "duration", s.tokens[4], 0xFFFFFFFFu)));
    } else if (op == "wait") {
      need(s, 1);
      uint64_t ticks = parse_number(s.line, "wait", s.tokens[1], 0xFFFFFFFFu);
      if (ticks == 0) fail(s.line, "wait needs at least 1 tick (an interval byte 00 waits one tick: use interval 0)");
      // One interval byte per 127 ticks: refused before it is made when too many.
      if (out_.size() + ticks / kMaxIntervalByte > io::kSong.limit)
        fail(s.line, "the file would be larger than the " + io::size_text(io::kSong.limit) + " limit for a song");
      append_interval(out_, ticks);
    } else if (op == "interval") {
      if (s.tokens.size() < 2) fail(s.line, "'interval' takes one or more interval bytes 0-127");
      for (size_t i = 1; i < s.tokens.size(); ++i)
        out_.push_back(static_cast<uint8_t>(parse_number(s.line, "interval byte", s.tokens[i], kMaxIntervalByte)));
    } else if (op == "cc") {
      channel_event(s, 0xB0, 2, "controller", "value");
    } else if (op == "program") {
      channel_event(s, 0xC0, 1, "program", "");
    } else if (op == "bend") {
      channel_event(s, 0xE0, 2, "bend LSB", "bend MSB");
    } else if (op == "pressure") {
      channel_event(s, 0xD0, 1, "pressure", "");
    } else if (op == "keypressure") {
      channel_event(s, 0xA0, 2, "key", "pressure");
    } else if (op == "tempo") {
      need(s, 1);
      // The limit of 0xFFFFFF keeps the value within the three data bytes, high byte first: `tempo
      // 500000` gives FF 51 03 07 A1 20.
      const auto usec = static_cast<uint32_t>(parse_number(s.line, "tempo", s.tokens[1], 0xFFFFFF));
      out_.insert(out_.end(), {0xFF, 0x51, 0x03, static_cast<uint8_t>(usec >> 16), static_cast<uint8_t>(usec >> 8),
                               static_cast<uint8_t>(usec)});
    } else if (op == "timesig") {
      need(s, 2);
      // The last two data bytes are fixed here. A time signature with other values has to be
      // written as `meta`.
      out_.insert(out_.end(), {0xFF, 0x58, 0x04, num8(s, 1, "beats per bar", 255), num8(s, 2, "beat power", 255),
                               0x18, 0x08});
    } else if (op == "sysex") {
      const Bytes data = parse_bytes(s.line, s.tokens, 1);
      // The length counts just the bytes listed; no closing byte is added, so one that is wanted
      // must be in the list.
      out_.push_back(0xF0);
      append_vlq(out_, static_cast<uint32_t>(data.size()));
      out_.insert(out_.end(), data.begin(), data.end());
    } else if (op == "meta") {
      if (s.tokens.size() < 2) fail(s.line, "'meta' takes a type and data bytes");
      const uint8_t type = num8(s, 1, "meta type", 255);
      const Bytes data = parse_bytes(s.line, s.tokens, 2);
      out_.insert(out_.end(), {0xFF, type});
      append_vlq(out_, static_cast<uint32_t>(data.size()));
      out_.insert(out_.end(), data.begin(), data.end());
    } else if (op == "end") {
      need(s, 0);
      out_.insert(out_.end(), {0xFF, meta::kEndOfTrack, 0x00});
    } else {
      fail(s.line, "unknown event '" + shown(op) + "'");
    }
  }
};

}  // namespace

Bytes assemble(std::string_view source) { return Assembler().run(source); }

// Writes 16 bytes to a line, joined by `\` continuations, so the whole block is one statement. A
// bad name or an empty block is the caller's mistake and throws std::invalid_argument, not a
// FormatError.
std::string host_script_bytes(std::string_view name, const Bytes& bytes) {
  if (!is_name(std::string(name))) throw std::invalid_argument("bad block name '" + std::string(name) + "'");
  if (bytes.empty()) throw std::invalid_argument("no bytes to write");
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "bytes " + std::string(name);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && i % 16 == 0) out += " \\\n ";
    out += ' ';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  out += '\n';
  return out;
}

}  // namespace spkdrv::formats
