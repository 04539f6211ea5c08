// What the speaker plays of a sequence: one channel swapped onto the
// driver's channel 2, or the top line of one or more channels written onto
// channel 2. The one rule behind `--channel`, the C API's channel options,
// the web page's selector and `from-midi --for-speaker`.
//
//   the default      the channel that carries the tune (channel_choice.h);
//                    its top line when it has chords for more than
//                    kChordShare of its sounding time
//   N                channel N as it is
//   N:top, N,M:top   the top line of those channels
//   top              the top line of every channel but percussion
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "song/sequence_events.h"

namespace spkdrv::song {

// A channel whose chords sound longer than this share of its sounding time
// plays as its top line by default: the driver would sound the newest note
// of each chord, not its top.
constexpr double kChordShare = 0.05;

// The name that speaker_file gives channel 2; the default choice plays a
// channel 2 so named as it is.
constexpr char kSpeakerLineName[] = "speaker line";

struct ChannelRequest {
  std::uint16_t channels = 0;  // channel indexes as bits; 0: the default choice
  bool top = false;            // the top line of them (of the chosen channel, with no channels)
};

// The request for a channel setting of the player and the C API: 0 the
// default, 1..16 that channel, -1 the top line of all but percussion; with
// `top`, the top line of the channel(s) meant.
ChannelRequest channel_request(std::int32_t channel, std::uint16_t channels, bool top);

struct SpeakerLine {
  // A top line: a FORM XMID of this sequence alone (number 0) whose channel
  // 2 carries it. Empty when a channel of the file plays as it is.
  std::vector<std::uint8_t> file;
  std::uint8_t channel = kSpeakerChannel;  // channel index the host swaps onto channel 2
  std::string reason;                      // one line: what plays and why
  std::string scores;                      // the default choice's scores, one line a channel
};

// SongError when the sequence is unusable.
SpeakerLine speaker_line(const Sequence& seq, const ChannelRequest& request);
SpeakerLine speaker_line(const std::vector<std::uint8_t>& xmid, std::uint32_t n, const ChannelRequest& request);

// Sequence n as a FORM XMID whose own channel 2 carries what the speaker
// plays, so that a host plays it as the file has it: the top line file, or
// the sequence with channel 2 and the chosen channel swapped in every event
// (and channel prefix); channel 2 named kSpeakerLineName at its start.
std::vector<std::uint8_t> speaker_file(const std::vector<std::uint8_t>& xmid, std::uint32_t n, const SpeakerLine& line);

}  // namespace spkdrv::song
