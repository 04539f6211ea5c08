/* Plays a song through SDL2's audio callback with libspkdrv: the player
 * renders straight into the device's buffer (it allocates nothing and takes
 * no lock there); the main thread only locks the device around its own
 * calls on the player.
 *
 *   spkdrv_embed_play SONG */
#include <SDL.h>
#include <spkdrv/player.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void fill(void *user, Uint8 *stream, int len) {
  const size_t frames = (size_t)len / sizeof(float);
  const size_t got = spkdrv_player_render_f32((spkdrv_player *)user, (float *)stream, frames);
  memset(stream + got * sizeof(float), 0, (frames - got) * sizeof(float));
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s SONG\n", argv[0]);
    return 1;
  }
  FILE *f = fopen(argv[1], "rb");
  static unsigned char song[1 << 20];
  const size_t size = f != NULL ? fread(song, 1, sizeof song, f) : 0;
  if (f != NULL) fclose(f);
  char error[256];
  spkdrv_player *player = spkdrv_player_open(song, size, NULL, error, sizeof error);
  if (player == NULL) {
    fprintf(stderr, "%s: %s\n", argv[1], error);
    return 2;
  }
  if (SDL_Init(SDL_INIT_AUDIO) != 0) {
    fprintf(stderr, "no audio: %s\n", SDL_GetError());
    return 2;
  }
  SDL_AudioSpec want, have;
  SDL_zero(want);
  want.freq = 48000;
  want.format = AUDIO_F32SYS;
  want.channels = 1;
  want.samples = 1024;
  want.callback = fill;
  want.userdata = player;
  const SDL_AudioDeviceID dev = SDL_OpenAudioDevice(NULL, 0, &want, &have, 0);
  if (dev == 0) {
    fprintf(stderr, "no audio device: %s\n", SDL_GetError());
    return 2;
  }
  SDL_PauseAudioDevice(dev, 0);
  for (;;) {
    SDL_LockAudioDevice(dev);
    const int end = spkdrv_player_end(player);
    const double at = spkdrv_player_position(player);
    SDL_UnlockAudioDevice(dev);
    if (end != SPKDRV_END_PLAYING) break;
    fprintf(stderr, "\r%6.2f / %6.2f s", at, spkdrv_player_length(player));
    SDL_Delay(100);
  }
  fprintf(stderr, "\n");
  SDL_Delay(200);
  SDL_CloseAudioDevice(dev);
  SDL_Quit();
  spkdrv_player_close(player);
  return 0;
}
