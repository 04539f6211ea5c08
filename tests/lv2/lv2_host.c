/* A small LV2 host for the tests: loads the spkdrv bundle by its URI with
 * lilv, plays a MIDI phrase into the instrument in blocks of varied sizes
 * and writes what it makes.
 *
 *   lv2_host BUNDLE_DIR EVENTS FRAMES OUT.f32 [SPEAKER CHANNEL PRIORITY]
 *
 * EVENTS holds "FRAME STATUS DATA1 DATA2" lines in ascending frame order.
 * Each event goes in the block that holds its frame, at its frame inside
 * the block. Prints the latency the plugin reports. Exit status 1 on any
 * fault. */
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define URI "urn:spkdrv:lv2:instrument"

static char* uris[64];
static LV2_URID uri_count;

static LV2_URID map_uri(LV2_URID_Map_Handle h, const char* uri) {
  (void)h;
  for (LV2_URID i = 0; i < uri_count; ++i)
    if (strcmp(uris[i], uri) == 0) return i + 1;
  if (uri_count == 64) return 0;
  uris[uri_count] = strdup(uri);
  return ++uri_count;
}

static int fail(const char* what) {
  fprintf(stderr, "lv2_host: %s\n", what);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 5 && argc != 8) return fail("usage: lv2_host BUNDLE_DIR EVENTS FRAMES OUT.f32 [SPEAKER CHANNEL PRIORITY]");
  float speaker = 0, channel = 0, priority = 0, latency = -1;
  if (argc == 8) {
    speaker = strtof(argv[5], NULL);
    channel = strtof(argv[6], NULL);
    priority = strtof(argv[7], NULL);
  }
  static unsigned long long ev_frame[4096];
  static uint8_t ev_bytes[4096][3];
  size_t events = 0;
  FILE* f = fopen(argv[2], "r");
  if (f == NULL) return fail("cannot read the events");
  unsigned long long fr;
  unsigned s, a, b;
  while (events < 4096 && fscanf(f, "%llu %u %u %u", &fr, &s, &a, &b) == 4) {
    ev_frame[events] = fr;
    ev_bytes[events][0] = (uint8_t)s;
    ev_bytes[events][1] = (uint8_t)a;
    ev_bytes[events][2] = (uint8_t)b;
    ++events;
  }
  fclose(f);
  const unsigned long long frames = strtoull(argv[3], NULL, 10);
  float* out = calloc(frames, sizeof(float));
  if (out == NULL) return fail("no memory");

  LilvWorld* world = lilv_world_new();
  char bundle_path[4096];
  snprintf(bundle_path, sizeof bundle_path, "%s/", argv[1]);
  LilvNode* bundle = lilv_new_file_uri(world, NULL, bundle_path);
  lilv_world_load_specifications(world);
  lilv_world_load_plugin_classes(world);
  lilv_world_load_bundle(world, bundle);
  LilvNode* uri = lilv_new_uri(world, URI);
  const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
  if (plugin == NULL) return fail("the bundle has no plugin " URI);
  if (lilv_plugin_get_num_ports(plugin) != 6) return fail("the plugin does not have 6 ports");

  LV2_URID_Map map = {NULL, map_uri};
  const LV2_Feature map_feature = {LV2_URID__map, &map};
  const LV2_Feature* features[] = {&map_feature, NULL};
  LilvInstance* inst = lilv_plugin_instantiate(plugin, 48000, features);
  if (inst == NULL) return fail("the plugin could not be instantiated");

  const LV2_URID midi_event = map_uri(NULL, LV2_MIDI__MidiEvent);
  const LV2_URID sequence = map_uri(NULL, LV2_ATOM__Sequence);
  union {
    LV2_Atom_Sequence seq;
    uint8_t bytes[65536];
  } buf;
  lilv_instance_connect_port(inst, 0, &buf.seq);
  lilv_instance_connect_port(inst, 2, &speaker);
  lilv_instance_connect_port(inst, 3, &channel);
  lilv_instance_connect_port(inst, 4, &priority);
  lilv_instance_connect_port(inst, 5, &latency);
  lilv_instance_activate(inst);

  /* Blocks of varied sizes, up to one larger than the plugin's own piece. */
  static const unsigned sizes[] = {1, 64, 257, 1000, 4096, 31, 5000, 2};
  size_t next = 0, k = 0;
  for (unsigned long long at = 0; at < frames; ++k) {
    unsigned n = sizes[k % (sizeof sizes / sizeof sizes[0])];
    if (at + n > frames) n = (unsigned)(frames - at);
    buf.seq.atom.type = sequence;
    buf.seq.atom.size = sizeof(LV2_Atom_Sequence_Body);
    buf.seq.body.unit = 0;
    buf.seq.body.pad = 0;
    for (; next < events && ev_frame[next] < at + n; ++next) {
      struct {
        LV2_Atom_Event ev;
        uint8_t msg[3];
      } e;
      e.ev.time.frames = (int64_t)(ev_frame[next] - at);
      e.ev.body.type = midi_event;
      e.ev.body.size = 3;
      memcpy(e.msg, ev_bytes[next], 3);
      if (lv2_atom_sequence_append_event(&buf.seq, sizeof buf - sizeof(LV2_Atom), &e.ev) == NULL)
        return fail("the event buffer is full");
    }
    lilv_instance_connect_port(inst, 1, out + at);
    lilv_instance_run(inst, n);
    at += n;
  }
  lilv_instance_deactivate(inst);
  lilv_instance_free(inst);
  printf("latency %g\n", (double)latency);
  FILE* o = fopen(argv[4], "wb");
  if (o == NULL || fwrite(out, sizeof(float), frames, o) != frames || fclose(o) != 0) return fail("cannot write");
  lilv_node_free(uri);
  lilv_node_free(bundle);
  lilv_world_free(world);
  free(out);
  for (LV2_URID i = 0; i < uri_count; ++i) free(uris[i]);
  return 0;
}
