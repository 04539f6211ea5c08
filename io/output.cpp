#include "io/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <iostream>
#include <mutex>

namespace spkdrv::io {

namespace {

// The temporary files the signal handler removes. A slot is claimed (free →
// filling), its path written, then armed; the handler reads armed slots only.
enum SlotState : int { kFree, kFilling, kArmed };
struct Slot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};
Slot g_slots[kMaxOpenOutputs];

extern "C" void remove_temporaries(int sig) {
  for (Slot& s : g_slots)
    if (s.state.load(std::memory_order_acquire) == kArmed) ::unlink(s.path);
  // SA_RESETHAND restored the default action: the signal ends the program
  // once this handler returns.
  ::raise(sig);
}

// Signals that end a program by default and can be caught: each removes the
// temporary files first (a file made with O_TMPFILE has no name to leave).
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM,
                                  SIGXCPU, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2};

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = remove_temporaries;
    sa.sa_flags = static_cast<int>(SA_RESETHAND);
    sigemptyset(&sa.sa_mask);
    for (int sig : kEndingSignals) {
      struct sigaction old {};
      // A signal the caller ignores (nohup, a background job) or that the
      // program handles itself keeps its handling.
      if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
      ::sigaction(sig, &sa, nullptr);
    }
    // A file size limit (ulimit -f) then fails the write with EFBIG, which
    // is reported, instead of ending the program with the file left.
    ::signal(SIGXFSZ, SIG_IGN);
  });
}

int arm(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (std::size_t i = 0; i < kMaxOpenOutputs; ++i) {
    int expected = kFree;
    if (g_slots[i].state.compare_exchange_strong(expected, kFilling)) {
      std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
      g_slots[i].state.store(kArmed, std::memory_order_release);
      return static_cast<int>(i);
    }
  }
  return -1;
}

void disarm(int slot) {
  if (slot >= 0) g_slots[slot].state.store(kFree, std::memory_order_release);
}

// The mode a newly created file gets: 0666 less the umask, read once before
// any thread starts.
const mode_t g_file_mode = [] {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}();

std::string reason() { return std::strerror(errno); }

std::string dir_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}


// Where a write to `path` lands: a symbolic link is written through to its
// target (the link stays a link), also when the target does not exist yet.
// Empty when the links go round in a loop or too deep.
std::string through_links(std::string path) {
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string to(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), to.data(), to.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= to.size()) return {};
    to.resize(static_cast<std::size_t>(n));
    path = to.front() == '/' ? to : dir_of(path) + "/" + to;
  }
  return {};
}

std::atomic<bool> g_named_only{false};

// A file of no name in `dir` (O_TMPFILE), or -1 when the file system has none.
int unnamed_file(const std::string& dir, mode_t mode) {
  if (g_named_only.load()) return -1;
#ifdef O_TMPFILE
  return ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
#else
  (void)dir;
  (void)mode;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

// Gives the unnamed file open on `fd` the name `path`; false with errno set
// (EEXIST when the name is taken).
bool name_file(int fd, const std::string& path) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno != ENOENT) return false;  // no /proc: the form that needs privilege
#ifdef AT_EMPTY_PATH
  return ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0;
#else
  return false;
#endif
}

}  // namespace

std::string OutputFile::refusal(const std::string& path, const Options& options) {
  if (path == "-") return {};
  if (path.empty()) return "no file name";
  if (path.back() == '/') return "is a directory";
  const std::string target = through_links(path);
  if (target.empty()) return "cannot be written: " + std::string(std::strerror(ELOOP));
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return {};
  if (S_ISDIR(st.st_mode)) return "is a directory";
  const FileId id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true};
  std::vector<FileId> inputs = inputs_read();
  inputs.insert(inputs.end(), options.inputs.begin(), options.inputs.end());
  for (const FileId& in : inputs)
    if (in.known && in == id) return "is an input file; the output must go elsewhere";
  if (S_ISREG(st.st_mode) && !options.force) return "exists already (use --force to overwrite it)";
  return {};
}

