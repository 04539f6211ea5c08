// Parsing and checking of host scripts.
#include "host/script.h"

#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "frame/function_table.h"
#include "io/excerpt.h"
#include "io/input.h"

namespace spkdrv::host::script {

namespace {

// Thrown by the helpers, which do not know the script line; `parse` and `prepare` catch it and add
// the line number.
struct Failure {
  std::string message;
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The tokens are views into `s`, so the text must outlive them. Runs of blanks give no empty
// tokens, and a blank or empty text gives an empty list.
std::vector<std::string_view> split_tokens(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_blank(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !is_blank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Text of the script in a message: a short excerpt, control bytes escaped.
std::string in_quotes(std::string_view t) { return "\"" + io::excerpt(t) + "\""; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A name cannot start with a digit or a minus sign, so no valid number is also a name. The parser
// relies on this to tell the two apart.
bool is_name(std::string_view t) {
  if (t.empty()) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(t[0])) return false;
  for (char c : t)
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

// A number of the script: decimal -2^31 .. 2^32-1, or 0x hex up to 0xFFFFFFFF.
// `allow_negative` is false for the N of NAME+N.
uint32_t parse_number(std::string_view t, bool allow_negative = true) {
  // A bare "0x" is too short for this branch and fails below as a decimal number, at the x.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    uint64_t v = 0;
    for (char c : t.substr(2)) {
      const int d = hex_digit(c);
      if (d < 0) throw Failure{"bad number " + in_quotes(t)};
      v = v * 16 + static_cast<uint64_t>(d);
      // Checked after each digit, so v is below 2^32 before the next multiplication and cannot
      // overflow 64 bits, however many digits follow.
      if (v > UINT32_MAX) throw Failure{"number out of range " + in_quotes(t)};
    }
    return static_cast<uint32_t>(v);
  }
  std::string_view digits = t;
  const bool negative = allow_negative && !digits.empty() && digits[0] == '-';
  if (negative) digits.remove_prefix(1);
  if (digits.empty()) throw Failure{"bad number " + in_quotes(t)};
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') throw Failure{"bad number " + in_quotes(t)};
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // The limit is one higher than INT32_MAX for negative numbers, so that -2147483648 is
    // accepted.
    if (v > (negative ? 0x80000000ull : 0xFFFFFFFFull)) throw Failure{"number out of range " + in_quotes(t)};
  }
  // Negative numbers become their two's complement word: -1 gives 0xFFFFFFFF and -2147483648 gives
  // 0x80000000.
  return negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(v)) : static_cast<uint32_t>(v);
}

uint8_t parse_byte(std::string_view t) {
  // The length is tested before the digits are read; "7" and "07f" both fail, while "7f" gives 7 *
  // 16 + 15 = 127.
  const int hi = t.size() == 2 ? hex_digit(t[0]) : -1;
  const int lo = t.size() == 2 ? hex_digit(t[1]) : -1;
  if (hi < 0 || lo < 0) throw Failure{"bad byte " + in_quotes(t) + " (two hex digits)"};
  return static_cast<uint8_t>(hi * 16 + lo);
}

// Turns the tokens of one command into a Command. The names defined so far are kept from one
// command to the next, so a name must be defined before it is used and only once in a script.
class Parser {
 public:
  Command parse_command(const std::vector<std::string_view>& tok, uint32_t line, bool in_callback);

 private:
  Value value(std::string_view t) const;
  void define(std::string_view t);
  std::vector<uint8_t> byte_list(const std::vector<std::string_view>& tok, size_t from) const;
  void parse_call(Command& c, const std::vector<std::string_view>& tok, size_t first) const;

