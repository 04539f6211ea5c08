// A standalone renderer of the speaker's signal, to measure `spkdrv render`
// against: what the samples cost without the driver, the host stand-in, the
// speaker stream and the song's loading around them.
//
//   render_reference timeline SONG OUT.txt [CHANNEL]
//                                            the song's speaker timeline, by
//                                            the C API's speaker callback
//                                            (CHANNEL 1..16; default: the
//                                            default choice)
//   render_reference render TIMELINE [OUT]   that timeline as a 16-bit mono
//                                            WAV file (default /dev/null)
//
// The render makes the square wave of each divisor from the timeline itself
// (every divisor change and every opening of the gate starts a wave on its
// clock, high first), places the renderer's band-limited steps (the same
// table, audio/step_table.h, with the same arithmetic), runs the same DC
// blocker (audio/dc_blocker.h: 16-sample blocks in single precision, with
// the flush of tiny values), and converts with the same 16-bit rule
// (audio/pcm.h), each through the same vector kernels (audio/kernels.h): its samples
// are the bits of `spkdrv render` at 48,000 Hz with the flat response, for
// a song that ends by itself (no fade). It computes blocks of 4,096 samples
// and writes the WAV file 16,384 samples at a time, as the command line does.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "audio/dc_blocker.h"
#include "audio/kernels.h"
#include "audio/pcm.h"
#include "audio/step_table.h"
#include "spkdrv/player.h"

