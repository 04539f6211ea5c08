/* libspkdrv: the PC-speaker sound driver as a music player for your program.
 *
 * Open a song from memory (XMID or Standard MIDI bytes), pull mono samples
 * into your own buffer, close. The samples are those `spkdrv render` writes
 * for the same options: the command line is built on this library.
 *
 * Rules a caller can rely on:
 * - No global state: every player is independent; many players may play at
 *   once, each used by one thread at a time (calls on one player must not
 *   overlap; a player may move between threads).
 * - After spkdrv_player_open returns, no function allocates memory or takes a
 *   lock, so rendering is safe in a real-time audio callback.
 * - Bad arguments (a NULL player or buffer, 0 frames, an out-of-range option,
 *   a sequence the file does not hold) give an error result (NULL, 0 or -1),
 *   never a crash.
 * - Nothing is written to standard output or standard error.
 * - The song bytes are copied by spkdrv_player_open; the caller's buffer may
 *   be freed as soon as it returns.
 *
 * Time: the driver is served 120 times per second of song time; positions and
 * lengths are in seconds of rendered sound.
 */
#ifndef SPKDRV_PLAYER_H
#define SPKDRV_PLAYER_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define SPKDRV_API
#elif defined(__GNUC__)
#define SPKDRV_API __attribute__((visibility("default")))
#else
#define SPKDRV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct spkdrv_player spkdrv_player;

typedef struct spkdrv_player_options {
  uint32_t struct_size;   /* sizeof(spkdrv_player_options), set by _init; lets the struct grow */
  uint32_t sample_rate;   /* Hz, 8000 to 192000; 48000 after _init */
  int32_t sequence;       /* sequence number in the file, from 0 */
  int32_t channel;        /* 0: the same default choice as `spkdrv render`; 1..16: that channel;
                             SPKDRV_CHANNEL_TOP: the top line of all channels but percussion */
  int32_t tempo_percent;  /* 1 to 1000; 100 after _init */
  int32_t loops;          /* passes of endless loops before the end, as `render --loops`; 2 after _init;
                             0: an endless song plays without end */
  /* Fields after this line were added later; _init sets them. */
  int32_t fade_ms;        /* fade before an end that cuts the song (loops, limit, safety cap); 5000 after _init */
  int32_t limit_ms;       /* longest length, as `render --duration`: a song that ends later is cut there, an
                             endless one plays to it instead of its loops; 0 (no limit) after _init */
  int32_t limit_fade_ms;  /* fade before a cut at limit_ms, as `render --fade` with `--duration`; 0 after _init */
  int32_t speaker;        /* SPKDRV_SPEAKER_FLAT (after _init) or SPKDRV_SPEAKER_PC */
} spkdrv_player_options;

/* spkdrv_player_options.channel for the top line: at each moment the highest
 * sounding note of all channels but percussion (10), as `--channel top`. */
#define SPKDRV_CHANNEL_TOP (-1)

enum {
  SPKDRV_SPEAKER_FLAT = 0, /* flat from a few hertz to the band edge */
  SPKDRV_SPEAKER_PC = 1    /* a small PC speaker: high-pass near 120 Hz, low-pass near 4.3 kHz */
};

/* How the song ends (spkdrv_player_end). */
enum {
  SPKDRV_END_PLAYING = 0, /* still playing */
  SPKDRV_END_SONG = 1,    /* the sequence ended by itself */
  SPKDRV_END_LOOPS = 2,   /* an endless loop played `loops` passes, then faded */
  SPKDRV_END_LIMIT = 3,   /* cut at limit_ms */
  SPKDRV_END_SAFETY = 4   /* cut by the safety cap: the song did not end when its analysis said it would,
                             or its length could not be worked out */
};

/* The defaults, as `spkdrv render FILE` plays. */
SPKDRV_API void spkdrv_player_options_init(spkdrv_player_options *options);

/* Opens sequence options->sequence of a song (options NULL: the defaults).
 * Returns NULL and, when error is not NULL, a one-line message in error. */
SPKDRV_API spkdrv_player *spkdrv_player_open(const void *data, size_t size, const spkdrv_player_options *options,
                                             char *error, size_t error_size);

/* Writes up to `frames` mono frames and returns how many; fewer than asked
 * only at the end of the song, then 0. Samples are full scale at +-32767. */
SPKDRV_API size_t spkdrv_player_render_s16(spkdrv_player *player, int16_t *out, size_t frames);
/* The same with float samples, full scale at +-1. */
SPKDRV_API size_t spkdrv_player_render_f32(spkdrv_player *player, float *out, size_t frames);
/* Plays `frames` frames without keeping their samples (for callers that use
 * only the speaker events); returns how many, as render does. */
SPKDRV_API size_t spkdrv_player_skip(spkdrv_player *player, size_t frames);

/* Frees the player. NULL is allowed. */
SPKDRV_API void spkdrv_player_close(spkdrv_player *player);

