/* Renders a song to raw mono PCM with libspkdrv: the smallest complete
 * program that embeds the driver.
 *
 *   spkdrv_embed_render SONG OUT.raw [s16|f32] [SEQUENCE]
 *
 * Writes native-endian 16-bit (s16, the default) or float (f32) samples at
 * 48,000 Hz, exactly those `spkdrv render SONG` writes into its WAV file. */
#include <spkdrv/player.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if !SPKDRV_VERSION_AT_LEAST(0, 1, 0)
#error "this program needs libspkdrv 0.1.0 or later"
#endif

static unsigned char *read_all(const char *path, size_t *size) {
  FILE *f = fopen(path, "rb");
  unsigned char *data = NULL;
  size_t used = 0, cap = 0;
  if (f == NULL) return NULL;
  for (;;) {
    if (used == cap) {
      unsigned char *more = realloc(data, cap = cap * 2 + 65536);
      if (more == NULL) break;
      data = more;
    }
    const size_t got = fread(data + used, 1, cap - used, f);
    used += got;
    if (got == 0) break;
  }
  fclose(f);
  *size = used;
  return data;
}

int main(int argc, char **argv) {
  if (argc < 3 || argc > 5 || (argc >= 4 && strcmp(argv[3], "s16") != 0 && strcmp(argv[3], "f32") != 0)) {
    fprintf(stderr, "usage: %s SONG OUT.raw [s16|f32] [SEQUENCE]\n", argv[0]);
    return 1;
  }
  const int f32 = argc >= 4 && strcmp(argv[3], "f32") == 0;
  size_t size = 0;
  unsigned char *song = read_all(argv[1], &size);
  if (song == NULL) {
    fprintf(stderr, "%s: cannot be read\n", argv[1]);
    return 2;
  }

  spkdrv_player_options options;
  spkdrv_player_options_init(&options);
  if (argc == 5) options.sequence = atoi(argv[4]);
  char error[256];
  spkdrv_player *player = spkdrv_player_open(song, size, &options, error, sizeof error);
  free(song); /* the player keeps its own copy */
  if (player == NULL) {
    fprintf(stderr, "%s: %s\n", argv[1], error);
    return 2;
  }

  FILE *out = fopen(argv[2], "wb");
  if (out == NULL) {
    fprintf(stderr, "%s: cannot be written\n", argv[2]);
    spkdrv_player_close(player);
    return 2;
  }
  static int16_t s16[4096];
  static float f32buf[4096];
  size_t frames = 0, got;
  do {
    got = f32 ? spkdrv_player_render_f32(player, f32buf, 4096) : spkdrv_player_render_s16(player, s16, 4096);
    if (fwrite(f32 ? (const void *)f32buf : (const void *)s16, f32 ? 4 : 2, got, out) != got) break;
    frames += got;
  } while (got == 4096);
  /* A short read is the end of the song or an error; the result tells which. */
  const int ended = spkdrv_player_result(player) == SPKDRV_END_OF_SONG;
  if (!ended) fprintf(stderr, "%s: %s\n", argv[2], spkdrv_player_message(player));
  const int failed = fclose(out) != 0 || !ended;
  fprintf(stderr, "%s: %zu frames, %.2f s, %llu notes, channel %d (%s), libspkdrv %s (%ld, built with %s)\n",
          argv[2], frames, spkdrv_player_position(player), (unsigned long long)spkdrv_player_notes_sounded(player),
          (int)spkdrv_player_channel(player), spkdrv_player_channel_reason(player), spkdrv_version(),
          (long)spkdrv_version_number(), SPKDRV_VERSION_STRING);
  spkdrv_player_close(player);
  return failed ? 2 : 0;
}