namespace {

constexpr std::uint64_t kClockHz = 1'193'181;
constexpr std::uint32_t kRate = 48'000;
constexpr std::size_t kBlock = 4096;
constexpr std::size_t kWriteBlocks = 4;  // written 16,384 samples at a time, as the command line does
constexpr int kTaps = spkdrv::audio::kStepTaps;
constexpr int kBefore = kTaps / 2 - 1;  // taps before an edge's nearest sample

struct Event {
  std::uint64_t clock;
  std::uint32_t divisor;
  bool on;
};

int fail(const std::string& what) {
  std::fprintf(stderr, "render_reference: %s\n", what.c_str());
  return 1;
}

// ---- timeline ----

int record(const char* song, const char* out_path, std::int32_t channel) {
  std::ifstream in(song, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  char error[256] = "";
  spkdrv_player_options options;
  spkdrv_player_options_init(&options);
  options.channel = channel;
  spkdrv_player* p = spkdrv_player_open(bytes.data(), bytes.size(), &options, error, sizeof error);
  if (p == nullptr) return fail(std::string(song) + ": " + error);
  std::vector<Event> events;
  spkdrv_player_set_speaker_callback(
      p,
      [](void* user, const spkdrv_speaker_event* e) {
        static_cast<std::vector<Event>*>(user)->push_back({e->clock, e->divisor, e->on != 0});
      },
      &events);
  std::uint64_t frames = 0;
  for (std::size_t got; (got = spkdrv_player_skip(p, 1 << 16)) != 0;) frames += got;
  spkdrv_player_close(p);
  std::FILE* out = std::fopen(out_path, "w");
  if (out == nullptr) return fail(std::string(out_path) + ": " + std::strerror(errno));
  std::fprintf(out, "speaker timeline: %llu frames at %u Hz\n", static_cast<unsigned long long>(frames), kRate);
  for (const Event& e : events)
    std::fprintf(out, "%llu %u %d\n", static_cast<unsigned long long>(e.clock), e.divisor, e.on ? 1 : 0);
  return std::fclose(out) == 0 ? 0 : fail(out_path);
}

// ---- the square wave's edges ----

// The speaker's level changes in time order: within each timeline entry
// that sounds, mode 3's halves ((N + 1) / 2 clocks high, N / 2 low).
class Edges {
 public:
  explicit Edges(std::vector<Event> events) : events_(std::move(events)) { next_entry(); }
  // The next change before `limit` (a clock), if any.
  bool next(std::uint64_t limit, std::uint64_t& clock, int& level) {
    for (;;) {
      // An entry's own change happens on its clock even when the next entry
      // shares that clock; the wave's toggles only before the next entry.
      if (starting_ || pending_ < entry_end_) {
        if (pending_ >= limit) return false;
        starting_ = false;
        clock = pending_;
        level = pending_level_;
        if (divisor_ > 1) {
          pending_ += level != 0 ? (divisor_ + 1) / 2 : divisor_ / 2;
          pending_level_ = level ^ 1;
        } else {
          pending_ = UINT64_MAX;
        }
        if (level == level_) continue;  // a wave restarting high while high
        level_ = level;
        return true;
      }
      if (index_ >= events_.size()) return false;
      next_entry();
    }
  }

 private:
  void next_entry() {
    pending_ = UINT64_MAX;
    entry_end_ = UINT64_MAX;
    if (index_ >= events_.size()) return;
    starting_ = true;
    const Event& e = events_[index_++];
    entry_end_ = index_ < events_.size() ? events_[index_].clock : UINT64_MAX;
    if (e.on) {
      // No count loaded yet: the timer's output rests high.
      divisor_ = e.divisor == 0 ? 1 : e.divisor;
      pending_ = e.clock;
      pending_level_ = 1;
    } else {
      // Off: one step down (a closed gate holds the speaker low).
      pending_ = e.clock;
      pending_level_ = 0;
      divisor_ = 1;
    }
  }

  std::vector<Event> events_;
  std::size_t index_ = 0;
  std::uint64_t entry_end_ = 0;
  std::uint64_t pending_ = UINT64_MAX;
  bool starting_ = false;
  int pending_level_ = 0;
  std::uint32_t divisor_ = 0;
  int level_ = 0;
};

// ---- the samples ----

class Reference {
 public:
  Reference() : blocker_(pole(), 0.5 * (1 + pole()) / 2) {}

  // Adds a step of `height` at `clock` into acc_, whose first sample is `first`.
  void step(std::uint64_t clock, int height, std::uint64_t first) {
    const spkdrv::audio::StepPlace place = spkdrv::audio::step_place(clock, kRate);
    const double t = place.t;
    const auto& row = taps_[place.p];
    const auto& next = taps_[place.p + 1];
    const auto h = static_cast<float>(height), ht = static_cast<float>(height * t);
    const auto at = static_cast<std::int64_t>(place.nearest) - kBefore - static_cast<std::int64_t>(first);
    any_ = true;
    if (at >= 0) {
      kernels_.add_step(acc_ + at, row.data(), next.data(), h, ht);
      return;
    }
    std::size_t j = 0;
    // Taps before sample 0 of the stream go into sample 0.
    for (; at + static_cast<std::int64_t>(j) < 0; ++j)
      acc_[0] += static_cast<float>(height * (row[j] + t * (next[j] - row[j])));
    float* dst = acc_ + at;
    for (; j < kTaps; ++j) dst[j] += h * row[j] + ht * (next[j] - row[j]);
  }

  // Filters acc_[0, n) into out and moves the spill-over to the front.
  void block(std::size_t n, float* out) {
    if (!any_ && y_ == 0) {
      std::fill(out, out + n, 0.0f);
      return;
    }
    y_ = kernels_.dc_blocks(blocker_, acc_, n / spkdrv::audio::kDcBlock, y_, out);
    if (any_) {
      std::memmove(acc_, acc_ + n, sizeof(float) * kTaps);
      std::fill(acc_ + kTaps, acc_ + kTaps + n, 0.0f);
      any_ = std::any_of(acc_, acc_ + kTaps, [](float v) { return v != 0; });
    }
  }

 private:
  static double pole() { return std::exp(-2 * std::numbers::pi * 5.0 / kRate); }

  const spkdrv::audio::StepTaps& taps_ = spkdrv::audio::step_taps();
  const spkdrv::audio::Kernels& kernels_ = spkdrv::audio::kernels();
  spkdrv::audio::DcBlocker blocker_;
  float y_ = 0;
  bool any_ = false;
  float acc_[kBlock + kTaps] = {};  // acc_[k] belongs to sample first + k
};

void put32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

int render(const char* timeline, const char* out_path) {
  std::FILE* in = std::fopen(timeline, "r");
  if (in == nullptr) return fail(std::string(timeline) + ": " + std::strerror(errno));
  unsigned long long frames = 0;
  unsigned rate = 0;
  if (std::fscanf(in, "speaker timeline: %llu frames at %u Hz", &frames, &rate) != 2 || rate != kRate)
    return fail(std::string(timeline) + ": not a timeline at 48000 Hz");
  std::vector<Event> events;
  unsigned long long clock = 0;
  unsigned divisor = 0;
  int on = 0;
  while (std::fscanf(in, "%llu %u %d", &clock, &divisor, &on) == 3) events.push_back({clock, divisor, on != 0});
  std::fclose(in);

  const int fd = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return fail(std::string(out_path) + ": " + std::strerror(errno));
  unsigned char header[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0};
  const auto data_bytes = static_cast<std::uint32_t>(2 * frames);
  put32(header + 4, 36 + data_bytes);
  put32(header + 24, kRate);
  put32(header + 28, 2 * kRate);
  header[32] = 2;
  header[34] = 16;
  std::memcpy(header + 36, "data", 4);
  put32(header + 40, data_bytes);
  if (::write(fd, header, sizeof header) != static_cast<ssize_t>(sizeof header)) return fail("write failed");

  Edges edges(std::move(events));
  Reference ref;
  std::vector<float> out(kBlock);
  std::vector<std::int16_t> pcm(kWriteBlocks * kBlock);
  std::size_t held = 0;  // samples in pcm
  int level = 0;
  for (std::uint64_t first = 0; first < frames; first += kBlock) {
    // Every edge whose first tap falls inside this block: its nearest
    // sample is below first + kBlock + kBefore, so its clock is below the
    // instant half a sample before that sample.
    const std::uint64_t reach = first + kBlock + kBefore;
    const std::uint64_t limit = ((2 * reach - 1) * kClockHz + 2 * kRate - 1) / (2 * kRate);
    std::uint64_t at = 0;
    int to = 0;
    while (edges.next(limit, at, to)) {
      ref.step(at, to - level, first);
      level = to;
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, frames - first));
    ref.block(kBlock, out.data());
    spkdrv::audio::to_pcm16(out.data(), n, pcm.data() + held);
    held += n;
    if (held == pcm.size() || first + n == frames) {
      if (::write(fd, pcm.data(), 2 * held) != static_cast<ssize_t>(2 * held)) return fail("write failed");
      held = 0;
    }
  }
  return ::close(fd) == 0 ? 0 : fail("close failed");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "timeline" && (argc == 4 || argc == 5))
    return record(argv[2], argv[3], argc == 5 ? static_cast<std::int32_t>(std::atoi(argv[4])) : 0);
  if (mode == "render" && (argc == 3 || argc == 4)) return render(argv[2], argc == 4 ? argv[3] : "/dev/null");
  std::fprintf(stderr, "usage: render_reference timeline SONG OUT.txt [CHANNEL] | render TIMELINE [OUT.wav]\n");
  return 2;
}
