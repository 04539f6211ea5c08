// An output file that never lies: a regular file is written as a file of no
// name in its target's folder (O_TMPFILE) and given its name only when
// complete, so that the target holds either what it held before or the whole
// new file, and nothing is left behind whatever ends the program, SIGKILL
// included. Where the file system has no unnamed files, a hidden temporary
// file ".NAME.XXXXXX" beside the target stands in; on an error it is
// removed, and on any catchable signal that would end the program (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGXCPU, ...) every such file
// still open is removed before the signal ends it as it would have. SIGXFSZ
// is ignored, so that a file size limit is a reported write fault. Two
// writers of one target with `force` each rename a complete file of their
// own: the last rename wins, whole.
//
// The rules, the same for every command:
// - The output is never one of the program's inputs: a target that is the
//   same file (device and inode, whatever the names: a hard link, a symbolic
//   link, "./x") as any file read through read_file (io/input.h), or as one
//   of `Options::inputs`, is refused, with or without `force`.
// - A symbolic link is written through: the file it points to gets the new
//   content and the link stays a link (a dangling link creates its target).
// - Replacing a file (`force`) keeps its permission bits and, where the
//   system permits it, its owner and group. Other hard links to it keep the
//   old content: the name given gets a new file, whole.
// - "-" is standard output; a target that exists and is not a regular file
//   (/dev/null, a FIFO, a terminal) is written directly; a directory is
//   refused.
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

  // What open() would refuse at once, without making anything: for a
  // command to say so before its work (the rules above); empty when none.
  static std::string refusal(const std::string& path, const Options& options);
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
  bool unnamed_ = false;       // fd_ is a file of no name (O_TMPFILE)
  bool named_target_ = false;  // the unnamed file got the target's name
  bool replaces_ = false;      // an existing file is replaced
  struct {
    unsigned uid = 0, gid = 0;
  } owner_;
};

// With `named`, every output is written as a hidden temporary file, as on a
// file system without unnamed files (for the tests of that way).
void use_named_temporaries(bool named);

// Writes all of `data` to `fd`; empty on success, else the system's reason.
std::string write_all(int fd, const void* data, std::size_t size);

// Flushes standard output (std::cout and stdio); empty on success, else what
// went wrong, e.g. for `>/dev/full`.
std::string finish_stdout();

}  // namespace spkdrv::io
