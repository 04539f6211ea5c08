/* libspkdrv: the PC-speaker sound driver as a music player for your program.
 *
 * Open a song from memory (XMID or Standard MIDI bytes), pull mono samples
 * into your own buffer, close. The samples are those `spkdrv render` writes
 * for the same options: the command line is built on this library.
 *
 * Rules a caller can rely on:
 * - No global state: every player is independent; many players may play at
 *   once, each used by one thread at a time (calls on one player must not
 *   overlap; a player may move between threads). A call that renders or
 *   changes a player while another thread is inside such a call returns
 *   SPKDRV_ERROR_BUSY (render and skip: 0 frames) and changes nothing, the
 *   last result included; a callback may call its own player.
 * - After spkdrv_player_open returns, no function but spkdrv_player_seek
 *   (which starts the song again) allocates memory or takes a lock, so
 *   rendering and the transport are safe in a real-time audio callback.
 * - Every call tells how it went: functions that return spkdrv_result return
 *   it; the others return a documented error value (NULL, 0 or -1) and leave
 *   the result in the player (spkdrv_player_result, spkdrv_player_message)
 *   or, for calls that make no player, in a spkdrv_status. Bad arguments
 *   give SPKDRV_ERROR_ARGUMENT, never a crash.
 * - Nothing is written to standard output or standard error.
 * - The song bytes are copied by spkdrv_player_open; the caller's buffer may
 *   be freed as soon as it returns.
 *
 * Time: the driver is served 120 times per second of song time; positions and
 * lengths are in seconds of rendered sound, on the clock described at
 * spkdrv_player_length (time spent halted not counted).
 */
#ifndef SPKDRV_PLAYER_H
#define SPKDRV_PLAYER_H

#include <spkdrv/version.h>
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

/* ---- results ---- */

/* What a call did. Errors are negative; SPKDRV_ERROR_ARGUMENT is -1, the
 * value the transport calls returned before there were codes. */
typedef enum spkdrv_result {
  SPKDRV_OK = 0,
  SPKDRV_END_OF_SONG = 1,       /* render or skip: the song is over (fewer frames than asked, then 0) */
  SPKDRV_ERROR_ARGUMENT = -1,   /* a NULL player or buffer, an option or value out of range, a bad struct_size */
  SPKDRV_ERROR_NOT_A_SONG = -2, /* the bytes are neither XMID nor a Standard MIDI file */
  SPKDRV_ERROR_MALFORMED = -3,  /* a song whose bytes are damaged; spkdrv_status.offset says where, when known */
  SPKDRV_ERROR_TOO_LARGE = -4,  /* over SPKDRV_MAX_SONG_BYTES, or more events or time than a song may hold */
  SPKDRV_ERROR_NO_SEQUENCE = -5, /* the file holds no sequence of that number */
  SPKDRV_ERROR_NO_MEMORY = -6,  /* memory ran out while opening or seeking */
  SPKDRV_ERROR_BUSY = -7,       /* the player is inside a call on another thread */
  SPKDRV_ERROR_REFUSED = -8,    /* the driver would not start the sequence */
  SPKDRV_ERROR_INTERNAL = -9    /* a fault of the library itself */
} spkdrv_result;

/* A short English phrase for a result ("the bytes are not a song", ...);
 * "unknown result" for a value not listed above. Never NULL. */
SPKDRV_API const char *spkdrv_result_text(int32_t result);

/* How a call that makes no player went (spkdrv_player_open_status,
 * spkdrv_sequence_count_status). */
typedef struct spkdrv_status {
  int32_t result;     /* spkdrv_result */
  int32_t reserved;   /* 0 */
  int64_t offset;     /* SPKDRV_ERROR_MALFORMED: the byte of the song bytes where the fault was found; else -1 */
  char message[256];  /* one line, cut to fit; "" for SPKDRV_OK */
} spkdrv_status;

/* The largest song taken: 255 MiB (the driver is lent 256 MiB in all, and
 * keeps one for its own records). A song of that size opens; one byte more
 * gives SPKDRV_ERROR_TOO_LARGE and "the song is over 255 MiB (SIZE bytes)".
 * A Standard MIDI file whose XMID form would be larger gives the same result. */
#define SPKDRV_MAX_SONG_BYTES ((size_t)255 * 1024 * 1024)

typedef struct spkdrv_player spkdrv_player;

