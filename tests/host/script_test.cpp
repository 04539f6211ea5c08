// Host scripts: what the checker refuses and where, how values read, and how
// the runner nests callbacks, on a small recording backend.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "frame/function_table.h"
#include "host/script.h"

namespace spkdrv::host::script {
namespace {

// parse() then prepare() against an empty address space, as a run would.
std::optional<Error> check(const std::string& text, const std::filesystem::path& dir = ".") {
  // Parse errors win: prepare sees only a script that parsed, so a case aimed at layout or file
  // checks must be free of syntax errors. The address space lives just for this call, and all that
  // comes back is the first error, or nothing when both stages accept the text.
  Parsed p = parse(text);
  if (p.error) return p.error;
  AddressSpace memory;
  return prepare(p.script, dir, memory);
}

TEST(ScriptCheck, RefusesBadLinesAtTheCommandsFirstLine) {
  using namespace std::string_literals;
  struct Case {
    // A std::string and not a char pointer, because one case holds a NUL byte in the middle and a
    // C string would end there.
    std::string text;
    uint32_t line;
    // Compared in full below, so rewording a message in the checker means changing it here too.
    const char* message;
  } cases[] = {
      {"frob", 1, "unknown command \"frob\""},
      {"\n\n  # c\nfrob 1 2", 4, "unknown command \"frob\""},
      {"call 102\ncall 186 \\\n 0x91 \\\n 60 100 5", 2, "function 186 takes 3 arguments"},
      {"call 102 1", 1, "function 102 takes no arguments"},
      {"call 104 1 2", 1, "function 104 takes 1 argument"},
      {"call 105", 1, "function 105 is not in the function table"},
      {"call", 1, "usage: call N [V ...]"},
      {"calllead 5", 1, "usage: calllead L N [V ...]"},
      {"alloc S 4\ncall S", 2, "bad function number \"S\""},
      {"call 174 S", 1, "unknown name \"S\""},
      {"call 174 S\nalloc S 4", 1, "unknown name \"S\""},
      {"alloc S 4\nalloc S 8", 2, "name \"S\" is already defined"},
      {"alloc S 4\ncallback S", 2, "name \"S\" is already defined"},
      {"alloc 1S 4", 1, "bad name \"1S\""},
      {"alloc S-1 4", 1, "bad name \"S-1\""},
      {"alloc S", 1, "usage: alloc NAME SIZE [HH]"},
      {"alloc S -1", 1, "bad number \"-1\""},
      {"alloc S 4 0", 1, "bad byte \"0\" (two hex digits)"},
      {"alloc S 4 100", 1, "bad byte \"100\" (two hex digits)"},
      {"bytes B", 1, "usage: bytes NAME HH ..."},
      {"bytes B 0G", 1, "bad byte \"0G\" (two hex digits)"},
      {"call 174 4294967296", 1, "number out of range \"4294967296\""},
      {"call 174 -2147483649", 1, "number out of range \"-2147483649\""},
      {"call 174 0x100000000", 1, "number out of range \"0x100000000\""},
      {"call 174 0x", 1, "bad number \"0x\""},
      {"call 174 12a", 1, "bad number \"12a\""},
      {"call 174 +5", 1, "bad value \"+5\""},
      {"alloc S 4\ncall 174 S+", 2, "bad value \"S+\""},
      {"alloc S 4\ncall 174 S+-1", 2, "bad value \"S+-1\""},
      {"alloc S 4\ncall 174 S+4294967296", 2, "number out of range \"4294967296\""},
      {"alloc S 4\ncall 174 S-1", 2, "bad number \"S-1\""},
      {"serve 10000001", 1, "serve count above 10000000"},
      {"serve 600000\ncall 102\ncallback T serve 9999999\nserve 399999\ndescribe", 5,
       "the script makes more than 1000000 driver calls (raise the limit with --max-calls)"},
      {"serve 1 2", 1, "usage: serve [COUNT]"},
      {"intr maybe", 1, "usage: intr [on|off]"},
      {"port 43 B6", 1, "only port 61 can be set"},
      {"port 61", 1, "usage: port 61 HH"},
      {"speaker 1", 1, "\"speaker\" takes no arguments"},
      {"trace msg", 1, "usage: trace msg|port on|off"},
      {"trace cb off", 1, "usage: trace msg|port on|off"},
      {"callback T load F x", 1, "\"load\" cannot run inside a callback"},
      {"callback T callback U", 1, "\"callback\" cannot run inside a callback"},
      {"callback T call 174 U", 1, "unknown name \"U\""},
      {"callback T frob", 1, "unknown command \"frob\""},
      {"alloc S 4\npeek S 0", 2, "peek length must be 1 to 65536"},
      {"call 102 \\", 1, "the command continues past the end of the script"},
      // Checks against the planned layout.
      {"alloc S 4\npeek S 5", 2, "5 bytes at 0x00100000 are not inside one lent block"},
      {"alloc S 4\nword S+1", 2, "4 bytes at 0x00100001 are not inside one lent block"},
      {"alloc S 4\nalloc T 4\npoke S+4 00", 3, "1 bytes at 0x00100004 are not inside one lent block"},
      {"peek 0x00100000 1\nalloc S 4", 1, "1 bytes at 0x00100000 are not inside one lent block"},
      {"callback T peek 0x00100000 1\nalloc S 4", 1, "1 bytes at 0x00100000 are not inside one lent block"},
      {"alloc S 200000000\nalloc T 100000000", 2, "host memory exhausted: at most 256 MiB may be lent"},
      {"load F no_such_file.xmi", 1, "cannot read \"no_such_file.xmi\": No such file or directory"},
      // Outside text in a message: a short excerpt, control bytes escaped.
      {"fr\x1B[2J\0ob"s, 1, "unknown command \"fr\\x1B[2J\\x00ob\""},
      {"alloc S 4\ncall 174 S+1" + std::string(1'000'000, '7'), 2,
       "number out of range \"1777777777777777777777777777777777777777...\""},
  };
  for (const Case& c : cases) {
    const auto e = check(c.text);
    // ASSERT and not EXPECT, since the next lines dereference the error.
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e->line, c.line) << c.text;
    EXPECT_EQ(e->message, c.message) << c.text;
  }
}

// Every command here sits at the edge of what is legal. In the 536-byte block S, the poke at S+535
// touches the last byte and the word at S+532 covers the last four, 532 to 535.
TEST(ScriptCheck, AcceptsTheFullValueRangeAndComments) {
  const char* text =
      "# comment\n"
      "alloc S 536 # trailing comment\r\n"
      "callback T call 174 T+0x10\n"
      "\tcall   174 \\\n"
      "   -1 # continued\n"
      "call 174 -2147483648\n"
      "call 174 4294967295\n"
      "call 174 0xFFFFFFFF\n"
      "calllead S+4294967295 174 S+0x10\n"
      "poke S+535 0a\n"
      "word S+532\n"
      "bytes B 00 Ff\n"
      "\\\n"
      "serve 0\n";
  Parsed p = parse(text);
  ASSERT_FALSE(p.error) << p.error->line << ": " << p.error->message;
  AddressSpace memory;
  ASSERT_FALSE(prepare(p.script, ".", memory));
  const auto& c = p.script.commands;
  // Eleven commands from more lines than that: the comment line yields none, the continued call
  // 174 counts once, and the lone backslash joins the serve 0 after it.
  ASSERT_EQ(c.size(), 11u);
  EXPECT_EQ(c[1].planned, kCallbackBase);
  ASSERT_EQ(c[1].body.size(), 1u);
  // The body of T uses T itself, so a callback's name must be defined before its body is resolved.
  EXPECT_EQ(c[1].body[0].args[0].word, kCallbackBase + 0x10);
  EXPECT_EQ(c[2].line, 4u);
  // Signed and unsigned spellings end up as the same 32-bit word: -1, 4294967295 and 0xFFFFFFFF
  // all give 0xFFFFFFFF, and -2147483648 gives 0x80000000.
  EXPECT_EQ(c[2].args[0].word, 0xFFFFFFFFu);
  EXPECT_EQ(c[3].args[0].word, 0x80000000u);
  EXPECT_EQ(c[4].args[0].word, 0xFFFFFFFFu);
  EXPECT_EQ(c[5].args[0].word, 0xFFFFFFFFu);
  EXPECT_EQ(c[6].lead.word, kFirstBlock - 1);  // NAME+N wraps
  EXPECT_EQ(c[6].args[0].word, kFirstBlock + 0x10);
  EXPECT_EQ(c[7].bytes, std::vector<uint8_t>{0x0A});
  EXPECT_EQ(c[9].bytes, (std::vector<uint8_t>{0x00, 0xFF}));
  // S takes one page for its 536 bytes plus a guard page, so B starts 0x2000 after it.
  EXPECT_EQ(c[9].planned, kFirstBlock + 0x2000);
  EXPECT_EQ(c[10].count, 0u);
}

TEST(ScriptCheck, LoadReadsRelativeToTheScriptsFolder) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("spkdrv_host_script_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / "f.bin", std::ios::binary) << "abc";
  Parsed p = parse("load F sub/f.bin\npeek F 3\n");
  ASSERT_FALSE(p.error);
  AddressSpace memory;
  ASSERT_FALSE(prepare(p.script, dir, memory));
  EXPECT_EQ(p.script.commands[0].bytes, (std::vector<uint8_t>{'a', 'b', 'c'}));
  const auto e = check("load F sub/f.bin\npeek F 4\n", dir);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->line, 2u);
  // Files without a size are refused at once, a FIFO without a writer too.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Reading these as ordinary files would not finish: /dev/urandom has no end, and opening a FIFO
  // for reading normally blocks until a writer appears. The refusal therefore has to come from the
  // file's type, before any read.
  const struct {
    const char* text;
    const char* message;
  } refused[] = {
      {"load F sub\n", "cannot read \"sub\": is a directory"},
      {"load F /dev/urandom\n",
       "cannot read \"/dev/urandom\": is a character device, not a regular file; a loaded file must be one whose size "
       "is known"},
      {"load F fifo\n",
       "cannot read \"fifo\": is a FIFO, not a regular file; a loaded file must be one whose size is known"},
  };
  for (const auto& c : refused) {
    const auto error = check(c.text, dir);
    ASSERT_TRUE(error) << c.text;
    EXPECT_EQ(error->message, c.message);
  }
  std::filesystem::remove_all(dir);
}

