// Carrying out a prepared host script and printing its trace.
#include <cstdio>
#include <ostream>
#include <stdexcept>

#include "frame/function_table.h"
#include "host/script.h"
#include "frame/function_numbers.h"

namespace spkdrv::host::script {

namespace {
// Bounds on the host's walks of driver data, in case an image is malformed.
constexpr uint32_t kMaxTableEntries = 1024;
// The length limit counts the terminating zero, so a name shows at most 255 characters.
constexpr uint32_t kMaxDeviceNames = 16;
constexpr uint32_t kMaxNameLength = 256;
}  // namespace

// Registering as the trace sink is what routes the driver's messages, port writes and callbacks
// into the print methods below; it replaces whatever sink the environment had.
Runner::Runner(Session& session, std::ostream& out, std::ostream& err, const Limits& limits)
    : session_(session), env_(session.env()), out_(out), err_(err), limits_(limits) {
  env_.trace = this;
}

// Clears the sink only if it is still this runner, so that one registered later stays in place.
Runner::~Runner() {
  if (env_.trace == this) env_.trace = nullptr;
}

void Runner::line(std::string_view text) {
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  out_.put('\n');
}

void Runner::message(uint8_t status, uint8_t data1, uint8_t data2) {
  if (!msg_lines_) return;
  char b[16];
  std::snprintf(b, sizeof b, "msg %02X %02X %02X", status, data1, data2);
  line(b);
}

// The port takes at least two digits and at most four, so the longest line, 11 characters and its
// terminator, fits the buffer.
void Runner::port_write(uint16_t port, uint8_t value) {
  if (!port_lines_) return;
  char b[16];
  std::snprintf(b, sizeof b, "out %02X %02X", port, value);
  line(b);
}

// No trace switch is consulted here: callback lines appear even when message and port lines are
// off.
void Runner::callback(uint32_t handle, uint32_t value) {
  char b[32];
  std::snprintf(b, sizeof b, "cb %u %u", handle, value);
  line(b);
}

void Runner::callback_too_deep(const std::string& name) {
  err_ << "note: callback " << name << " called more than " << kMaxCallbackDepth
       << " levels deep; its command was skipped\n";
}

void Runner::run(const Script& script) {
  for (const Command& c : script.commands) exec(c);
  out_.flush();
}

// Lines of the script itself pass regardless of the count. With a limit of 10, a callback's
// command may still make the tenth call but not an eleventh, and the note is printed only once per
// runner.
bool Runner::may_call() {
  if (in_callback_ == 0 || calls_ < limits_.max_calls) return true;
  if (!limit_noted_) {
    err_ << "note: the script has made " << limits_.max_calls
         << " driver calls, its limit; the commands of callbacks make no more (raise the limit with --max-calls)\n";
    limit_noted_ = true;
  }
  return false;
}

uint32_t Runner::call(uint32_t function, uint32_t lead, const uint32_t* args, uint32_t nargs) {
  // Counted before the driver runs, so commands of callbacks fired during this call already see it
  // in the total.
  ++calls_;
  return session_.call(function, lead, args, nargs);
}

// Assembles the word low byte first: 78 56 34 12 reads as 0x12345678. When the read is refused, v
// keeps its old value.
bool Runner::read_word(HostAddr a, uint32_t& v) {
  uint8_t b[4];
  if (!env_.memory.read(a, b, 4)) return false;
  v = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
      (static_cast<uint32_t>(b[3]) << 24);
  return true;
}

// The descriptor's words as signed decimals, word 3 replaced by the device
// names it leads to. What the host cannot read shows as `?`.
void Runner::describe() {
  const HostAddr d = call(fn::kDrvDescribe, 0, nullptr, 0);
  std::string s = "describe";
  for (uint32_t i = 0; i < kDescriptorWords; ++i) {
    uint32_t w = 0;
    const bool ok = read_word(d + 4 * i, w);
    if (i != kDescriptorNameListWord) {
      s += ok ? " " + std::to_string(static_cast<int32_t>(w)) : " ?";
      continue;
    }
    if (!ok) {
      s += " ?";
      continue;
    }
    // The names lie end to end, each closed by a zero, and an empty name ends the list: the bytes
    // of AB, 0, CD, 0, 0 print as [AB] [CD].
    HostAddr at = w;
    for (uint32_t n = 0; n < kMaxDeviceNames; ++n) {
      std::string name;
      uint8_t ch = 0;
      bool ended = false;
      for (uint32_t k = 0; k < kMaxNameLength && env_.memory.read(at, &ch, 1); ++k, ++at) {
        if (ch == 0) {
          // The break skips the loop's own increment, so the address is moved past the zero here,
          // to the start of the next name.
          ended = true;
          ++at;
          break;
        }
        name.push_back(static_cast<char>(ch));
      }
      // Reached when a read was refused or no zero came within the length limit; the start of the
      // next name is then unknown, so the walk stops.
      if (!ended) {
        s += " [?]";
        break;
      }
      if (name.empty()) break;
      s += " [" + name + "]";
    }
  }
  line(s);
}

// The first word of the image leads to the table, whose entries are two words each, the function
// number first. The walk ends at kTableEnd, at an unreadable word or at the entry limit; if even
// the first word cannot be read, the line has no numbers.
void Runner::functions() {
  std::string s = "functions";
  uint32_t at = 0;
  if (read_word(session_.driver().image_base(), at)) {
    for (uint32_t i = 0; i < kMaxTableEntries; ++i, at += 8) {
      uint32_t number = 0;
      uint32_t entry = 0;
      if (!read_word(at, number) || number == kTableEnd || !read_word(at + 4, entry)) break;
      s += " " + std::to_string(number);
    }
  }
  line(s);
}

void Runner::exec(const Command& c) {
  char b[32];
  switch (c.op) {
    case Op::Load:
    case Op::Bytes:
    case Op::Alloc: {
      // Value words were resolved from the planned addresses, so a block lent anywhere else would
      // make every reference to it wrong; hence the check.
      const HostAddr a =
          env_.memory.lend(c.name, c.op == Op::Alloc ? std::vector<uint8_t>(c.count, c.byte) : c.bytes);
      if (a != c.planned) throw std::logic_error("block lent away from its planned address");
      break;
    }
    case Op::Callback: {
      std::function<void(uint32_t, uint32_t)> action;
      // The action holds this runner and a reference into the script's command, not copies, so
      // both must outlive any driver call that can still reach the callback. A callback without a
      // body keeps an empty action and is only traced.
      if (!c.body.empty())
        action = [this, &inner = c.body.front()](uint32_t, uint32_t) {
          ++in_callback_;
          // Restores the nesting count even when the inner command throws.
          struct Leave {
            uint32_t& n;
            ~Leave() { --n; }
          } leave{in_callback_};
          exec(inner);
        };
      if (env_.define_callback(c.name, std::move(action)) != c.planned)
        throw std::logic_error("callback defined away from its planned address");
      break;
    }
    case Op::Call: {
      if (!may_call()) break;
      std::vector<uint32_t> args;
      for (const Value& v : c.args) args.push_back(v.word);
      const uint32_t r = call(c.function, c.lead.word, args.data(), static_cast<uint32_t>(args.size()));
      // The result is printed as signed, so 0xFFFFFFFF appears as "ret -1".
      if (prints_result(c.function)) {
        std::snprintf(b, sizeof b, "ret %d", static_cast<int32_t>(r));
        line(b);
      }
      break;
    }
    case Op::Serve:
      // The limit is tested before each service call, so a serve run by a callback can stop
      // partway.
      for (uint32_t i = 0; i < c.count && may_call(); ++i) call(fn::kDrvServe, 0, nullptr, 0);
      break;
    case Op::Poke:
      if (!env_.memory.write(c.addr.word, c.bytes.data(), static_cast<uint32_t>(c.bytes.size())))
        throw std::logic_error("checked poke refused");
      break;
    case Op::Peek: {
      std::vector<uint8_t> bytes(c.count);
      if (!env_.memory.read(c.addr.word, bytes.data(), c.count)) throw std::logic_error("checked peek refused");
      std::string s = "peek";
      s.reserve(4 + 3 * bytes.size());
      for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, " %02X", v);
        s += b;
      }
      line(s);
      break;
    }
    case Op::Word: {
      uint32_t w = 0;
      if (!read_word(c.addr.word, w)) throw std::logic_error("checked word refused");
      // A word that points into a named block prints relative to it, such as "word file+16"; an
      // address in no block, or in one with an empty name, prints in hex.
      const auto at = env_.memory.find(w);
      if (at && !at->block->name.empty())
        line("word " + at->block->name + "+" + std::to_string(at->offset));
      else {
        std::snprintf(b, sizeof b, "word 0x%08X", w);
        line(b);
      }
      break;
    }
    case Op::IntrSet: env_.pc.set_interrupts(c.on); break;
    case Op::IntrShow: line(env_.pc.interrupts_enabled() ? "intr on" : "intr off"); break;
    case Op::Port61: env_.pc.set_port61(c.byte); break;
    case Op::Speaker: {
      const auto d = env_.pc.divisor();
      std::string s = env_.pc.speaker_on() ? "speaker on " : "speaker off ";
      s += d ? std::to_string(*d) : "-";
      line(s);
      break;
    }
    case Op::Describe:
      if (may_call()) describe();
      break;
    case Op::Functions: functions(); break;
    // The conditional selects which of the two flags is assigned; the other keeps its setting.
    case Op::Trace: (c.port_lines ? port_lines_ : msg_lines_) = c.on; break;
  }
}

}  // namespace spkdrv::host::script
