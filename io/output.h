// An output file that never lies: a regular file is written to a temporary
// file beside its target and renamed into place only when complete, so that
// the target holds either what it held before or the whole new file. On an
// error the temporary file is removed; on SIGINT, SIGTERM or SIGHUP every
// temporary file still open is removed and the signal then ends the program
// as it would have. Two writers of one target with `force` each rename a
// complete file of their own: the last rename wins, whole.
//
// "-" is standard output; a target that exists and is not a regular file
// (/dev/null, a FIFO, a terminal) is written directly. An existing target
// that is one of the inputs (the same device and inode, whatever the names)
// is refused, as is a directory.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "io/input.h"

namespace spkdrv::io {

// Temporary files that may be open at once (the batch renderer's jobs).
constexpr std::size_t kMaxOpenOutputs = 64;

class OutputFile {
 public:
  struct Options {
    bool force = false;          // replace an existing regular file
    std::vector<FileId> inputs;  // files the output must not be
  };

  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { discard(); }

  // Opens `path` for writing; empty on success, else what went wrong (to
  // follow "PATH: ").
  std::string open(const std::string& path, const Options& options);
  int fd() const { return fd_; }
  // Whether the descriptor can seek (a regular temporary file or a device
  // such as /dev/null), as a file format that rewrites its header needs.
  bool seekable() const { return seekable_; }
  // "standard output" or the path given.
  const std::string& name() const { return name_; }
  // Closes the file and puts it in place; empty on success, else what went
  // wrong (the temporary file then removed).
  std::string commit();
  // Closes the file and removes the temporary file (nothing when committed).
  void discard();

 private:
  std::string name_;
  std::string target_;  // where the temporary file is renamed to
  std::string temp_;    // empty when written directly
  int fd_ = -1;
  int slot_ = -1;  // in the signal handler's table
  bool seekable_ = false;
  bool force_ = false;
  bool is_stdout_ = false;
};

// Writes all of `data` to `fd`; empty on success, else the system's reason.
std::string write_all(int fd, const void* data, std::size_t size);

// Flushes standard output (std::cout and stdio); empty on success, else what
// went wrong, e.g. for `>/dev/full`.
std::string finish_stdout();

}  // namespace spkdrv::io