/* The library's version, "MAJOR.MINOR.PATCH". */
SPKDRV_API const char *spkdrv_version(void);

/* ---- the song ---- */

/* Sequences in the song bytes (a Standard MIDI file holds one); -1 when the
 * bytes are no song. */
SPKDRV_API int32_t spkdrv_sequence_count(const void *data, size_t size);
/* The channel (1..16) that sounds on the speaker; -1 for a NULL player. */
SPKDRV_API int32_t spkdrv_player_channel(const spkdrv_player *player);
/* One line on why that channel plays (the default choice's reason, or that
 * the options asked for it); "" for a NULL player. Valid until close. */
SPKDRV_API const char *spkdrv_player_channel_reason(const spkdrv_player *player);
/* Seconds the render lasts: to the song's true end, or to the end that cuts
 * it (loops and fade, limit, safety cap), at the tempo of the options; -1 for
 * a NULL player or an endless song with loops 0. */
SPKDRV_API double spkdrv_player_length(const spkdrv_player *player);
/* Frames the render gives with no transport calls; 0 when endless. */
SPKDRV_API uint64_t spkdrv_player_length_frames(const spkdrv_player *player);
/* 1 when the sequence never ends by itself (an endless loop), else 0; -1 for NULL. */
SPKDRV_API int32_t spkdrv_player_endless(const spkdrv_player *player);
/* Seconds rendered so far; -1 for NULL. */
SPKDRV_API double spkdrv_player_position(const spkdrv_player *player);
/* SPKDRV_END_*; -1 for NULL. */
SPKDRV_API int32_t spkdrv_player_end(const spkdrv_player *player);
/* Note-ons that reached the speaker's channel so far; 0 for NULL. */
SPKDRV_API uint64_t spkdrv_player_notes_sounded(const spkdrv_player *player);

/* ---- transport (each takes effect at the next service call; 0 done, -1 bad argument) ----
 * A halt, a tempo change or a jump moves where a song that ends by itself
 * ends: it then plays to its end however long that takes (limit_ms still
 * cuts it). The end of an endless song (loops and fade) stays where it was
 * planned, in time since open. */

/* Halts the sequence (its notes stop) and continues it where it stopped.
 * Time still passes while halted. */
SPKDRV_API int32_t spkdrv_player_halt(spkdrv_player *player);
SPKDRV_API int32_t spkdrv_player_continue(spkdrv_player *player);
/* Relative tempo in percent (1..1000), reached over ramp_ms milliseconds. */
SPKDRV_API int32_t spkdrv_player_set_tempo(spkdrv_player *player, int32_t percent, uint32_t ramp_ms);
/* The relative tempo now, in percent; -1 for NULL. */
SPKDRV_API int32_t spkdrv_player_tempo(const spkdrv_player *player);
/* Relative volume in percent (0..1000; 100 as the file has it), reached over ramp_ms milliseconds. */
SPKDRV_API int32_t spkdrv_player_set_volume(spkdrv_player *player, int32_t percent, uint32_t ramp_ms);
/* The relative volume now, in percent; -1 for NULL. */
SPKDRV_API int32_t spkdrv_player_volume(const spkdrv_player *player);
/* Goes on playing at marker `marker` of the sequence (a marker the file does not list is ignored). */
SPKDRV_API int32_t spkdrv_player_jump_to_marker(spkdrv_player *player, int32_t marker);

/* ---- events ---- */

/* Called from inside render/skip for each trigger controller the sequencer
 * reads: its value and the second at which it happens. */
typedef void (*spkdrv_trigger_fn)(void *user, int32_t value, double seconds);
/* Sets (fn NULL: clears) the trigger callback; 0 done, -1 for a NULL player. */
SPKDRV_API int32_t spkdrv_player_set_trigger_callback(spkdrv_player *player, spkdrv_trigger_fn fn, void *user);

/* A change of what the PC's speaker does, for callers that drive their own
 * speaker model or real hardware. */
typedef struct spkdrv_speaker_event {
  uint64_t clock;   /* when, in timer clocks (1,193,181 a second) since open */
  double seconds;   /* the same instant in seconds */
  uint32_t divisor; /* timer channel 2 count in force (1..65536); 0 before any count */
  int32_t on;       /* 1 while the gate and the speaker bit are both open, else 0 */
} spkdrv_speaker_event;
/* Called from inside render/skip whenever the divisor or the on state changes. */
typedef void (*spkdrv_speaker_fn)(void *user, const spkdrv_speaker_event *event);
/* Sets (fn NULL: clears) the speaker callback; 0 done, -1 for a NULL player. */
SPKDRV_API int32_t spkdrv_player_set_speaker_callback(spkdrv_player *player, spkdrv_speaker_fn fn, void *user);
/* Tone frequency in Hz of a timer divisor (1,193,181 / divisor); 0 for divisor 0. */
SPKDRV_API double spkdrv_divisor_hz(uint32_t divisor);

#ifdef __cplusplus
}
#endif

#endif /* SPKDRV_PLAYER_H */