/* Options of a player. The struct grows at its end as the library grows;
 * struct_size says how far the caller's copy reaches:
 * - _init sets it to sizeof(spkdrv_player_options) of the headers the
 *   caller was built with; set the fields after calling _init.
 * - Smaller (a program built against older headers): the fields it holds
 *   are read, the rest keep the defaults of _init. It must end at the end of
 *   a field and hold at least the fields up to loops.
 * - Larger (a program built against newer headers): accepted when every
 *   byte past the fields this library knows is zero (those newer options are
 *   then at their defaults, which are zero); otherwise refused with
 *   SPKDRV_ERROR_ARGUMENT and a message that names the first such byte.
 *   At most 1024 bytes are read.
 * Bad values give SPKDRV_ERROR_ARGUMENT with a message naming the field. */
typedef struct spkdrv_player_options {
  uint32_t struct_size;   /* sizeof(spkdrv_player_options), set by _init; lets the struct grow */
  uint32_t sample_rate;   /* Hz, 8000 to 192000; 48000 after _init */
  int32_t sequence;       /* sequence number in the file, from 0 */
  int32_t channel;        /* 0: the same default choice as `spkdrv render`; 1..16: that channel;
                             SPKDRV_CHANNEL_TOP: the top line of all channels but percussion */
  int32_t tempo_percent;  /* 1 to 1000; 100 after _init */
  int32_t loops;          /* passes of endless loops before the end, as `render --loops`, 0 to 1000;
                             2 after _init; 0: an endless song plays without end */
  /* Fields after this line were added later; _init sets them. */
  int32_t fade_ms;        /* fade before an end that cuts the song (loops, limit, safety cap), 0 to 60000;
                             5000 after _init */
  int32_t limit_ms;       /* longest length, as `render --duration`, 0 to 86400000: a song that ends later is
                             cut there, an endless one plays to it instead of its loops; 0 (no limit) after
                             _init. The render is cut at the last service call that ends by limit_ms
                             (service calls are 1/120 s apart; at least one), so from 9 ms on it never
                             lasts longer than limit_ms. */
  int32_t limit_fade_ms;  /* fade before a cut at limit_ms, as `render --fade` with `--duration`; 0 after _init */
  int32_t speaker;        /* SPKDRV_SPEAKER_FLAT (after _init) or SPKDRV_SPEAKER_PC */
  uint32_t channels;      /* a list of channels, as `--channel 1,4:top`: bit N-1 for channel N (1..16), with
                             channel 0 and top_line set; one bit alone with top_line 0 is that channel.
                             0 (none) after _init */
  int32_t top_line;       /* nonzero: the top line (at each moment the highest sounding note) of the channels
                             in `channels`, or of `channel` 1..16, or of the default choice's channel when both
                             are 0, as `--channel N:top`; 0 after _init: the default choice plays its channel's
                             top line only when that channel has chords */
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
/* The same, telling why it failed in *status (NULL: not told): its result,
 * the offset of a fault in the song, and the message. */
SPKDRV_API spkdrv_player *spkdrv_player_open_status(const void *data, size_t size,
                                                    const spkdrv_player_options *options, spkdrv_status *status);

/* The result of the last call on the player that sets one (open, render,
 * skip, transport, callbacks): SPKDRV_OK after a successful call,
 * SPKDRV_END_OF_SONG after a render that reached the end. The queries below
 * cannot fail on a player and leave it as it was. SPKDRV_ERROR_ARGUMENT for
 * a NULL player. */
SPKDRV_API spkdrv_result spkdrv_player_result(const spkdrv_player *player);
/* That result's message: one line, "" after SPKDRV_OK. Valid until the next
 * call on the player. */
SPKDRV_API const char *spkdrv_player_message(const spkdrv_player *player);

/* Writes up to `frames` mono frames and returns how many; fewer than asked
 * only at the end of the song, then 0. Samples are full scale at +-32767.
 * The player's result then tells the end from an error: SPKDRV_OK when all
 * frames were written (also for 0 frames), SPKDRV_END_OF_SONG when the song
 * ended, SPKDRV_ERROR_ARGUMENT for a NULL buffer. */
SPKDRV_API size_t spkdrv_player_render_s16(spkdrv_player *player, int16_t *out, size_t frames);
/* The same with float samples, full scale at +-1. */
SPKDRV_API size_t spkdrv_player_render_f32(spkdrv_player *player, float *out, size_t frames);
/* Plays `frames` frames without keeping their samples (for callers that use
 * only the speaker events); returns how many, as render does. */
SPKDRV_API size_t spkdrv_player_skip(spkdrv_player *player, size_t frames);

/* Frees the player. NULL is allowed. */
SPKDRV_API void spkdrv_player_close(spkdrv_player *player);

/* The library's version as it runs, "MAJOR.MINOR.PATCH"; the headers' own is
 * SPKDRV_VERSION_STRING. */
SPKDRV_API const char *spkdrv_version(void);
/* The same as one number, SPKDRV_VERSION_NUMBER(MAJOR, MINOR, PATCH): compare
 * it with SPKDRV_VERSION to tell a newer or older library from the headers. */
SPKDRV_API int32_t spkdrv_version_number(void);

/* ---- the song ---- */

/* Sequences in the song bytes (a Standard MIDI file of format 0 or 1 holds
 * one); when the bytes are no song that plays, the reason as a negative
 * spkdrv_result: SPKDRV_ERROR_ARGUMENT (NULL or no bytes), _NOT_A_SONG,
 * _MALFORMED, _TOO_LARGE, _NO_SEQUENCE, _NO_MEMORY. */
SPKDRV_API int32_t spkdrv_sequence_count(const void *data, size_t size);
/* The same, with the reason's message and offset in *status (may be NULL). */
SPKDRV_API int32_t spkdrv_sequence_count_status(const void *data, size_t size, spkdrv_status *status);
/* The channel (1..16) that sounds on the speaker; -1 for a NULL player. */
SPKDRV_API int32_t spkdrv_player_channel(const spkdrv_player *player);
/* One line on why that channel plays (the default choice's reason, or that
 * the options asked for it); "" for a NULL player. Valid until close. */
SPKDRV_API const char *spkdrv_player_channel_reason(const spkdrv_player *player);
/* The clock of the render: seconds of sound since the start (or the last
 * seek), not counting time while halted. spkdrv_player_length and
 * spkdrv_player_position are both on it, so position / length is how far
 * the song has come.
 *
 * Seconds the render lasts on that clock: to the song's true end, or to the
 * end that cuts it (loops and fade, limit, safety cap), at the tempo of the
 * options; -1 for a NULL player or an endless song with loops 0, 0 when
 * not known before the end (see spkdrv_player_length_frames). It follows
 * the transport: after a tempo change it is the time played plus the rest
 * of the song at the new tempo (a ramp counted at its mean, so within a few
 * service calls while one runs); a halt does not move it (the clock stands
 * still); after a jump the rest is counted from the marker's place in one
 * pass of the song; a limit still cuts it where it cuts the render (time
 * since the start, halts included). For an endless song the end is its last
 * loop and fade at the tempo in force, or the limit. */
SPKDRV_API double spkdrv_player_length(const spkdrv_player *player);
/* The same in frames; 0 when endless or for NULL. The render gives this
 * many frames when nothing else changes, plus those made while halted.
 * Both are 0 ("unknown") when the length cannot be known before the song
 * ends: a loop count from the host's indirect values, a song the analysis
 * could not follow (it plays to the limit or the safety cap at the most,
 * but may end before), or a song with a tick of more work than one service
 * call reads (the driver reads the rest in the next call). */
SPKDRV_API uint64_t spkdrv_player_length_frames(const spkdrv_player *player);
/* 1 when the sequence never ends by itself (an endless loop), else 0; -1 for NULL. */
SPKDRV_API int32_t spkdrv_player_endless(const spkdrv_player *player);
/* Seconds of the clock so far: frames rendered while not halted over the
 * sample rate; -1 for NULL. */
SPKDRV_API double spkdrv_player_position(const spkdrv_player *player);
/* Goes to `seconds` on the clock, rounded down to a service call (1/120 s):
 * the song starts again at the tempo and volume in force and plays on
 * unheard to there (or to its end), so that what follows is exactly what a
 * render from the start at that tempo gives there: the same samples, the
 * same loops played. A halted player stays halted. Callbacks are not called
 * for the part passed over; speaker event clocks count from the new start.
 * Unlike the other calls it allocates memory and takes time in proportion
 * to `seconds` (the song is rendered to there), so call it outside a
 * real-time audio callback, or with the device paused. SPKDRV_OK;
 * SPKDRV_ERROR_ARGUMENT for a NULL player or a negative or non-finite time;
 * SPKDRV_ERROR_NO_MEMORY (the player then goes on where it was). */
SPKDRV_API spkdrv_result spkdrv_player_seek(spkdrv_player *player, double seconds);
/* SPKDRV_END_*; -1 for NULL. */
SPKDRV_API int32_t spkdrv_player_end(const spkdrv_player *player);
/* Note-ons that reached the speaker's channel so far; 0 for NULL. */
SPKDRV_API uint64_t spkdrv_player_notes_sounded(const spkdrv_player *player);
/* Notes the driver's note queue lost so far (since open, or the last seek),
 * on every channel: it holds 32 notes, and a note that finds it full ends a
 * queued note early to make room (first one on a channel the speaker does
 * not sound, the one that would end soonest) or, when it would not sound
 * itself and every queued note does, is dropped. `spkdrv render` says "3
 * cut short, 1 dropped by a full note queue". 0 for NULL. */
SPKDRV_API uint64_t spkdrv_player_notes_cut(const spkdrv_player *player);
SPKDRV_API uint64_t spkdrv_player_notes_dropped(const spkdrv_player *player);
/* Rules of the Standard MIDI format the song file bent and that were read
 * as other readers read them, one line each, as `spkdrv render` prints them
 * ("a data byte after a meta or SysEx event read with the running status
 * before it (14 times, first at byte 6978)"); an XMID file bends none.
 * spkdrv_player_warning_count says how many (-1 for NULL);
 * spkdrv_player_warning gives warning `index` (from 0), or NULL for a NULL
 * player or an index out of range. Valid until close. */
SPKDRV_API int32_t spkdrv_player_warning_count(const spkdrv_player *player);
SPKDRV_API const char *spkdrv_player_warning(const spkdrv_player *player, int32_t index);

/* ---- transport (each takes effect at the next service call; SPKDRV_OK, or
 * SPKDRV_ERROR_ARGUMENT for a NULL player or a value out of range) ----
 * A halt, a tempo change or a jump moves where a song that ends by itself
 * ends: it then plays to its end however long that takes (limit_ms still
 * cuts it). The end of an endless song (loops and fade) stays where it was
 * planned, in time since open. */

/* Halts the sequence (its notes stop) and continues it where it stopped.
 * Time still passes while halted. */
SPKDRV_API spkdrv_result spkdrv_player_halt(spkdrv_player *player);
SPKDRV_API spkdrv_result spkdrv_player_continue(spkdrv_player *player);
/* Relative tempo in percent (1..1000), reached over ramp_ms milliseconds. */
SPKDRV_API spkdrv_result spkdrv_player_set_tempo(spkdrv_player *player, int32_t percent, uint32_t ramp_ms);
/* The relative tempo now, in percent; -1 for NULL. */
SPKDRV_API int32_t spkdrv_player_tempo(const spkdrv_player *player);
/* Relative volume in percent (0..1000; 100 as the file has it), reached over ramp_ms milliseconds. */
SPKDRV_API spkdrv_result spkdrv_player_set_volume(spkdrv_player *player, int32_t percent, uint32_t ramp_ms);
/* The relative volume now, in percent; -1 for NULL. */
SPKDRV_API int32_t spkdrv_player_volume(const spkdrv_player *player);
/* Goes on playing at marker `marker` of the sequence (a marker the file does not list is ignored). */
SPKDRV_API spkdrv_result spkdrv_player_jump_to_marker(spkdrv_player *player, int32_t marker);

/* ---- events ---- */

/* Called from inside render/skip for each trigger controller the sequencer
 * reads: its value and the second at which it happens. */
typedef void (*spkdrv_trigger_fn)(void *user, int32_t value, double seconds);
/* Sets (fn NULL: clears) the trigger callback; SPKDRV_ERROR_ARGUMENT for a NULL player. */
SPKDRV_API spkdrv_result spkdrv_player_set_trigger_callback(spkdrv_player *player, spkdrv_trigger_fn fn, void *user);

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
/* Sets (fn NULL: clears) the speaker callback; SPKDRV_ERROR_ARGUMENT for a NULL player. */
SPKDRV_API spkdrv_result spkdrv_player_set_speaker_callback(spkdrv_player *player, spkdrv_speaker_fn fn, void *user);
/* Tone frequency in Hz of a timer divisor (1,193,181 / divisor); 0 for divisor 0. */
SPKDRV_API double spkdrv_divisor_hz(uint32_t divisor);

#ifdef __cplusplus
}
#endif

#endif /* SPKDRV_PLAYER_H */
