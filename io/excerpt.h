// A short, printable excerpt of outside text for an error message: at most
// a few dozen bytes, with control bytes, backslashes and bytes past ASCII
// written as \xNN, so that no message carries a megabyte token or a raw
// escape sequence to the terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace spkdrv::io {

constexpr std::size_t kExcerptBytes = 40;

// The first kExcerptBytes bytes of `text`, escaped, with "..." when cut.
std::string excerpt(std::string_view text);

}  // namespace spkdrv::io