  std::set<std::string, std::less<>> names_;
};

// Splits at the first plus: "buf+0x10" becomes name "buf" with offset 16, and "12" becomes an
// empty name with offset 12. Only a name may have an offset, so "5+3" is refused. The address
// itself is worked out later, by the Preparer.
Value Parser::value(std::string_view t) const {
  const size_t plus = t.find('+');
  const std::string_view head = t.substr(0, plus);
  if (!is_name(head)) {
    if (plus != std::string_view::npos) throw Failure{"bad value " + in_quotes(t)};
    return Value{"", parse_number(t), 0};
  }
  if (names_.find(head) == names_.end()) throw Failure{"unknown name " + in_quotes(head)};
  Value v{std::string(head), 0, 0};
  if (plus != std::string_view::npos) {
    const std::string_view n = t.substr(plus + 1);
    if (n.empty() || n[0] == '-') throw Failure{"bad value " + in_quotes(t)};
    v.offset = parse_number(n, false);
  }
  return v;
}

void Parser::define(std::string_view t) {
  if (!is_name(t)) throw Failure{"bad name " + in_quotes(t)};
  if (!names_.insert(std::string(t)).second) throw Failure{"name " + in_quotes(t) + " is already defined"};
}

std::vector<uint8_t> Parser::byte_list(const std::vector<std::string_view>& tok, size_t from) const {
  std::vector<uint8_t> out;
  for (size_t i = from; i < tok.size(); ++i) out.push_back(parse_byte(tok[i]));
  return out;
}

// `first` is the index of the function number: 1 for `call`, 2 for `calllead`, where the lead
// value comes before it.
void Parser::parse_call(Command& c, const std::vector<std::string_view>& tok, size_t first) const {
  if (first >= tok.size()) throw Failure{"usage: " + std::string(tok[0]) + (first == 2 ? " L" : "") + " N [V ...]"};
  // Without this test a word would still be refused, but only as a bad number.
  if (is_name(tok[first])) throw Failure{"bad function number " + in_quotes(tok[first])};
  c.function = parse_number(tok[first]);
  const FunctionInfo* f = find_function(c.function);
  if (f == nullptr) throw Failure{"function " + std::to_string(c.function) + " is not in the function table"};
  const size_t given = tok.size() - first - 1;
  if (given > f->args) {
    const std::string takes = f->args == 0   ? "no arguments"
                              : f->args == 1 ? "1 argument"
                                             : std::to_string(f->args) + " arguments";
    throw Failure{"function " + std::to_string(c.function) + " takes " + takes};
  }
  // Arguments left out at the end keep the default Value, so the list has the full length the
  // function table gives: one value for a three-argument function still makes three entries.
  c.args.assign(f->args, Value{});
  for (size_t i = 0; i < given; ++i) c.args[i] = value(tok[first + 1 + i]);
}

// `tok` must not be empty. Each branch checks the token count before it reads further tokens, and
// the first problem is thrown as a Failure.
Command Parser::parse_command(const std::vector<std::string_view>& tok, uint32_t line, bool in_callback) {
  Command c;
  c.line = line;
  const std::string_view cmd = tok[0];
  const size_t n = tok.size();
  auto usage = [&](bool ok, const char* form) {
    if (!ok) throw Failure{std::string("usage: ") + form};
  };
  // Used by the commands that define a name. They are refused in a callback, which could run many
  // times or not at all; this also keeps callbacks from nesting, so the recursion below goes one
  // level deep.
  auto lends = [&](Op op) {
    if (in_callback) throw Failure{in_quotes(cmd) + " cannot run inside a callback"};
    c.op = op;
  };

  if (cmd == "load") {
    lends(Op::Load);
    usage(n == 3, "load NAME PATH");
    define(tok[1]);
    c.name = tok[1];
    c.path = tok[2];
  } else if (cmd == "bytes") {
    lends(Op::Bytes);
    usage(n >= 3, "bytes NAME HH ...");
    c.bytes = byte_list(tok, 2);
    define(tok[1]);
    c.name = tok[1];
  } else if (cmd == "alloc") {
    lends(Op::Alloc);
    usage(n == 3 || n == 4, "alloc NAME SIZE [HH]");
    if (is_name(tok[2])) throw Failure{"bad size " + in_quotes(tok[2])};
    c.count = parse_number(tok[2], false);
    if (n == 4) c.byte = parse_byte(tok[3]);
    define(tok[1]);
    c.name = tok[1];
  } else if (cmd == "callback") {
    lends(Op::Callback);
    usage(n >= 2, "callback NAME [COMMAND ...]");
    // Defined before the body is parsed, so the body may refer to its own callback, as in
    // "callback again call N again".
    define(tok[1]);
    c.name = tok[1];
    if (n > 2) c.body.push_back(parse_command(std::vector<std::string_view>(tok.begin() + 2, tok.end()), line, true));
  } else if (cmd == "call" || cmd == "calllead") {
    c.op = Op::Call;
    size_t first = 1;
    if (cmd == "calllead") {
      usage(n >= 3, "calllead L N [V ...]");
      c.lead = value(tok[1]);
      first = 2;
    }
    parse_call(c, tok, first);
  } else if (cmd == "serve") {
    c.op = Op::Serve;
    usage(n <= 2, "serve [COUNT]");
    // A bare `serve` means one call; an explicit count of 0 is accepted and makes none.
    c.count = 1;
    if (n == 2) {
      if (is_name(tok[1])) throw Failure{"bad count " + in_quotes(tok[1])};
      c.count = parse_number(tok[1], false);
      if (c.count > kMaxServeCount) throw Failure{"serve count above " + std::to_string(kMaxServeCount)};
    }
  } else if (cmd == "poke") {
    c.op = Op::Poke;
    usage(n >= 3, "poke V HH ...");
    c.addr = value(tok[1]);
    c.bytes = byte_list(tok, 2);
  } else if (cmd == "peek") {
    c.op = Op::Peek;
    usage(n == 3, "peek V LEN");
    c.addr = value(tok[1]);
    if (is_name(tok[2])) throw Failure{"bad length " + in_quotes(tok[2])};
    c.count = parse_number(tok[2], false);
    if (c.count == 0 || c.count > kMaxPeekLength)
      throw Failure{"peek length must be 1 to " + std::to_string(kMaxPeekLength)};
  } else if (cmd == "word") {
    c.op = Op::Word;
    usage(n == 2, "word V");
    c.addr = value(tok[1]);
  } else if (cmd == "intr") {
    usage(n == 1 || (n == 2 && (tok[1] == "on" || tok[1] == "off")), "intr [on|off]");
    c.op = n == 1 ? Op::IntrShow : Op::IntrSet;
    c.on = n == 2 && tok[1] == "on";
  } else if (cmd == "port") {
    c.op = Op::Port61;
    usage(n == 3, "port 61 HH");
    if (tok[1] != "61") throw Failure{"only port 61 can be set"};
    c.byte = parse_byte(tok[2]);
  } else if (cmd == "speaker" || cmd == "describe" || cmd == "functions") {
    c.op = cmd == "speaker" ? Op::Speaker : cmd == "describe" ? Op::Describe : Op::Functions;
    if (n != 1) throw Failure{in_quotes(cmd) + " takes no arguments"};
  } else if (cmd == "trace") {
    usage(n == 3 && (tok[1] == "msg" || tok[1] == "port") && (tok[2] == "on" || tok[2] == "off"),
          "trace msg|port on|off");
    c.op = Op::Trace;
    c.port_lines = tok[1] == "port";
    c.on = tok[2] == "on";
  } else {
    throw Failure{"unknown command " + in_quotes(cmd)};
  }
  return c;
}

}  // namespace

bool prints_result(uint32_t function) {
  // Function 100 answers with an address, which `describe` follows instead.
  const FunctionInfo* f = find_function(function);
  return f != nullptr && f->has_result && function != 100;
}

// Gathers lines into commands and parses them in order up to the first error. On an error, the
// commands before it stay in the result, so callers must look at `error` first.
Parsed parse(std::string_view text) {
  Parsed out;
  Parser parser;
  std::string pending;  // a command continued over several lines
  uint32_t first_line = 0;
  uint32_t line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    std::string_view raw = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    ++line_no;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // The comment goes before the backslash is looked for, so a line can continue with a comment
    // after its backslash, and a backslash inside a comment has no effect. A # starts a comment
    // even in the middle of a token.
    const size_t hash = raw.find('#');
    if (hash != std::string_view::npos) raw = raw.substr(0, hash);
    while (!raw.empty() && is_blank(raw.back())) raw.remove_suffix(1);
    // Zero means that no command is in progress. A continued command keeps the number of its first
    // line, and its errors are reported there.
    if (pending.empty() && first_line == 0) first_line = line_no;
    const bool continues = !raw.empty() && raw.back() == '\\';
    if (continues) raw.remove_suffix(1);
    pending.append(raw);
    // Keeps the tokens of joined lines apart: "pe\" followed by "ek" gives two tokens, not "peek".
    // It also means that `pending` is not empty once a line has been continued.
    pending.push_back(' ');
    if (continues) continue;

    // Both are reset before parsing, ready for the next command. The tokens point into `command`,
    // which lives until the end of this pass of the loop.
    const std::string command = std::exchange(pending, std::string());
    const uint32_t line = std::exchange(first_line, 0u);
    const auto tokens = split_tokens(command);
    if (tokens.empty()) continue;
    try {
      out.script.commands.push_back(parser.parse_command(tokens, line, false));
    } catch (const Failure& f) {
      out.error = Error{line, f.message};
      return out;
    }
  }
  // Reached with a line number only if the last line ended in a backslash. A continuation that
  // gathered nothing but blanks is let through.
  if (first_line != 0 && !split_tokens(pending).empty())
    out.error = Error{first_line, "the command continues past the end of the script"};
  return out;
}

namespace {

// Driver calls that a command makes itself (a callback's command is not
// counted here: it runs when the driver calls back).
uint64_t driver_calls(const Command& c) {
  switch (c.op) {
    case Op::Call:
    case Op::Describe: return 1;
    case Op::Serve: return c.count;
    default: return 0;
  }
}

// A dry run of the script that settles the address of each block and callback and checks memory
// accesses, without lending anything. It works on its own layout, taken from the address space, so
// the addresses hold only if the blocks are later lent in the same order.
class Preparer {
 public:
  Preparer(const std::filesystem::path& dir, const AddressSpace& memory, const Limits& limits)
      : dir_(dir), layout_(memory.layout()), limits_(limits) {
    // Blocks lent before the script starts, such as a driver image, count too, so a script can
    // peek at them by number.
    for (const auto& [addr, block] : memory.blocks()) sizes_[addr] = block.size;
  }

