// large_inputs KIND ... -o OUT: writes the large XMID files that the input
// benchmarks (bench/README.md, "Large inputs") feed to `spkdrv info` and
// `spkdrv render`. They are generated, never kept in the repository.
//
//   large_inputs events N -o OUT
//       one FORM XMID whose EVNT holds N one-byte events (intervals of one
//       tick), then the end of track: N + 3 bytes of event data.
//   large_inputs cat FILLERS FORMS -o OUT
//       a CAT XMID whose data holds FILLERS chunks of another type (12 bytes
//       each) and then FORMS sequences, each half a second of silence.
//   large_inputs strikes N -o OUT
//       a Standard MIDI File of one track: N strikes of one key a tick
//       apart, none released, then N note-offs of that key (6 N bytes).
//   large_inputs nested N -o OUT
//       N FORMs, each the only content of the one around it (12 N bytes).
//   large_inputs waits N -o OUT
//       the text form (spkdrv asm) of one EVNT of N lines of the longest
//       wait, 4294967295 ticks (33.8 MB of interval bytes each).
//
// Written in blocks, so the program itself needs little memory.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sequencer/meta_events.h"
#include "synth/midi.h"

namespace {

using Bytes = std::vector<uint8_t>;
using spkdrv::meta::kEndOfTrack;
using spkdrv::midi::kMeta;

void put_id(Bytes& b, const char* id) { b.insert(b.end(), id, id + 4); }

void put_be32(Bytes& b, uint64_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

// A sequence of half a second: an interval of 60 ticks, then the end of track.
Bytes short_form() {
  const uint8_t events[] = {0x3C, kMeta, kEndOfTrack, 0x00};
  Bytes b;
  put_id(b, "FORM");
  put_be32(b, 4 + 8 + sizeof events);
  put_id(b, "XMID");
  put_id(b, "EVNT");
  put_be32(b, sizeof events);
  b.insert(b.end(), events, events + sizeof events);
  return b;
}

class Out {
 public:
  explicit Out(const char* path) : f_(std::fopen(path, "wb")), path_(path) {
    if (f_ == nullptr) fail("cannot be written");
  }
  ~Out() {
    if (f_ != nullptr && std::fclose(f_) != 0) fail("write failed");
  }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  void write(const Bytes& b, uint64_t times = 1) {
    for (uint64_t i = 0; i < times; ++i)
      if (std::fwrite(b.data(), 1, b.size(), f_) != b.size()) fail("write failed");
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    std::fprintf(stderr, "large_inputs: %s: %s\n", path_.c_str(), what);
    std::exit(2);
  }
  std::FILE* f_;
  std::string path_;
};

void events(uint64_t n, const char* path) {
  const uint64_t evnt = n + 3;
  if (evnt + 20 > 0xFFFFFFFFu) {
    std::fprintf(stderr, "large_inputs: too many events for a 32-bit chunk length\n");
    std::exit(1);
  }
  Bytes head;
  put_id(head, "FORM");
  put_be32(head, 4 + 8 + evnt);
  put_id(head, "XMID");
  put_id(head, "EVNT");
  put_be32(head, evnt);
  Out out(path);
  out.write(head);
  constexpr uint64_t kBlock = 1 << 20;
  const Bytes block(kBlock, 0x01);
  out.write(block, n / kBlock);
  out.write(Bytes(n % kBlock, 0x01));
  out.write(Bytes{kMeta, kEndOfTrack, 0x00});
}

void cat(uint64_t fillers, uint64_t forms, const char* path) {
  Bytes filler;
  put_id(filler, "FILL");
  put_be32(filler, 4);
  put_id(filler, "NONE");
  const Bytes form = short_form();
  const uint64_t length = 4 + fillers * filler.size() + forms * form.size();
  if (length > 0xFFFFFFFFu - 8) {
    std::fprintf(stderr, "large_inputs: too large for a 32-bit chunk length\n");
    std::exit(1);
  }
  Bytes head;
  put_id(head, "CAT ");
  put_be32(head, length);
  put_id(head, "XMID");
  Out out(path);
  out.write(head);
  Bytes many;
  constexpr uint64_t kPerBlock = 4096;
  for (uint64_t i = 0; i < kPerBlock; ++i) many.insert(many.end(), filler.begin(), filler.end());
  out.write(many, fillers / kPerBlock);
  out.write(filler, fillers % kPerBlock);
  out.write(form, forms);
}

void strikes(uint64_t n, const char* path) {
  const uint64_t track = 6 * n + 5;  // the strikes and note-offs, 3 bytes each after the first, End-of-Track
  if (track > 0xFFFFFFFFu) {
    std::fprintf(stderr, "large_inputs: too many strikes for a 32-bit chunk length\n");
    std::exit(1);
  }
  Bytes head;
  put_id(head, "MThd");
  put_be32(head, 6);
  head.insert(head.end(), {0, 0, 0, 1, 0, 96});  // format 0, one track, 96 ticks a quarter
  put_id(head, "MTrk");
  put_be32(head, track);
  head.insert(head.end(), {0x00, 0x90, 0x3C, 0x40});
  Out out(path);
  out.write(head);
  out.write(Bytes{0x01, 0x3C, 0x40}, n - 1);
  out.write(Bytes{0x01, 0x3C, 0x00}, n);  // velocity 0: a note-off
  out.write(Bytes{0x00, kMeta, kEndOfTrack, 0x00});
}

void nested(uint64_t n, const char* path) {
  if (12 * n > 0xFFFFFFFFu) {
    std::fprintf(stderr, "large_inputs: too deep for a 32-bit chunk length\n");
    std::exit(1);
  }
  Out out(path);
  for (uint64_t i = 0; i < n; ++i) {
    Bytes head;
    put_id(head, "FORM");
    put_be32(head, 12 * (n - i) - 8);
    put_id(head, "NEST");
    out.write(head);
  }
}

void waits(uint64_t n, const char* path) {
  const std::string line = "wait 4294967295\n";
  Out out(path);
  out.write(Bytes{'e', 'v', 'n', 't', '\n'});
  out.write(Bytes(line.begin(), line.end()), n);
  const std::string tail = "end\nendevnt\n";
  out.write(Bytes(tail.begin(), tail.end()));
}

uint64_t count(const char* s) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s, &end, 10);
  if (*s == '\0' || *end != '\0' || *s == '-') {
    std::fprintf(stderr, "large_inputs: not a count: %s\n", s);
    std::exit(1);
  }
  return v;
}

