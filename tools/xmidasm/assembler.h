// xmidasm: turns a readable text source into the bytes of an XMID file.
//
// Source format, one statement a line; `#` starts a comment; blank lines are
// ignored; a line ending in `\` continues on the next. Numbers are decimal or
// 0x hexadecimal; byte lists (HH) are two hex digits each; a "quoted" token in
// a byte list stands for its ASCII bytes.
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
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace spkdrv::xmidasm {

using Bytes = std::vector<uint8_t>;

// A fault in the source, with its 1-based line number.
class SourceError : public std::runtime_error {
 public:
  SourceError(int line, const std::string& message)
      : std::runtime_error(message), line_(line) {}
  int line() const { return line_; }

 private:
  int line_;
};

// Appends v as a variable-length quantity, in the fewest bytes.
void append_vlq(Bytes& out, uint32_t v);

// Assembles a whole source. Throws SourceError.
Bytes assemble(std::string_view source);

// A host-script line `bytes NAME HH HH ...`, 16 bytes a line with `\`
// continuations, ending in a newline. Throws std::invalid_argument for a bad
// NAME or no bytes.
std::string host_script_bytes(std::string_view name, const Bytes& bytes);

}  // namespace spkdrv::xmidasm