  // One line of the script (not of a callback).
  void line(Command& c) {
    // Added up in 64 bits and checked after each command, so large serve counts cannot wrap past
    // the limit.
    calls_ += driver_calls(c);
    if (calls_ > limits_.max_calls)
      throw Failure{"the script makes more than " + std::to_string(limits_.max_calls) +
                    " driver calls (raise the limit with --max-calls)"};
    command(c);
  }

  void command(Command& c) {
    switch (c.op) {
      case Op::Load: {
        // Read during the check, so a missing file stops the script before its first command runs.
        c.bytes = read_file(c.path);
        lend(c, c.bytes.size());
        break;
      }
      case Op::Bytes: lend(c, c.bytes.size()); break;
      case Op::Alloc: lend(c, c.count); break;
      case Op::Callback:
        if (callbacks_ == kMaxCallbacks) throw Failure{"too many callbacks"};
        // Numbered from zero in script order, as define_callback does in a fresh environment: the
        // first gets 0xFFF00000, the second 0xFFF00010.
        c.planned = callback_address(callbacks_++);
        names_[c.name] = c.planned;
        // The body is checked where the callback is defined, not where it runs, so it can only use
        // blocks that are already planned. It goes through `command`, not `line`, and so adds
        // nothing to the call count.
        for (Command& inner : c.body) command(inner);
        break;
      case Op::Call:
        // Values passed to the driver are only resolved, not checked against the lent blocks: they
        // may be plain numbers as well as addresses.
        resolve(c.lead);
        for (Value& v : c.args) resolve(v);
        break;
      case Op::Poke: access(c.addr, static_cast<uint32_t>(c.bytes.size())); break;
      case Op::Peek: access(c.addr, c.count); break;
      case Op::Word: access(c.addr, 4); break;
      default: break;
    }
  }

