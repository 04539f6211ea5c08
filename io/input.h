// One way in for every file the programs read: songs, host scripts, data
// that a script loads, driver images and their relocations.
//
// A file is opened without blocking (a FIFO with no writer reads as empty
// instead of waiting), checked with fstat and read whole, at most its kind's
// limit plus one byte, so that nothing larger is ever held in memory:
// - a directory is refused ("is a directory");
// - a regular file larger than the limit is refused before a byte is read;
// - pipes, sockets and character devices (/dev/zero, /dev/stdin) are read up
//   to the limit when the kind allows streams, else refused, as are block
//   devices always.
// "-" is standard input, read once and kept: a command that reads its song
// twice gets the same bytes both times.
//
// Every file read is remembered as one of the program's inputs, so that the
// one output writer (io/output.h) refuses to replace any of them, whichever
// command wrote it and however the output is named.
// Errors are returned, not thrown, and read as what follows "FILE: ".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace spkdrv::io {

// The identity of an opened file: equal for two names of the same file
// (links, "./x" and "x", /dev/fd/N).
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool known = false;
  friend bool operator==(const FileId&, const FileId&) = default;
};

// What a kind of file may be. One table of them below; the command line
// documents the same figures.
struct InputKind {
  const char* name;       // "song", as in "over the 64 MiB limit for a song"
  std::uint64_t limit;    // largest size in bytes
  bool streams;           // pipes and character devices are read up to the limit
  const char* raise_flag; // option that raises the limit, or nullptr
};

constexpr std::uint64_t kMiB = 1024 * 1024;

// A song is lent to the driver whole; the host lends at most 256 MiB in all
// (host/address_space.h), and a song is kept far below that by default.
constexpr InputKind kSong{"song", 64 * kMiB, true, "--max-size"};
constexpr InputKind kScript{"host script", 16 * kMiB, true, nullptr};
// The text form of an XMID file (spkdrv asm): a dump is some 60 bytes an event.
constexpr InputKind kTextSource{"text source", 64 * kMiB, true, nullptr};
// A driver image is a few tens of KiB; its relocation file holds at most
// one 4-byte entry per word of it.
constexpr InputKind kDriverImage{"driver image", 1 * kMiB, false, nullptr};
constexpr InputKind kRelocations{"relocation file", 1 * kMiB + 64, false, nullptr};

struct Input {
  std::vector<std::uint8_t> bytes;
  FileId id;
  std::string error;  // empty when the file was read
  bool ok() const { return error.empty(); }
};

// Reads `path` as a file of `kind`, with `limit` in place of the kind's own
// limit when it is not zero.
Input read_file(const std::string& path, const InputKind& kind, std::uint64_t limit = 0);

// The identities of every file read_file has opened so far in this process.
std::vector<FileId> inputs_read();
// Forgets them, for a process that runs one command after another (tests).
void forget_inputs();

// "64 MiB", or the exact count of bytes when it is not a whole number of MiB.
std::string size_text(std::uint64_t bytes);

// The identity of the file that `path` names now (following links); unknown
// when it does not exist.
FileId identify(const std::string& path);

}  // namespace spkdrv::io
