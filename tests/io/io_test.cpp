// Bounded input and atomic output, on real files in a fresh folder.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "io/excerpt.h"
#include "io/input.h"
#include "io/output.h"

namespace spkdrv::io {
namespace {

namespace fs = std::filesystem;

// Checks reading with a size limit and writing that replaces a target only on commit, using real
// files, pipes, devices and links. Each test gets an empty folder of its own, and many end by
// listing it, since a leftover temporary file is as much a failure as wrong content. Reading and
// writing are tied together by a process-wide record of the files read, which makes an output over
// one of them refused; it is cleared before each test. Tests that end the process, lower its
// limits or swap its standard input do so in a forked child and judge it by its wait status.
class IoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run side by side apart; a folder left by an
    // earlier process with the same id is removed first.
    dir_ = fs::temp_directory_path() / ("spkdrv_io_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    forget_inputs();  // the files of earlier tests are gone; their inodes may come back
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string write(const std::string& name, const std::string& bytes) const {
    // The unnamed stream closes at the end of this statement, so the bytes are in the file before
    // the path is returned.
    std::ofstream(path(name), std::ios::binary) << bytes;
    return path(name);
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The names in the folder, so that a leftover temporary file shows.
  std::vector<std::string> names() const {
    // Directory order is unspecified, so the names are sorted to be compared with a fixed list.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

// The two kinds differ in whether a source without a known size, such as a pipe or a device, is
// accepted, and in whether a refusal can name a flag that raises the limit.
constexpr InputKind kSmallStream{"test stream", 1000, true, "--max-test"};
constexpr InputKind kSmallFile{"test file", 1000, false, nullptr};

TEST_F(IoTest, InputCases) {
  write("ok", "hello");
  write("empty", "");
  write("full", std::string(1000, 'x'));
  write("over", std::string(1001, 'x'));
  ::mkfifo(path("fifo").c_str(), 0600);
  {
    // 2 GiB of holes: refused by its size, not by reading it.
    const int fd = ::open(path("sparse").c_str(), O_CREAT | O_WRONLY, 0600);
    // Only the length is set and no data is written, so the file takes next to no disk space.
    ASSERT_EQ(::ftruncate(fd, 2LL << 30), 0);
    ::close(fd);
  }
  struct Case {
    const char* name;
    std::string file;
    const InputKind* kind;
    std::uint64_t limit;
    std::string error;  // empty: read, with `size` bytes
    std::size_t size;
  };
  // A limit of 0 means the kind's own limit, which is inclusive: 1000 bytes pass and 1001 are
  // refused. Any other value replaces it in either direction, so 2000 lets the 1001 bytes through
  // and 4 refuses the 5 bytes of "hello". A stream's error gives no total size, because reading
  // stops once the limit is passed.
  const Case cases[] = {
      {"regular", path("ok"), &kSmallFile, 0, "", 5},
      {"empty", path("empty"), &kSmallFile, 0, "", 0},
      {"at the limit", path("full"), &kSmallFile, 0, "", 1000},
      {"over the limit", path("over"), &kSmallFile, 0, "is too large: 1001 bytes, over the 1000 bytes limit for a test file", 0},
      {"a raised limit", path("over"), &kSmallStream, 2000, "", 1001},
      {"a lowered limit names the flag", path("ok"), &kSmallStream, 4,
       "is too large: 5 bytes, over the 4 bytes limit for a test stream (--max-test raises it)", 0},
      {"sparse 2 GiB", path("sparse"), &kSong, 0, "is too large: 2147483648 bytes, over the 64 MiB limit for a song", 0},
      {"directory", dir_.string(), &kSmallStream, 0, "is a directory", 0},
      {"missing", path("nothere"), &kSmallStream, 0, "No such file or directory", 0},
      {"endless device read to the limit", "/dev/zero", &kSmallStream, 0,
       "is too large: over the 1000 bytes limit for a test stream", 0},
      {"device refused where a size is needed", "/dev/zero", &kSmallFile, 0, "is a character device, not a regular file", 0},
      {"FIFO refused where a size is needed", path("fifo"), &kSmallFile, 0, "is a FIFO, not a regular file", 0},
      {"FIFO without a writer reads as empty", path("fifo"), &kSmallStream, 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Input in = read_file(c.file, *c.kind, c.limit);
    if (c.error.empty()) {
      EXPECT_TRUE(in.ok()) << in.error;
      EXPECT_EQ(in.bytes.size(), c.size);
    } else {
      // Only a part of the message is compared, as the rest may hold the path. A refused input
      // must also carry no bytes, so a caller cannot go on with a truncated file.
      EXPECT_NE(in.error.find(c.error), std::string::npos) << in.error;
      EXPECT_TRUE(in.bytes.empty());
    }
  }
  const Input ok = read_file(path("ok"), kSmallFile);
  EXPECT_EQ(std::string(ok.bytes.begin(), ok.bytes.end()), "hello");
}

TEST_F(IoTest, PipesAreReadWhileTheWriterWrites) {
  // The writer of a refused stream finds it closed.
  const auto old_pipe_action = ::signal(SIGPIPE, SIG_IGN);
  // 700 bytes fit the limit of 1000, so the reader must go on until the writer closes its end.
  // 5000 do not, so it must give up while data is still coming.
  for (const std::size_t size : {std::size_t{700}, std::size_t{5000}}) {
    SCOPED_TRACE(size);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The writer needs its own thread, as the reader sees the end of the data only once the write
    // end is closed. With SIGPIPE ignored, a write to a pipe without readers returns an error and
    // the loop breaks.
    std::thread writer([&] {
      const std::string data(size, 'p');
      for (std::size_t at = 0; at < size; at += 100) {
        if (::write(fds[1], data.data() + at, 100) != 100) break;
        std::this_thread::yield();
      }
      ::close(fds[1]);
    });
    // Opening the pipe by its descriptor path sends it through the same call as a file on disk.
    const Input in = read_file("/dev/fd/" + std::to_string(fds[0]), kSmallStream);
    ::close(fds[0]);  // the writer may be blocked on a full pipe after a refusal
    // Joining before the read end is closed could hang for ever on a writer stuck in a full pipe.
    writer.join();
    if (size <= kSmallStream.limit) {
      EXPECT_TRUE(in.ok()) << in.error;
      EXPECT_EQ(in.bytes.size(), size);
    } else {
      EXPECT_NE(in.error.find("over the 1000 bytes limit"), std::string::npos) << in.error;
    }
  }
  ::signal(SIGPIPE, old_pipe_action);
}

TEST_F(IoTest, OutputReplacesTheTargetOnlyWhenComplete) {
  const std::string target = write("out.wav", "old");
  {
    // Without force an existing target is refused at open, before any output is produced.
    OutputFile out;
    EXPECT_EQ(out.open(target, {}), "exists already (use --force to overwrite it)");
  }
  {
    OutputFile out;
    ASSERT_EQ(out.open(target, {.force = true, .inputs = {}}), "");
    EXPECT_TRUE(out.seekable());
    ASSERT_EQ(write_all(out.fd(), "new", 3), "");
    EXPECT_EQ(read(target), "old");  // not before the commit
    // Dropped without a commit: the old file stays, the temporary goes.
  }
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"out.wav"});
  {
    OutputFile out;
    ASSERT_EQ(out.open(target, {.force = true, .inputs = {}}), "");
    ASSERT_EQ(write_all(out.fd(), "new", 3), "");
    EXPECT_EQ(out.commit(), "");
  }
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"out.wav"});
  // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the expected mode is 0644, which shows that the stricter mode of a temporary file does
  // not end up on the target.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(target).permissions(), static_cast<fs::perms>(0666 & ~mask));
}

// At open the name is free, so the check there passes. The file turns up before the commit, which
// therefore has to check again as it puts the output in place, and must clear away its own
// temporary when it refuses.
TEST_F(IoTest, OutputWithoutForceNeverReplacesAFileThatAppeared) {
  OutputFile out;
  ASSERT_EQ(out.open(path("late.wav"), {}), "");
  ASSERT_EQ(write_all(out.fd(), "mine", 4), "");
  write("late.wav", "theirs");
  EXPECT_EQ(out.commit(), "exists already (use --force to overwrite it)");
  EXPECT_EQ(read(path("late.wav")), "theirs");
  EXPECT_EQ(names(), std::vector<std::string>{"late.wav"});
}

TEST_F(IoTest, OutputRefusals) {
  const std::string song = write("song.xmi", "FORM");
  fs::create_hard_link(song, path("hard.wav"));
  fs::create_symlink(song, path("soft.wav"));
  // The identity belongs to the file and not to its name, so the hard link made above compares
  // equal to the song.
  const FileId id = read_file(song, kSong).id;
  ASSERT_TRUE(id.known);
  EXPECT_EQ(identify(path("hard.wav")), id);
  struct Case {
    std::string target;
    std::string error;
  };
  // The first three targets reach the same file by its own name, a hard link and a symbolic link.
  // "sub/" was never created: the trailing slash alone makes it count as a directory. Force is on
  // for every case, so none of these refusals can be overridden by it.
  const Case cases[] = {
      {song, "is an input file"},
      {path("hard.wav"), "is an input file"},
      {path("soft.wav"), "is an input file"},
      {dir_.string(), "is a directory"},
      {path("sub/"), "is a directory"},
      {path("nosuchdir/x.wav"), "cannot be written: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    OutputFile out;
    EXPECT_NE(out.open(c.target, {.force = true, .inputs = {id}}).find(c.error), std::string::npos);
  }
  EXPECT_EQ(read(song), "FORM");
}

// Every file read_file opened is an input of the program: an output is
// refused over it whatever the command passed, and accepted once forgotten.
TEST_F(IoTest, NoOutputReplacesAFileThatWasRead) {
  // The list of inputs passed below is empty, so the refusals can come only from the record that
  // read_file keeps. The targets are the name itself, a link to it and another spelling of the
  // path.
  const std::string song = write("t.xmi", "FORM");
  fs::create_symlink("t.xmi", path("pic.png"));
  ASSERT_TRUE(read_file(song, kSong).ok());
  for (const std::string& target : {song, path("pic.png"), path("./t.xmi")}) {
    SCOPED_TRACE(target);
    OutputFile out;
    // refusal() gives the same answer as open() without opening anything, so a command can ask
    // before it starts its work.
    EXPECT_EQ(OutputFile::refusal(target, {.force = true, .inputs = {}}), "is an input file; the output must go elsewhere");
    EXPECT_EQ(out.open(target, {.force = true, .inputs = {}}), "is an input file; the output must go elsewhere");
  }
  EXPECT_EQ(read(song), "FORM");
  EXPECT_TRUE(fs::is_symlink(path("pic.png")));
  // With the record cleared only the ordinary rule is left: the file exists, so it needs force.
  forget_inputs();
  EXPECT_EQ(OutputFile::refusal(song, {}), "exists already (use --force to overwrite it)");
  EXPECT_EQ(OutputFile::refusal(song, {.force = true, .inputs = {}}), "");
  OutputFile out;
  EXPECT_EQ(out.open(song, {.force = true, .inputs = {}}), "");
}

// A link is written through: its target gets the content, the link stays.
// Replacing keeps the file's permissions; other hard links keep the old content.
TEST_F(IoTest, ForcedWritesThroughLinksKeepTheMode) {
  const std::string target = write("real.wav", "old");
  ::chmod(target.c_str(), 0600);
  fs::create_symlink("real.wav", path("link.wav"));
  // Made before the overwrite, so it shares the old file's inode and shows whether that was
  // changed in place or replaced.
  fs::create_hard_link(target, path("hard.wav"));
  fs::create_symlink("made.wav", path("dangling.wav"));
  // Returns the first error of open, write and commit. After a failed write the output is dropped
  // without a commit.
  const auto put = [](const std::string& p, bool force) {
    OutputFile out;
    std::string error = out.open(p, {.force = force, .inputs = {}});
    if (error.empty()) error = write_all(out.fd(), "new", 3);
    return error.empty() ? out.commit() : error;
  };
  EXPECT_EQ(put(path("link.wav"), false), "exists already (use --force to overwrite it)");
  ASSERT_EQ(put(path("link.wav"), true), "");
  EXPECT_TRUE(fs::is_symlink(path("link.wav")));
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(fs::status(target).permissions(), static_cast<fs::perms>(0600));
  // The old content survives here because the name real.wav now leads to a new file, which took
  // over the mode 0600.
  EXPECT_EQ(read(path("hard.wav")), "old");
  // No force is needed: the link exists but the file it leads to does not, so nothing would be
  // overwritten. The output creates made.wav and leaves the link as it was.
  ASSERT_EQ(put(path("dangling.wav"), false), "");
  EXPECT_TRUE(fs::is_symlink(path("dangling.wav")));
  EXPECT_EQ(read(path("made.wav")), "new");
  // Two links that lead to each other have no final target, so following them must end in an error
  // and not in an endless loop.
  fs::create_symlink("loop1", path("loop2"));
  fs::create_symlink("loop2", path("loop1"));
  EXPECT_NE(put(path("loop1"), true).find("cannot be written"), std::string::npos);
  EXPECT_EQ(names(), (std::vector<std::string>{"dangling.wav", "hard.wav", "link.wav", "loop1", "loop2", "made.wav",
                                               "real.wav"}));
}

// A device cannot be replaced by a finished file, so writes go straight to it and no force is
// asked for although it exists. An error such as a full disk then shows at the write itself. The
// same object can be opened again after a commit.
TEST_F(IoTest, DevicesAreWrittenDirectly) {
  OutputFile out;
  ASSERT_EQ(out.open("/dev/null", {}), "");
  EXPECT_TRUE(out.seekable());
  EXPECT_EQ(write_all(out.fd(), "x", 1), "");
  EXPECT_EQ(out.commit(), "");
  ASSERT_EQ(out.open("/dev/full", {}), "");
  EXPECT_EQ(write_all(out.fd(), "x", 1), "No space left on device");
}

// Each writer fills its file with its own letter, 256 blocks of 4096 bytes for 1 MiB. Which commit
// comes last is open, but the result must be a single letter throughout: a temporary file shared
// between writers would show as mixed letters or a wrong size.
TEST_F(IoTest, ConcurrentWritersLeaveOneWholeFile) {
  constexpr int kWriters = 8;
  constexpr std::size_t kSize = 1 << 20;
  const std::string target = path("race.wav");
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&target, w] {
      OutputFile out;
      if (!out.open(target, {.force = true, .inputs = {}}).empty()) return;
      const std::string block(4096, static_cast<char>('a' + w));
      for (std::size_t at = 0; at < kSize; at += block.size())
        if (!write_all(out.fd(), block.data(), block.size()).empty()) return;
      out.commit();
    });
  }
  for (std::thread& t : threads) t.join();
  const std::string got = read(target);
  ASSERT_EQ(got.size(), kSize);
  // The size check above stops the test on an empty file, so got[0] exists here.
  EXPECT_EQ(got, std::string(kSize, got[0]));
  EXPECT_EQ(names(), std::vector<std::string>{"race.wav"});
}

