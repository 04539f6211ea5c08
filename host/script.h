// Host scripts: the parser, the checker that plans a script against a host
// environment before anything runs, and the runner that carries a checked
// script out on any driver backend and prints its trace.
//
// Checking is in two stages. parse() is a pure function of the text: syntax,
// values, names defined once and before use, argument counts against the
// FunctionTable. prepare() then reads the files that `load` names, plans
// where every block will be lent, resolves every value to its 32-bit word
// and checks that each host access of `poke`, `peek` and `word` lies inside
// one lent block, so a script that passes both runs to the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/backend.h"
#include "host/environment.h"
#include "host/session.h"

namespace spkdrv::host::script {

// Bounds that keep a script's run finite and its output reasonable.
constexpr uint32_t kMaxServeCount = 10'000'000;
constexpr uint32_t kMaxPeekLength = 65536;

// Driver calls a script makes in all, unless raised: each `call`, each
// service call of `serve`, the call of `describe`, and the calls that the
// commands of callbacks make. A million service calls are 2.3 hours of
// simulated time at 120 a second; the driver bounds the work of each call.
constexpr uint64_t kDefaultMaxCalls = 1'000'000;

struct Limits {
  uint64_t max_calls = kDefaultMaxCalls;
};

enum class Op : uint8_t {
  Load,
  Bytes,
  Alloc,
  Callback,
  Call,
  Serve,
  Poke,
  Peek,
  Word,
  IntrSet,
  IntrShow,
  Port61,
  Speaker,
  Describe,
  Functions,
  Trace,
};

// A plain number (name empty) or NAME+offset; `word` is filled in by prepare().
struct Value {
  std::string name;
  uint32_t offset = 0;
  uint32_t word = 0;
};

struct Command {
  Op op = Op::Speaker;
  uint32_t line = 0;            // first line of the command
  std::string name;             // Load, Bytes, Alloc, Callback
  std::string path;             // Load
  std::vector<uint8_t> bytes;   // Bytes, Poke; Load after prepare()
  uint32_t count = 0;           // Alloc size, Serve count, Peek length
  uint8_t byte = 0;             // Alloc fill, Port61 value
  uint32_t function = 0;        // Call
  Value lead;                   // Call: the leading word
  std::vector<Value> args;      // Call: as many as the function takes
  Value addr;                   // Poke, Peek, Word
  bool on = false;              // IntrSet, Trace
  bool port_lines = false;      // Trace: port lines (else message lines)
  HostAddr planned = 0;         // Load, Bytes, Alloc, Callback: address after prepare()
  std::vector<Command> body;    // Callback: its command, if it has one
};

struct Script {
  std::vector<Command> commands;
};

struct Error {
  uint32_t line = 0;
  std::string message;
};

struct Parsed {
  Script script;
  std::optional<Error> error;
};

Parsed parse(std::string_view text);

// Completes a parsed script for a run in an environment whose address space
// holds `memory`'s blocks (the driver image). Paths of `load` are taken
// relative to `dir` unless absolute. The driver calls of the script's own
// lines must fit `limits.max_calls`.
std::optional<Error> prepare(Script& script, const std::filesystem::path& dir, const AddressSpace& memory,
                             const Limits& limits = {});

// Whether `call N` prints `ret R`.
bool prints_result(uint32_t function);

// Runs a prepared script: prints the trace on `out`, and on `err` the notes
// of callbacks skipped for nesting too deep or for the call limit. The
// script's own lines always run (prepare() checked that they fit the
// limit); the commands of callbacks make driver calls only while fewer than
// `limits.max_calls` have been made in all: beyond, a `serve` run by a
// callback stops and a `call` or `describe` is skipped.
class Runner final : private TraceSink {
 public:
  // Runs the script's commands on the session's driver, through its serve
  // loop and time.
  Runner(Session& session, std::ostream& out, std::ostream& err, const Limits& limits = {});
  ~Runner() override;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  void run(const Script& script);

 private:
  void exec(const Command& c);
  // Whether a command of a callback may make one more driver call.
  bool may_call();
  uint32_t call(uint32_t function, uint32_t lead, const uint32_t* args, uint32_t nargs);
  bool read_word(HostAddr a, uint32_t& v);
  void describe();
  void functions();
  void line(std::string_view text);

  void message(uint8_t status, uint8_t data1, uint8_t data2) override;
  void port_write(uint16_t port, uint8_t value) override;
  void callback(uint32_t handle, uint32_t value) override;
  void callback_too_deep(const std::string& name) override;

  Session& session_;
  HostEnvironment& env_;
  std::ostream& out_;
  std::ostream& err_;
  bool msg_lines_ = true;
  bool port_lines_ = true;
  Limits limits_;
  uint64_t calls_ = 0;         // driver calls made so far
  uint32_t in_callback_ = 0;   // commands of callbacks running, nested
  bool limit_noted_ = false;
};

}  // namespace spkdrv::host::script
