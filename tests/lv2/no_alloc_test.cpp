// The LV2 plugin's run() allocates nothing: the bundle's binary is loaded as
// a host loads it, instantiated (which may allocate), and then every
// operator new of the process is counted while run() takes a phrase with
// bends and modulation in blocks of varied sizes, with the controls changed
// along the way (a change of the channel rule or the priority releases the
// held notes).
//   lv2_no_alloc_test BUNDLE_DIR
#include <dlfcn.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/tools/count_new.h"

namespace {

std::vector<std::string> uris;

LV2_URID map_uri(LV2_URID_Map_Handle, const char* uri) {
  for (std::size_t i = 0; i < uris.size(); ++i)
    if (uris[i] == uri) return static_cast<LV2_URID>(i + 1);
  uris.emplace_back(uri);
  return static_cast<LV2_URID>(uris.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 1;
  const std::string so = std::string(argv[1]) + "/spkdrv.so";
  void* lib = dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return std::printf("FAIL: %s\n", dlerror()), 1;
  const auto get = reinterpret_cast<LV2_Descriptor_Function>(dlsym(lib, "lv2_descriptor"));
  const LV2_Descriptor* d = get != nullptr ? get(0) : nullptr;
  if (d == nullptr) return std::printf("FAIL: no descriptor\n"), 1;
  LV2_URID_Map map{nullptr, map_uri};
  const LV2_Feature map_feature{LV2_URID__map, &map};
  const LV2_Feature* features[] = {&map_feature, nullptr};
  const long at_start = g_news.load();
  LV2_Handle h = d->instantiate(d, 48000, argv[1], features);
  if (h == nullptr) return std::printf("FAIL: not instantiated\n"), 1;
  // The count reaches into the plugin: making the instance allocates.
  if (g_news.load() == at_start) return std::printf("FAIL: the plugin's allocations are not counted\n"), 1;
  const LV2_URID midi_event = map_uri(nullptr, LV2_MIDI__MidiEvent);
  const LV2_URID sequence = map_uri(nullptr, LV2_ATOM__Sequence);
  static float out[8192];
  float speaker = 0, channel = 0, priority = 0, latency = 0;
  alignas(8) static std::uint8_t buf[16384];
  auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(buf);
  d->connect_port(h, 0, seq);
  d->connect_port(h, 1, out);
  d->connect_port(h, 2, &speaker);
  d->connect_port(h, 3, &channel);
  d->connect_port(h, 4, &priority);
  d->connect_port(h, 5, &latency);
  if (d->activate != nullptr) d->activate(h);

  const long before = g_news.load();
  const std::uint32_t sizes[] = {1, 64, 8192, 257, 3000, 2};
  for (int block = 0; block < 400; ++block) {
    const std::uint32_t n = sizes[block % 6];
    seq->atom.type = sequence;
    seq->atom.size = sizeof(LV2_Atom_Sequence_Body);
    seq->body.unit = 0;
    seq->body.pad = 0;
    // A note, a bend and modulation in every block, at frames inside it.
    const std::uint8_t key = static_cast<std::uint8_t>(48 + block % 36);
    const std::uint8_t messages[][3] = {{0x90, key, 100}, {0xE0, 0, static_cast<std::uint8_t>(block % 128)},
                                        {0xB0, 1, static_cast<std::uint8_t>(block % 100)}, {0x80, key, 0}};
    for (std::uint32_t m = 0; m < 4; ++m) {
      struct {
        LV2_Atom_Event ev;
        std::uint8_t msg[3];
      } e{};
      e.ev.time.frames = m * n / 4;
      e.ev.body.type = midi_event;
      e.ev.body.size = 3;
      std::memcpy(e.msg, messages[m], 3);
      lv2_atom_sequence_append_event(seq, sizeof buf - sizeof(LV2_Atom), &e.ev);
    }
    if (block % 50 == 49) {
      speaker = static_cast<float>(block / 50 % 2);
      channel = static_cast<float>(block / 50 % 3);
      priority = static_cast<float>(block / 50 % 4);
    }
    d->run(h, n);
  }
  const long news = g_news.load() - before;
  if (d->deactivate != nullptr) d->deactivate(h);
  d->cleanup(h);
  if (news != 0) return std::printf("FAIL: run() allocated %ld times\n", news), 1;
  if (latency != 16) return std::printf("FAIL: latency %g reported\n", static_cast<double>(latency)), 1;
  std::printf("run() allocated nothing in 400 blocks\n");
  return 0;
}
