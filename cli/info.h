// `spkdrv info FILE [--json]`: what an XMID file holds, sequence by
// sequence, as the driver's reader sees it.
//
// Exit codes: 0 with the report on standard output; 2 when the file is
// missing, empty, not XMID, truncated or otherwise unusable, with a message
// "spkdrv info: FILE: FAULT" on standard error; bad options exit 1. The
// subcommand itself is added by add_info_command (commands.h).
//
// Channels are shown with the host's 1-based numbers, followed by the
// channel index (the status byte's low four bits): "channel 2 (index 1)" is
// the channel the speaker sounds. A Standard MIDI File is described
// itself first (size, format, tracks, division, the rules it bends, the
// conversion's summary), and each sequence with its channels (name,
// program, notes, register) and what render plays by default, and why.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace spkdrv::info {

// Runs the command on one file, refused when larger than `max_size` bytes
// (0: the song limit): 0 and the report on out, or 2 and the message on err.
int run(const std::string& path, bool json, std::ostream& out, std::ostream& err, std::uint64_t max_size = 0);

}  // namespace spkdrv::info