TEST(ScriptCheck, ResultLinesFollowTheFunctionTable) {
  const uint32_t with_result[] = {101, 150, 151, 153, 155, 159, 174, 175, 176, 179, 180, 182, 185, 191, 194};
  std::vector<uint32_t> found;
  for (const FunctionInfo& f : kFunctionTable)
    if (prints_result(f.number)) found.push_back(f.number);
  // Sorted so that the comparison does not depend on the order of the function table. Comparing
  // whole lists catches a function that wrongly prints a result as well as one that fails to.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, std::vector<uint32_t>(std::begin(with_result), std::end(with_result)));
}

// A backend that logs its calls, answers function 190 with (lead + args[0]),
// and on function 183 calls host function args[0] with (args[1], args[2]).
struct RecordingBackend : DriverBackend {
  // Held by reference, so the environment must outlive the backend.
  HostEnvironment& env;
  std::vector<std::string> calls;
  explicit RecordingBackend(HostEnvironment& e) : env(e) {}
  uint32_t call(uint32_t number, uint32_t lead, const uint32_t* args, uint32_t nargs) override {
    std::string s = std::to_string(number) + " lead " + std::to_string(lead);
    for (uint32_t i = 0; i < nargs; ++i) s += " " + std::to_string(args[i]);
    // Logged before any callback runs, so an outer call stands ahead of the calls its callback
    // makes.
    calls.push_back(s);
    // The callback runs inside this call, which is how the tests below get nested callbacks and
    // recursion.
    if (number == 183) env.invoke_callback(args[0], args[1], args[2]);
    // Gives the tests a port write to observe: call 186 3 puts 03 on port 61.
    if (number == 186) env.port_out(0x61, static_cast<uint8_t>(args[0]));
    // Unsigned addition that wraps: lead 7 with argument -2 gives 5.
    if (number == 174) return lead + args[0];
    return 0;
  }
  HostAddr image_base() const override { return 0; }
};

