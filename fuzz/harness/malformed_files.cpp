/*
 * Builds each bad image from the well-formed pieces of the sample builders, then damages it. Since
 * chunk() writes correct lengths, a false length or count is patched in afterwards at a fixed byte
 * position. Those positions depend on the layout of the image `good`, so a change to it can move
 * them.
 */
#include "harness/malformed_files.h"

namespace spkdrv::fuzz {

std::vector<MalformedFile> malformed_files() {
  const Bytes good = form_xmid(cat({note(1, 60, 100, 10), wait(20), end_of_track()}));
  std::vector<MalformedFile> out;
  out.push_back({"empty", {}, false, "empty file"});
  // A container header takes 12 bytes (id, length, type), so even the longest prefix, 11, lacks
  // the last type byte.
  for (u32 n = 1; n <= 11; ++n)
    out.push_back({"short_" + std::to_string(n), Bytes(good.begin(), good.begin() + n), false, "shorter than a container header"});
  out.push_back({"wrong_id", cat({Bytes{'R', 'I', 'F', 'F'}, Bytes(good.begin() + 4, good.end())}), false,
                 "no FORM or CAT at the top"});
  out.push_back({"wrong_type", container("FORM", "AIFF", chunk("EVNT", end_of_track())), false, "no XMID container"});
  out.push_back({"lower_case_ids", container("form", "xmid", chunk("EVNT", end_of_track())), false,
                 "lower-case container id"});
  out.push_back({"lower_case_evnt", container("FORM", "XMID", chunk("evnt", end_of_track())), false,
                 "lower-case EVNT id: no event chunk"});
  {
    Bytes b = good;
    // Byte 7 is the low byte of the big-endian length: 20 becomes 127 in a file of 28 bytes.
    b[7] = 0x7F;  // FORM length far past the end of the file
    out.push_back({"form_length_past_end", b, true, "FORM length past the end of the file"});
    Bytes e = good;
    // The EVNT chunk starts at 12, so its low length byte is at 19, and 8 becomes 64.
    e[12 + 7] = 0x40;  // EVNT length past the end of the file
    out.push_back({"evnt_length_past_end", e, true, "EVNT length past the end of the file"});
  }
  {
    Bytes b = container("CAT ", "XMID", good);
    // The length reads 0xFFFFFFF0; adding an offset of 16 in 32 bits would wrap to 0.
    b[4] = 0xFF, b[5] = 0xFF, b[6] = 0xFF, b[7] = 0xF0;
    out.push_back({"huge_cat_length", b, true, "CAT length of nearly 4 GiB"});
  }
  out.push_back({"form_without_evnt", container("FORM", "XMID", chunk("TIMB", {1, 0, 68, 0})), false,
                 "FORM XMID without an EVNT chunk"});
  out.push_back({"evnt_without_end", form_xmid(cat({note(1, 60, 100, 10), wait(20), note(1, 62, 100, 10), wait(20)})),
                 true, "event stream without an end of track"});
  out.push_back({"vlq_8_ff", form_xmid(cat({{0x91, 60, 100, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00},
                                            wait(4), end_of_track()})),
                 true, "note duration of 9 bytes, 8 of them 0xFF"});
  {
    Bytes table = rbrn({{1, 0}});
    // The count follows the 8-byte chunk header, low byte first. The chunk's length stays 8, while
    // 1000 markers would need 6002 bytes.
    table[8] = 0xE8, table[9] = 0x03;  // 1000 markers claimed, one present
    out.push_back({"marker_count_past_chunk",
                   container("FORM", "XMID", cat({table, chunk("EVNT", cat({note(1, 60, 100, 5), wait(10), end_of_track()}))})),
                   true, "marker table count past the end of its chunk"});
  }
  out.push_back({"endless_loop_without_wait", form_xmid(cat({ctrl(1, 116, 0), ctrl(1, 7, 100), ctrl(1, 117, 127), end_of_track()})),
                 true, "endless loop without an interval byte"});
  return out;
}

}  // namespace spkdrv::fuzz
