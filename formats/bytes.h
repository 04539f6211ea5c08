// Byte-level helpers shared by the music formats: the byte buffer, the fault
// of a malformed file (with the byte offset where it was found), big- and
// little-endian fields and variable-length quantities.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace spkdrv::formats {

using Bytes = std::vector<std::uint8_t>;

// The one error of the file formats, of three kinds:
// - malformed: a file that cannot be read as the format it claims to be;
//   offset() is the byte of the file where the fault was found, what()
//   reads "MESSAGE at byte OFFSET" and message() is MESSAGE alone;
// - limit: a file whose structure is sound but that cannot be converted
//   (too long, too many events); no single byte is at fault;
// - source: a fault in a text source for the assembler, at its 1-based
//   line().
// what() is MESSAGE alone for the last two.
class FormatError : public std::runtime_error {
 public:
  enum class Kind : std::uint8_t { kMalformed, kLimit, kSource };
  FormatError(const std::string& message, std::uint64_t offset);
  static FormatError limit(const std::string& message) { return {Kind::kLimit, message, 0}; }
  static FormatError source(int line, const std::string& message) {
    return {Kind::kSource, message, static_cast<std::uint64_t>(line)};
  }
  Kind kind() const { return kind_; }
  std::uint64_t offset() const { return kind_ == Kind::kMalformed ? at_ : 0; }
  int line() const { return kind_ == Kind::kSource ? static_cast<int>(at_) : 0; }
  const std::string& message() const { return message_; }

 private:
  FormatError(Kind kind, const std::string& message, std::uint64_t at)
      : std::runtime_error(message), kind_(kind), message_(message), at_(at) {}
  Kind kind_;
  std::string message_;
  std::uint64_t at_;  // the offset or the line
};

inline std::uint32_t be16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0] << 8 | p[1]); }
inline std::uint32_t be24(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0] << 16 | p[1] << 8 | p[2]); }
inline std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
inline std::uint32_t le16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0] | p[1] << 8); }
inline std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void append_be16(Bytes& out, std::uint32_t v);
void append_be24(Bytes& out, std::uint32_t v);
void append_be32(Bytes& out, std::uint32_t v);
void put_be32(Bytes& out, std::size_t at, std::uint32_t v);
void append_le16(Bytes& out, std::uint32_t v);
void append_le32(Bytes& out, std::uint32_t v);
void put_le32(Bytes& out, std::size_t at, std::uint32_t v);

// Appends v as a variable-length quantity, in the fewest bytes.
void append_vlq(Bytes& out, std::uint32_t v);
// The number of bytes append_vlq writes for v.
std::size_t vlq_size(std::uint32_t v);

// True when the four bytes at p spell id.
bool id_is(const std::uint8_t* p, const char (&id)[5]);

}  // namespace spkdrv::formats