// Runs a script that must be valid and returns its output; notes go to err, and the driver calls
// to calls, when those are given. Bad scripts belong in check.
std::string run(const std::string& text, std::vector<std::string>* calls = nullptr, std::string* err = nullptr,
                const Limits& limits = {}) {
  Parsed p = parse(text);
  EXPECT_FALSE(p.error) << p.error->message;
  Session session([](HostEnvironment& env) { return std::make_unique<RecordingBackend>(env); });
  // The cast holds because the factory above makes nothing but a RecordingBackend.
  auto& backend = static_cast<RecordingBackend&>(session.driver());
  // Prepared in the session's own memory, because the addresses planned here are the ones the
  // commands use when they run. The checker and the runner get the same limits.
  EXPECT_FALSE(prepare(p.script, ".", session.env().memory, limits));
  std::ostringstream out;
  std::ostringstream errs;
  Runner(session, out, errs, limits).run(p.script);
  // Copied out now, as the backend goes away with the session at the end of this function.
  if (calls != nullptr) *calls = backend.calls;
  if (err != nullptr) *err = errs.str();
  return out.str();
}

// Missing arguments reach the driver as zeros: call 183 gets two and passes four. S+1 is
// 0x00100001, or 1048577, which is no callback, so nothing is traced for it. Only 174 prints a ret
// line, since 183 and 103 are not among the functions with a result.
TEST(ScriptRun, CallsPassLeadAndAllArgumentWords) {
  std::vector<std::string> calls;
  const std::string out = run("alloc S 8\ncalllead 7 174 -2\ncall 183 S+1 2\nserve 2\n", &calls);
  EXPECT_EQ(out, "ret 5\n");
  EXPECT_EQ(calls, (std::vector<std::string>{"174 lead 7 4294967294", "183 lead 0 1048577 2 0 0", "103 lead 0",
                                             "103 lead 0"}));
}

