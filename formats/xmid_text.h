// The text form of XMID files: `spkdrv asm` turns it into bytes and `spkdrv
// dump` writes it, with every chunk and event decoded in comments, so that
// dump then asm gives back the same file byte for byte.
//
// One statement a line; `#` starts a comment; blank lines are ignored; a line
// ending in `\` continues on the next. Numbers are decimal or 0x hexadecimal;
// byte lists (HH) are two hex digits each; a "quoted" token in a byte list
// stands for its ASCII bytes.
//
// Chunks (every chunk may carry `length=N` to write N as its length instead
// of the computed one, for malformed files):
//   cat [TYPE] ... endcat        "CAT " container, type default XMID
//   form [TYPE] ... endform      "FORM" container, type default XMID
//   chunk ID ... endchunk        chunk with any 4-byte id (quote ids with
//                                blanks: chunk "CAT "); holds raw bytes and
//                                chunks
//   timb [PATCH BANK]...         TIMB: 16-bit LE count, then (patch, bank)
//   rbrn [count=N] ... endrbrn   RBRN: 16-bit LE count, 6-byte entries
//     marker ID @LABEL           identifier, offset of LABEL
//     marker ID OFFSET           identifier, explicit offset
//   evnt ... endevnt             EVNT event stream
// Containers, `chunk` and the top level hold chunks; `raw HH ...` may stand
// anywhere and emits its bytes where it stands.
//
// Events (inside evnt). CH is the channel INDEX 0-15, the number carried in
// the low four bits of the status byte (channel index 1 is the second MIDI
// channel, the one the speaker sounds, status 0x91):
//   note CH KEY VEL DUR      9n KEY VEL, duration as a variable-length quantity
//   wait TICKS               interval bytes: 0x7F as often as needed, then the
//                            rest (wait 270 is 7F 7F 10); TICKS >= 1
//   interval N ...           one interval byte of each value N 0-127 (00 waits
//                            one tick), for waits not written the usual way
//   cc CH CTRL VAL           Bn CTRL VAL
//   program CH P             Cn P
//   bend CH LSB MSB          En LSB MSB
//   pressure CH VAL          Dn VAL
//   keypressure CH KEY VAL   An KEY VAL
//   tempo USEC               FF 51 03 + 24-bit big-endian microseconds/quarter
//   timesig NUM POW          FF 58 04 NUM POW 18 08
//   sysex HH ...             F0, data length as a VLQ, data
//   meta TYPE HH ...         FF TYPE, data length as a VLQ, data
//   end                      FF 2F 00
//   label NAME:   or  NAME:  marks the next byte; its offset counts from the
//                            first data byte of the EVNT chunk it stands in
// Labels belong to the innermost enclosing FORM (or to the file outside any
// FORM), so an RBRN may name labels of an EVNT that follows it.
//
// The dump writes each event in these statements where they give its bytes
// exactly, and as `raw` otherwise (a note with status 0x80-0x8F, a data
// byte with bit 7 set, a length written in more bytes than needed, bytes
// past the event stream's end); chunks the driver does not use, and
// anything that is not a well-formed chunk, are kept as `raw` data.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "formats/bytes.h"

namespace spkdrv::formats {

// Assembles a whole source. Throws FormatError of the kind source, with the
// 1-based line of the fault.
Bytes assemble(std::string_view source);

// A host-script line `bytes NAME HH HH ...`, 16 bytes a line with `\`
// continuations, ending in a newline. Throws std::invalid_argument for a bad
// NAME or no bytes.
std::string host_script_bytes(std::string_view name, const Bytes& bytes);

// A decoded field of a chunk or event, for the JSON form of the dump.
struct DumpField {
  std::string name;
  std::string value;
  bool number = false;  // value is a decimal number
};

// One line of the dump (a chunk opener, an event, a label, raw bytes) and
// what it holds.
struct DumpNode {
  std::string kind;  // file, form, cat, chunk, timb, rbrn, marker, evnt, event, label, raw
  std::uint32_t offset = 0;            // in the file
  std::optional<std::uint64_t> tick;   // events: the tick they are read in (one pass)
  std::string statement;               // in the text form
  std::string closing;                 // of a block: endform, endevnt, ...
  std::string comment;                 // what it means
  std::vector<DumpField> fields;
  std::vector<DumpNode> children;
};

struct DumpOptions {
  std::optional<std::uint32_t> sequence;  // only this sequence's FORM XMID
};

// FORMs and CATs nested deeper than this are dumped as raw bytes (which
// assemble back to the same file): the driver never looks below a FORM in a
// CAT, and the dump walks containers by recursion.
constexpr std::uint32_t kMaxDumpDepth = 64;

// Where the dump goes as it walks the file, one node at a time in file
// order: enter(node) with its `children` empty, then its children, then
// leave(node). A node without children is entered and left at once. So a
// dump needs memory for the file and the open containers only.
class DumpSink {
 public:
  virtual ~DumpSink() = default;
  virtual void enter(const DumpNode& node) = 0;
  virtual void leave(const DumpNode& node) = 0;
};

// Dumps a whole file (or one sequence of it) into the sink, beginning with
// the node of kind "file". `sequence_forms` is the file's sequence index:
// the FORM XMID of each sequence by number, as the driver's search finds
// them (the song model holds it). Throws FormatError, before anything
// reaches the sink, when the sequence asked for is not in the index.
void dump_xmid(const Bytes& file, const std::vector<std::uint32_t>& sequence_forms, const DumpOptions& options,
               DumpSink& sink);
// The same for a file that is indexed for this alone (the driver's search,
// up to 65,536 sequences): also a file the song model refuses.
void dump_xmid(const Bytes& file, const DumpOptions& options, DumpSink& sink);

// The same dump as one tree.
DumpNode dump_xmid(const Bytes& file, const DumpOptions& options = {});

// A sink that writes the text form as it is given the nodes: assembling it
// gives the bytes dumped.
class DumpTextWriter final : public DumpSink {
 public:
  explicit DumpTextWriter(std::ostream& out) : out_(out) {}
  void enter(const DumpNode& node) override;
  void leave(const DumpNode& node) override;

 private:
  std::ostream& out_;
  std::vector<int> depths_;  // the depth each open node's line stands at
};

// Gives a tree to a sink as the walk would.
void replay_dump(const DumpNode& root, DumpSink& sink);

// The text form of a dump tree.
std::string dump_text(const DumpNode& root);

}  // namespace spkdrv::formats