int usage() {
  std::fprintf(stderr,
               "usage: large_inputs events N -o OUT\n       large_inputs cat FILLERS FORMS -o OUT\n"
               "       large_inputs strikes N -o OUT\n       large_inputs nested N -o OUT\n"
               "       large_inputs waits N -o OUT\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "events") == 0 && std::strcmp(argv[3], "-o") == 0) {
    events(count(argv[2]), argv[4]);
    return 0;
  }
  if (argc == 6 && std::strcmp(argv[1], "cat") == 0 && std::strcmp(argv[4], "-o") == 0) {
    cat(count(argv[2]), count(argv[3]), argv[5]);
    return 0;
  }
  if (argc == 5 && std::strcmp(argv[1], "strikes") == 0 && std::strcmp(argv[3], "-o") == 0 && count(argv[2]) > 0) {
    strikes(count(argv[2]), argv[4]);
    return 0;
  }
  if (argc == 5 && std::strcmp(argv[1], "nested") == 0 && std::strcmp(argv[3], "-o") == 0) {
    nested(count(argv[2]), argv[4]);
    return 0;
  }
  if (argc == 5 && std::strcmp(argv[1], "waits") == 0 && std::strcmp(argv[3], "-o") == 0) {
    waits(count(argv[2]), argv[4]);
    return 0;
  }
  return usage();
}