// Every service call counts once in the session's time, whether the script
// serves, calls function 103 itself or serves from a callback, and the
// writes after it reach the timer on the next call's clock.
TEST(ScriptRun, ServiceCallsCountOnceInTheSessionsTime) {
  // Declared before the session, so it is destroyed after the timer that points to it.
  struct Levels final : audio::LevelSink {
    std::vector<std::pair<std::uint64_t, int>> seen;
    void level_change(std::uint64_t clock, int level) override { seen.emplace_back(clock, level); }
  } levels;
  Parsed p = parse("callback S serve 1\nserve 2\ncall 103\ncall 183 S 0 0\ncall 186 3\n");
  ASSERT_FALSE(p.error);
  Session session([](HostEnvironment& env) { return std::make_unique<RecordingBackend>(env); });
  // Attached before the run, or the level change would be missed.
  session.env().pc.timer().attach(&levels);
  ASSERT_FALSE(prepare(p.script, ".", session.env().memory, {}));
  std::ostringstream out, errs;
  Runner(session, out, errs).run(p.script);
  // Two from serve 2, one from call 103 and one from the callback's serve 1. Calls 183 and 186 add
  // nothing to this count.
  EXPECT_EQ(session.calls(), 4u);
  const std::vector<std::pair<std::uint64_t, int>> want = {{audio::service_clock(4), 1}};
  EXPECT_EQ(levels.seen, want);
  EXPECT_EQ(session.speaker(), (SpeakerChange{4, true, 0}));
}

