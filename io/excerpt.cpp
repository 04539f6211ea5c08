/*
 * Builds the excerpt one byte at a time; the limit counts bytes read, not characters written, so
 * forty control bytes come out as 160 characters.
 */
#include "io/excerpt.h"

#include <cstdio>

namespace spkdrv::io {

std::string excerpt(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < kExcerptBytes; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", static_cast<unsigned>(c));
      out += b;
    }
  }
  if (text.size() > kExcerptBytes) out += "...";
  return out;
}

}  // namespace spkdrv::io