std::string OutputFile::open(const std::string& path, const Options& options) {
  discard();
  force_ = options.force;
  install_handlers();
  if (path == "-") {
    name_ = "standard output";
    fd_ = STDOUT_FILENO;
    is_stdout_ = true;
    seekable_ = false;  // even when redirected to a file, it is not ours to rewrite
    return {};
  }
  name_ = path;
  const std::string refused = refusal(path, options);
  if (!refused.empty()) return refused;
  target_ = through_links(path);
  if (target_.empty()) return "cannot be written: " + std::string(std::strerror(ELOOP));
  mode_t mode = g_file_mode;
  struct stat st {};
  if (::stat(target_.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (fd_ < 0) return "cannot be written: " + reason();
      seekable_ = ::lseek(fd_, 0, SEEK_CUR) >= 0;
      return {};
    }
    // The new file takes the old one's permissions and, where allowed, its owner.
    mode = st.st_mode & 07777;
    owner_ = {st.st_uid, st.st_gid};
    replaces_ = true;
  }

  fd_ = unnamed_file(dir_of(target_), mode);
  unnamed_ = fd_ >= 0;
  if (fd_ < 0) {
    std::string temp = dir_of(target_) + "/." + base_of(target_) + ".XXXXXX";
    fd_ = ::mkstemp(temp.data());
    if (fd_ < 0) return "cannot be written: " + reason();
    temp_ = temp;
    slot_ = arm(temp_);
    if (slot_ < 0) {
      discard();
      return "cannot be written: too many output files open at once";
    }
    ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
  }
  if (::fchmod(fd_, mode) != 0) {
    const std::string why = reason();
    discard();
    return "cannot be written: " + why;
  }
  if (replaces_ && (owner_.uid != ::geteuid() || owner_.gid != ::getegid())) {
    // Permitted for root (and for a group the user belongs to); otherwise the
    // file is the user's, and set-id bits are not handed to another owner.
    if (::fchown(fd_, owner_.uid, owner_.gid) != 0 && (mode & (S_ISUID | S_ISGID)) != 0)
      ::fchmod(fd_, mode & ~static_cast<mode_t>(S_ISUID | S_ISGID));
  }
  seekable_ = true;
  return {};
}

std::string OutputFile::commit() {
  if (fd_ < 0) return "not open";
  if (is_stdout_) {
    fd_ = -1;
    return {};
  }
  if (target_.empty() || (temp_.empty() && !unnamed_)) {  // a device, written directly
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) != 0 ? "write failed: " + reason() : std::string();
  }
  std::string error;
  if (unnamed_) {
    // Named beside the target first when it replaces a file (a hard link
    // cannot replace a name), then renamed over it.
    if (force_) {
      for (int attempt = 0; attempt < 100 && temp_.empty(); ++attempt) {
        std::string temp = dir_of(target_) + "/." + base_of(target_) + ".XXXXXX";
        const int probe = ::mkstemp(temp.data());
        if (probe < 0) break;
        ::close(probe);
        ::unlink(temp.c_str());
        slot_ = arm(temp);
        if (name_file(fd_, temp)) {
          temp_ = temp;
        } else {
          disarm(slot_);
          slot_ = -1;
          if (errno != EEXIST) break;
        }
      }
      if (temp_.empty()) error = "cannot be put in place: " + reason();
    } else if (!name_file(fd_, target_)) {
      // The name is taken when the target appeared meanwhile: a file made by
      // someone else is never replaced without --force.
      error = errno == EEXIST ? "exists already (use --force to overwrite it)" : "cannot be put in place: " + reason();
    } else {
      named_target_ = true;
    }
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && error.empty()) error = "write failed: " + reason();
  if (!error.empty()) {
    if (named_target_) ::unlink(target_.c_str());
    named_target_ = false;
    discard();
    return error;
  }
  if (named_target_) {
    named_target_ = false;
    return {};
  }
  if (force_) {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) error = "cannot be put in place: " + reason();
  } else if (::link(temp_.c_str(), target_.c_str()) != 0) {
    // link() fails when the target appeared meanwhile, so that a file made
    // by someone else is never replaced without --force.
    if (errno == EEXIST) {
      error = "exists already (use --force to overwrite it)";
    } else if (::access(target_.c_str(), F_OK) == 0) {
      error = "exists already (use --force to overwrite it)";
    } else if (::rename(temp_.c_str(), target_.c_str()) != 0) {  // a file system without hard links
      error = "cannot be put in place: " + reason();
    }
  }
  ::unlink(temp_.c_str());  // gone already after a rename
  disarm(slot_);
  slot_ = -1;
  temp_.clear();
  return error;
}

void OutputFile::discard() {
  if (fd_ >= 0 && !is_stdout_) ::close(fd_);
  fd_ = -1;
  is_stdout_ = false;
  unnamed_ = false;
  replaces_ = false;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  disarm(slot_);
  slot_ = -1;
}

void use_named_temporaries(bool named) { g_named_only.store(named); }

std::string write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return reason();
    }
    if (n == 0) return "nothing written";
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::string finish_stdout() {
  errno = 0;
  std::cout.flush();
  const bool stream_failed = !std::cout.good();
  const bool stdio_failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  if (!stream_failed && !stdio_failed) return {};
  return errno != 0 ? "write failed: " + reason() : std::string("write failed");
}

}  // namespace spkdrv::io