// U's line comes first, then T's, then T's port write, in the order the calls are entered.
// Callback addresses are 16 apart from 0xFFF00000, so 0xFFF00008 falls between T and U and leaves
// no trace. With port tracing off, the last call still prints its cb line but no out line.
TEST(ScriptRun, CallbacksNestInTheTrace) {
  const std::string out = run(
      "callback T call 186 3\n"
      "callback U call 183 T 5 6\n"
      "call 183 U 1 2\n"
      "call 183 0xFFF00008 1 2\n"  // inside the callback region but no callback
      "call 183 0x12345678 1 2\n"
      "trace port off\n"
      "call 183 T 9 9\n");
  EXPECT_EQ(out, "cb 1 2\ncb 5 6\nout 61 03\ncb 9 9\n");
}

TEST(ScriptRun, RunawayCallbackRecursionIsCut) {
  std::string err;
  const std::string out = run("callback T call 183 T 1 2\ncall 183 T 0 0\n", nullptr, &err);
  std::string want = "cb 0 0\n";
  // The outer call prints cb 0 0 at level 1, and levels 2 to 33 print cb 1 2. Level 33 is still
  // traced, but its command is skipped, which ends the recursion with a single note.
  for (uint32_t i = 0; i < kMaxCallbackDepth; ++i) want += "cb 1 2\n";
  EXPECT_EQ(out, want);
  EXPECT_EQ(err, "note: callback T called more than 32 levels deep; its command was skipped\n");
}

// Calls from callbacks count against the script's limit and stop at it;
// the script's own lines still run.
TEST(ScriptRun, CallbacksStopCallingTheDriverAtTheLimit) {
  // With a limit of 5, the first call 183 and its three services make 4 calls and the second call
  // 183 makes the fifth. T's services are then skipped, and so is U's call 174. The script's own
  // last two lines still go through, giving seven calls in the log, and the note appears once
  // although two callbacks were stopped.
  std::vector<std::string> calls;
  std::string err;
  const std::string out =
      run("callback T serve 3\ncallback U call 174 2\ncall 183 T 1 1\ncall 183 T 2 2\ncall 183 U 3 3\ncall 174 7\n",
          &calls, &err, Limits{5});
  EXPECT_EQ(out, "cb 1 1\ncb 2 2\ncb 3 3\nret 7\n");
  EXPECT_EQ(calls, (std::vector<std::string>{"183 lead 0 4293918720 1 1 0", "103 lead 0", "103 lead 0", "103 lead 0",
                                             "183 lead 0 4293918720 2 2 0", "183 lead 0 4293918736 3 3 0",
                                             "174 lead 0 7"}));
  EXPECT_EQ(err,
            "note: the script has made 5 driver calls, its limit; the commands of callbacks make no more (raise the "
            "limit with --max-calls)\n");
}

// The poked bytes 04 20 10 00 read little-endian as 0x00102004. A starts at 0x00100000 and B at
// 0x00102000, so word prints B+4. The four bytes after them keep the EE fill, an address in no
// block, and are printed as a plain number.
TEST(ScriptRun, HostMemoryAndMachineCommands) {
  const std::string out = run(
      "alloc A 8 EE\n"
      "alloc B 8\n"
      "poke A 04 20 10 00\n"  // B+4: B is two pages after A
      "word A\n"
      "word A+4\n"
      "peek A 6\n"
      "intr\nintr off\nintr\n"
      "speaker\nport 61 03\nspeaker\n");
  EXPECT_EQ(out,
            "word B+4\nword 0xEEEEEEEE\npeek 04 20 10 00 EE EE\nintr on\nintr off\n"
            "speaker off -\nspeaker on -\n");
}

}  // namespace
}  // namespace spkdrv::host::script
