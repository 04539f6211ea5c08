#include "io/input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

namespace spkdrv::io {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

// `size` is empty when a stream was cut at the limit.
std::string over_limit(const InputKind& kind, std::uint64_t limit, const std::string& size) {
  std::string s = "is too large: " + (size.empty() ? std::string() : size + ", ") + "over the " + size_text(limit) +
                  " limit for a " + kind.name;
  if (kind.raise_flag != nullptr) s += std::string(" (") + kind.raise_flag + " raises it)";
  return s;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::mutex g_inputs_mutex;
std::vector<FileId> g_inputs;  // every file opened by read_file

void remember(const FileId& id) {
  const std::lock_guard<std::mutex> lock(g_inputs_mutex);
  if (std::find(g_inputs.begin(), g_inputs.end(), id) == g_inputs.end()) g_inputs.push_back(id);
}

// Reads from `fd` (opened, examined as `st`) at most the limit; the body of read_file.
Input read_open(int fd, const struct stat& st, const InputKind& kind, std::uint64_t limit);

// Standard input as read the first time.
std::mutex g_stdin_mutex;
std::optional<Input> g_stdin;

Input read_stdin(const InputKind& kind, std::uint64_t limit) {
  const std::lock_guard<std::mutex> lock(g_stdin_mutex);
  if (!g_stdin) {
    Input in;
    struct stat st {};
    if (::fstat(STDIN_FILENO, &st) != 0) {
      in.error = errno_text("cannot be examined");
    } else if (::isatty(STDIN_FILENO) != 0) {
      in.error = "standard input is a terminal; give a file, or send one through a pipe";
    } else {
      in = read_open(STDIN_FILENO, st, kind, limit);
      in.id = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true};
      remember(in.id);
    }
    g_stdin = std::move(in);
  }
  // Kept under one limit; a later reader with a smaller one still gets its refusal.
  if (g_stdin->ok() && g_stdin->bytes.size() > limit) {
    Input over;
    over.id = g_stdin->id;
    over.error = over_limit(kind, limit, std::to_string(g_stdin->bytes.size()) + " bytes");
    return over;
  }
  return *g_stdin;
}

}  // namespace

std::string size_text(std::uint64_t bytes) {
  if (bytes != 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

FileId identify(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true};
}

std::vector<FileId> inputs_read() {
  const std::lock_guard<std::mutex> lock(g_inputs_mutex);
  return g_inputs;
}

void forget_inputs() {
  {
    const std::lock_guard<std::mutex> lock(g_inputs_mutex);
    g_inputs.clear();
  }
  const std::lock_guard<std::mutex> lock(g_stdin_mutex);
  g_stdin.reset();
}

Input read_file(const std::string& path, const InputKind& kind, std::uint64_t limit) {
  if (limit == 0) limit = kind.limit;
  if (path == "-") return read_stdin(kind, limit);
  Input in;
  Fd f;
  // Non-blocking, so that opening a FIFO with no writer does not wait.
  f.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (f.fd < 0) {
    in.error = errno == EISDIR ? std::string("is a directory") : std::strerror(errno);
    return in;
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) {
    in.error = errno_text("cannot be examined");
    return in;
  }
  const FileId id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true};
  remember(id);
  in = read_open(f.fd, st, kind, limit);
  in.id = id;
  return in;
}

namespace {

Input read_open(int fd, const struct stat& st, const InputKind& kind, std::uint64_t limit) {
  Input in;
  const bool regular = S_ISREG(st.st_mode);
  if (S_ISDIR(st.st_mode)) {
    in.error = "is a directory";
    return in;
  }
  if (!regular && (!kind.streams || S_ISBLK(st.st_mode))) {
    in.error = "is " + kind_of(st.st_mode) + ", not a regular file; a " + std::string(kind.name) +
               " must be one whose size is known";
    return in;
  }
  if (regular) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > limit) {
      in.error = over_limit(kind, limit, std::to_string(size) + " bytes");
      return in;
    }
    // The byte past the end that shows the file did not grow fits too.
    in.bytes.reserve(static_cast<std::size_t>(size) + 1);
  } else {
    // A stream's size is unknown: room for all it may bring at once, so that
    // growing never holds two copies (pages not written are never touched).
    in.bytes.reserve(static_cast<std::size_t>(limit + 1));
  }

  // Read at most limit + 1 bytes: one more than allowed shows that the file
  // (a stream, or a regular file that grew) is over the limit.
  constexpr std::size_t kChunk = 64 * 1024;
  std::uint64_t left = limit + 1;
  while (left > 0) {
    const std::size_t at = in.bytes.size();
    // Within the room reserved while there is some, so that the vector is
    // not moved to twice its size at the end.
    const std::size_t room = in.bytes.capacity() > at ? in.bytes.capacity() - at : kChunk;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, std::min(kChunk, room)));
    in.bytes.resize(at + want);
    const ssize_t n = ::read(fd, in.bytes.data() + at, want);
    if (n < 0) {
      in.bytes.resize(at);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
          in.error = errno_text("read failed");
          in.bytes = {};
          return in;
        }
        continue;
      }
      in.error = errno_text("read failed");
      in.bytes = {};
      return in;
    }
    in.bytes.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
    left -= static_cast<std::uint64_t>(n);
  }
  if (in.bytes.size() > limit) {
    in.bytes = {};
    in.error = over_limit(kind, limit, "");
  }
  return in;
}

}  // namespace

}  // namespace spkdrv::io