 private:
  std::vector<uint8_t> read_file(const std::string& path) {
    // `load` lends a file's bytes to the driver: a regular file whose size is
    // known before it is read, no larger than the host's memory.
    static constexpr io::InputKind kLoadedFile{"loaded file", kMaxLentBytes, false, nullptr};
    const std::filesystem::path given(path);
    const std::filesystem::path p = given.is_absolute() ? given : dir_ / given;
    io::Input in = io::read_file(p.string(), kLoadedFile);
    if (!in.ok()) throw Failure{"cannot read " + in_quotes(path) + ": " + in.error};
    // The move is needed because a member of a local is not moved from by itself on return;
    // without it the file's bytes would be copied.
    return std::move(in.bytes);
  }

  // Plans the block's address and records its size and name for later commands. The size is kept
  // in 32 bits, which the limit on lent memory leaves ample room for.
  void lend(Command& c, uint64_t size) {
    const auto addr = layout_.place(size);
    if (!addr) throw Failure{"host memory exhausted: at most 256 MiB may be lent"};
    c.planned = *addr;
    sizes_[*addr] = static_cast<uint32_t>(size);
    names_[c.name] = *addr;
  }

  // The lookup cannot fail, since the parser refuses unknown names and each defining command
  // records its address here first. The sum wraps at 32 bits: a name at 0x00020000 with offset
  // 0x10 gives 0x00020010.
  void resolve(Value& v) const { v.word = v.name.empty() ? v.offset : names_.at(v.name) + v.offset; }

  void access(Value& v, uint32_t len) const {
    resolve(v);
    // The whole range must lie in one block: 4 bytes starting 2 bytes before a block's end are
    // refused, even if another block follows directly.
    if (block_holding(sizes_, v.word, len, [](uint32_t s) { return s; }) == sizes_.end()) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "%u bytes at 0x%08X are not inside one lent block", len, v.word);
      throw Failure{buf};
    }
  }

  std::filesystem::path dir_;
  BlockLayout layout_;
  std::map<HostAddr, uint32_t> sizes_;
  std::map<std::string, HostAddr> names_;
  uint32_t callbacks_ = 0;
  Limits limits_;
  uint64_t calls_ = 0;
};

}  // namespace

// Fills in the planned addresses, resolved values and file bytes in the script itself, which is
// why it is not const. One Preparer serves all commands, since later ones depend on the names and
// blocks of earlier ones.
std::optional<Error> prepare(Script& script, const std::filesystem::path& dir, const AddressSpace& memory,
                             const Limits& limits) {
  Preparer p(dir, memory, limits);
  for (Command& c : script.commands) {
    try {
      p.line(c);
    } catch (const Failure& f) {
      return Error{c.line, f.message};
    }
  }
  return std::nullopt;
}

}  // namespace spkdrv::host::script