// Runs `body` in a child process and returns its wait status.
int in_child(const std::function<void()>& body) {
  // The child leaves through _exit, which skips exit handlers and the destructors of objects still
  // alive, so it never runs on into the parent's tests. A failed expectation inside it would not
  // reach the parent either; bodies report through their exit code.
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // This is the raw status, to be taken apart with WIFSIGNALED, WIFEXITED and the like.
  return status;
}

// Either way of writing, a file of no name or a hidden temporary one where
// there are none: a signal leaves nothing, SIGKILL included for the first.
TEST_F(IoTest, SignalsAndWriteFaultsLeaveNoFile) {
  struct Case {
    int sig;
    bool named;
  };
  std::vector<Case> cases;
  for (const bool named : {false, true})
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGXCPU, SIGUSR1})
      cases.push_back({sig, named});
  // SIGKILL cannot be caught, so no cleanup can run. Only a file without a name passes, because
  // the system frees it when its last descriptor closes.
  cases.push_back({SIGKILL, false});
  for (const auto& [sig, named] : cases) {
    SCOPED_TRACE(std::to_string(sig) + (named ? " named" : " unnamed"));
    const int status = in_child([&] {
      // SIGQUIT and SIGXCPU dump core by default, and that should not happen in a test run.
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      // Set inside the child, so the choice does not carry over to later cases.
      use_named_temporaries(named);
      OutputFile out;
      if (!out.open(path("signal.wav"), {}).empty()) ::_exit(3);
      write_all(out.fd(), "part", 4);
      ::raise(sig);
      ::_exit(4);  // not reached: the signal ends the process
    });
    // The child must die of the signal itself and not exit with a code after cleaning up, so that
    // whoever started it sees the true cause.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_TRUE(names().empty());
  }
  // A file size limit: the write fails with EFBIG instead of ending the process.
  const int status = in_child([&] {
    // Declared outside the block so that it outlives the output: _exit runs no destructors, and
    // the output has to be dropped before it.
    std::string error;
    {
      OutputFile out;
      if (!out.open(path("big.wav"), {}).empty()) ::_exit(3);
      // The limit is set only after the open and is half the size of the block, so the write is
      // sure to hit it. By default the system also sends SIGXFSZ, which would end the child before
      // it could report the error.
      const rlimit small{4096, 4096};
      ::setrlimit(RLIMIT_FSIZE, &small);
      const std::string block(8192, 'b');
      error = write_all(out.fd(), block.data(), block.size());
    }  // dropped after the fault, as a failed command drops it
    ::_exit(error == "File too large" ? 0 : 5);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(names().empty());
}

// "-" is standard input, read once: a second reader gets the same bytes, and
// a file redirected to it is an input like any other.
TEST_F(IoTest, StandardInputIsReadOnce) {
  const std::string song = write("in.xmi", "FORM1234");
  // Needs a child because it replaces standard input, and what was read from it is kept for the
  // rest of the process.
  const int status = in_child([&] {
    const int fd = ::open(song.c_str(), O_RDONLY);
    if (fd < 0 || ::dup2(fd, STDIN_FILENO) < 0) ::_exit(3);
    const Input first = read_file("-", kSmallStream);
    // The descriptor is at its end by now, so these 8 bytes can come only from memory. The limit
    // still counts on each call, as the next one shows with 4.
    const Input again = read_file("-", kSmallStream);
    const Input small = read_file("-", kSmallStream, 4);
    OutputFile out;
    // The program was given only "-", yet the file behind the descriptor is recognised when its
    // path is used as the output.
    const std::string refused = out.open(song, {.force = true, .inputs = {}});
    const bool good = first.ok() && first.bytes.size() == 8 && again.bytes == first.bytes &&
                      small.error.find("over the 4 bytes limit") != std::string::npos &&
                      refused == "is an input file; the output must go elsewhere";
    ::_exit(good ? 0 : 4);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read(song), "FORM1234");
}

TEST(Excerpt, ShortAndEscaped) {
  EXPECT_EQ(excerpt("abc"), "abc");
  // The length of 9 is given because the text holds a zero byte, which would otherwise end it
  // after "a". The backslash is escaped as well, so a literal one in the input cannot be mistaken
  // for the start of an escape.
  EXPECT_EQ(excerpt(std::string("a\0b\x1b[2J\\\xff", 9)), "a\\x00b\\x1B[2J\\x5C\\xFF");
  // Long text is cut to kExcerptBytes and the dots come on top of that, so the result is three
  // characters longer than the constant.
  EXPECT_EQ(excerpt(std::string(1'000'000, 'z')), std::string(kExcerptBytes, 'z') + "...");
}

}  // namespace
}  // namespace spkdrv::io
