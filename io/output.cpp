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

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = remove_temporaries;
    sa.sa_flags = static_cast<int>(SA_RESETHAND);
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction old {};
      // A signal the caller ignores (nohup, a background job) stays ignored.
      if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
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

}  // namespace

std::string OutputFile::open(const std::string& path, const Options& options) {
  discard();
  force_ = options.force;
  if (path == "-") {
    name_ = "standard output";
    fd_ = STDOUT_FILENO;
    is_stdout_ = true;
    seekable_ = false;  // even when redirected to a file, it is not ours to rewrite
    return {};
  }
  name_ = path;
  target_ = path;
  if (path.empty()) return "no file name";
  if (path.back() == '/') return "is a directory";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "is a directory";
    const FileId id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true};
    for (const FileId& in : options.inputs)
      if (in.known && in == id) return "is an input file; the output must go elsewhere";
    if (!S_ISREG(st.st_mode)) {
      fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (fd_ < 0) return "cannot be written: " + reason();
      seekable_ = ::lseek(fd_, 0, SEEK_CUR) >= 0;
      return {};
    }
    if (!options.force) return "exists already (use --force to overwrite it)";
    // A link is replaced by what it points to, not by a file of its own.
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) target_ = resolved;
  }

  install_handlers();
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
  if (::fchmod(fd_, g_file_mode) != 0) {
    const std::string why = reason();
    discard();
    return "cannot be written: " + why;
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
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    const std::string why = "write failed: " + reason();
    discard();
    return why;
  }
  if (temp_.empty()) return {};
  std::string error;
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
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  disarm(slot_);
  slot_ = -1;
}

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
