// After spkdrv_player_open, the player allocates nothing: every operator new
// of the process is counted (the library's only way to the heap is C++), and
// rendering, transport, the queries and the callbacks must leave the count
// where open left it.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "formats/xmid_text.h"
#include "spkdrv/player.h"

#include "tests/tools/count_new.h"

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::printf("FAIL: %s\n", what);
    ++failures;
  }
}

// Renders one song to its end with the given options, with transport calls
// and callbacks along the way, and says whether anything was allocated.
void play_without_allocating(const std::vector<unsigned char>& song, const spkdrv_player_options& o,
                             const char* what, bool triggers_expected = false) {
  char error[256];
  spkdrv_player* p = spkdrv_player_open(song.data(), song.size(), &o, error, sizeof error);
  if (p == nullptr) {
    std::printf("FAIL: %s: %s\n", what, error);
    ++failures;
    return;
  }
  static float f[200000];
  static std::int16_t s[200000];
  long events = 0;
  spkdrv_player_set_speaker_callback(p, [](void* u, const spkdrv_speaker_event*) { ++*static_cast<long*>(u); },
                                     &events);
  long triggers = 0;
  spkdrv_player_set_trigger_callback(p, [](void* u, int32_t, double) { ++*static_cast<long*>(u); }, &triggers);
  const long before = g_news.load();
  const std::size_t pieces[] = {1, 7, 4096, 4097, 200000, 333};
  std::size_t total = 0;
  for (int round = 0;; ++round) {
    const std::size_t n = pieces[round % 6];
    const std::size_t got = round % 2 == 0 ? spkdrv_player_render_f32(p, f, n) : spkdrv_player_render_s16(p, s, n);
    total += got;
    if (round == 5) spkdrv_player_halt(p);
    if (round == 8) spkdrv_player_continue(p);
    if (round == 9) spkdrv_player_set_tempo(p, 130, 400);
    if (round == 10) spkdrv_player_set_volume(p, 80, 200);
    if (round == 11) spkdrv_player_jump_to_marker(p, 1);
    if (round == 12) spkdrv_player_skip(p, 9000);
    if (round == 13) spkdrv_player_set_tempo(p, 0, 0);  // refused, with its message
    (void)spkdrv_player_position(p);
    (void)spkdrv_player_length(p);  // projected from the transport so far
    (void)spkdrv_player_length_frames(p);
    (void)spkdrv_player_result(p);
    (void)spkdrv_player_message(p);
    (void)spkdrv_player_tempo(p);
    (void)spkdrv_player_volume(p);
    (void)spkdrv_player_end(p);
    (void)spkdrv_player_notes_sounded(p);
    if (got < n || round > 10000) break;
  }
  const long after = g_news.load();
  check(total > 48000, what);
  check(events > 0, "speaker events reached the callback");
  if (triggers_expected) check(triggers >= 20, "triggers reached the callback");
  if (after != before) {
    std::printf("FAIL: %s: %ld allocations after open\n", what, after - before);
    ++failures;
  }
  spkdrv_player_close(p);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: no_alloc_test EXAMPLES_DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  for (const char* name : {"tune.xmi", "tunes.xmi"}) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    // A file that cannot be read gives an empty song, which fails to open and is counted as a
    // failure.
    const std::vector<unsigned char> song((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    spkdrv_player_options o;
    spkdrv_player_options_init(&o);
    play_without_allocating(song, o, name);
    o.sample_rate = 192000;
    o.speaker = SPKDRV_SPEAKER_PC;
    o.limit_ms = 20000;
    o.limit_fade_ms = 3000;
    play_without_allocating(song, o, "192 kHz, pc speaker, limit and fade");
  }
  // Triggers reaching the callback, and an endless loop ended by its passes and a fade.
  const auto endless = spkdrv::formats::assemble(
      "form XMID\n evnt\n  cc 1 116 0\n  cc 1 119 7\n  note 1 69 100 30\n  wait 60\n  note 1 72 100 30\n"
      "  wait 60\n  cc 1 117 127\n  end\n endevnt\nendform\n");
  spkdrv_player_options o;
  spkdrv_player_options_init(&o);
  // A pass is two waits of 60, one second at 120 to the second, and holds one trigger. Twenty
  // passes therefore give the 20 triggers that the check asks for as a minimum.
  o.loops = 20;
  o.fade_ms = 3000;
  play_without_allocating(endless, o, "triggers, loops and fade", true);
  std::printf("%s\n", failures == 0 ? "no allocation after open" : "allocations after open");
  return failures == 0 ? 0 : 1;
}
