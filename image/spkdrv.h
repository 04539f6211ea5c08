/*
 * spkdrv.h - the spkdrv driver image for 32-bit flat-model hosts (plain C).
 *
 * Files: spkdrv.bin (the flat image, stored as linked at address 0) and
 * spkdrv.rel (its relocations, format below).
 *
 * Loader steps:
 *   1. Read spkdrv.rel; check the magic "SPKR", the version and that the
 *      image size it names equals the size of spkdrv.bin.
 *   2. Allocate image_size bytes. Any base works: every absolute word is in
 *      the relocation list, and the code assumes no alignment of its load
 *      address (the i386 reads unaligned words, alignment checking off). A
 *      multiple of 4 keeps the driver's own words aligned; a multiple of
 *      4096 is needed only to give the code and the state different page
 *      protections (the state starts on a page boundary inside the image).
 *      Below the state offset the memory must be executable, from it on
 *      writable: the driver keeps all of its state there.
 *   3. Copy spkdrv.bin there.
 *   4. For each of the `count` offsets, add the load address to the 32-bit
 *      little-endian word at load address + offset (the words need not be
 *      aligned).
 *   5. The FunctionTable is at the address in the image's first word: pairs
 *      of (function number, entry address) ended by the word 0xFFFFFFFF.
 *      Look functions up by number; never rely on the table's position.
 *   6. Call drv_init (102) before anything else that makes sound, then
 *      drv_serve (103) SPKDRV_SERVICE_RATE times a second, typically from
 *      the timer interrupt. Nothing else is required: the image runs no
 *      constructors and allocates nothing.
 *
 * Calling convention: every entry is cdecl (caller cleans), 32-bit words, a
 * leading word that the driver ignores first, then the function's own
 * arguments; the result is returned in EAX. Entries other than drv_serve
 * save the flags, run with interrupts disabled and set the interrupt flag
 * back from the saved flags on return.
 *
 * What a call assumes of the machine:
 *   - Segments: flat, DS = ES = SS with base 0 and limit 4 GiB, CS flat over
 *     the same memory. The driver loads no segment register and uses no
 *     segment override; every address it is given or gives (file images,
 *     records, callbacks) is a flat 32-bit address.
 *   - Flags: none. Every entry clears the direction flag (cld) before any
 *     other work, so a caller may have left it set (an interrupt handler
 *     entered from code that had it set); it is clear on return. The
 *     interrupt flag is handled as above.
 *   - Stack: SPKDRV_STACK_BYTES below the caller's stack pointer, return
 *     address included (measured at most 308 bytes, also with a trigger
 *     callback that calls seq_play, not counting the callback's own frame,
 *     which comes on top). The trigger callback is called on a 16-byte
 *     aligned stack.
 *   - Time: drv_serve executes at most SPKDRV_WORST_SERVE_INSNS
 *     instructions. Its work is bounded in units of an ordinary event: 1,024
 *     for a sequence and 2,048 for all sequences together (a note counts 2,
 *     a note that finds the queue full 6, a lock request or release 8), and
 *     64 ticks a sequence. The heaviest inputs measured, eight hostile
 *     sequences, take about 330,000; the worst of each kind of work added
 *     up (units at their dearest, every tick's queue work, the releases at
 *     the end of track) gives about 960,000. A real song takes a few
 *     hundred a call on average and its first call, which reads the song's
 *     set-up, at most about 29,000 (bench/README.md has the figures).
 *   - Interrupts: drv_serve does not disable them. An interrupt that lands
 *     inside drv_serve may call drv_serve again (it returns at once) and the
 *     functions that only read: drv_describe, drv_detect, drv_state_size,
 *     the inert functions, seq_state, seq_volume_get, seq_tempo_get,
 *     seq_beat_get, seq_bar_get, seq_controller_get, seq_channel_notes and
 *     seq_channel_map_get (they may see the sequence being served half way
 *     through a tick). Every other function changes what drv_serve is
 *     working on and must not be called from such an interrupt; call it
 *     from the main flow, or disable interrupts around drv_serve. The
 *     trigger callback is different: drv_serve calls it at a point where
 *     everything is consistent, and it may call any function.
 */
#ifndef SPKDRV_H
#define SPKDRV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- relocation file ---- */
/*
 * spkdrv.rel, all words 32-bit little-endian:
 *   offset 0   magic "SPKR"
 *   offset 4   version (SPKDRV_REL_VERSION)
 *   offset 8   image_size: bytes in spkdrv.bin, the whole image in memory
 *   offset 12  probe: image offset of the message probe, a function the
 *              driver calls with (status, data1, data2) on every synthesizer
 *              message; for emulating or tracing hosts, loaders ignore it
 *   offset 16  state: image offset, a multiple of 4096, from which on the
 *              driver writes its image; below it are the header, the code,
 *              the constants and the descriptor, which it never writes (a
 *              host may map them read-only and executable, the rest
 *              writable and not executable)
 *   offset 20  count
 *   offset 24  count image offsets, ascending, of the words to rebase
 */
static const char spkdrv_rel_magic[4] = {'S', 'P', 'K', 'R'};
#define SPKDRV_REL_VERSION 1u
#define SPKDRV_REL_VERSION_AT 4u
#define SPKDRV_REL_SIZE_AT 8u
#define SPKDRV_REL_PROBE_AT 12u
#define SPKDRV_REL_STATE_AT 16u
#define SPKDRV_REL_COUNT_AT 20u
#define SPKDRV_REL_HEADER_BYTES 24u

struct spkdrv_rel_header {
  char magic[4];
  uint32_t version;
  uint32_t image_size;
  uint32_t probe;
  uint32_t state;
  uint32_t count;
};

/* ---- interface constants ---- */
#define SPKDRV_TABLE_END 0xFFFFFFFFu
#define SPKDRV_FUNCTION_COUNT 38u
#define SPKDRV_STATE_SIZE 536u   /* bytes of each SequenceState record */
#define SPKDRV_SERVICE_RATE 120u /* drv_serve calls per second */
#define SPKDRV_NO_HANDLE 0xFFFFFFFFu
#define SPKDRV_MAX_SEQUENCES 8u
#define SPKDRV_STACK_BYTES 512u           /* stack a call may use, see above */
#define SPKDRV_WORST_SERVE_INSNS 1000000u /* bound on the instructions of a drv_serve */

/* ---- function numbers ---- */
enum spkdrv_function {
  SPKDRV_DRV_DESCRIBE = 100,
  SPKDRV_DRV_DETECT = 101,
  SPKDRV_DRV_INIT = 102,
  SPKDRV_DRV_SERVE = 103,
  SPKDRV_DRV_SHUTDOWN = 104,
  SPKDRV_DRV_STATE_SIZE = 150,
  SPKDRV_SEQ_ATTACH = 151,
  SPKDRV_SEQ_DETACH = 152,
  SPKDRV_INERT_153 = 153,
  SPKDRV_INERT_154 = 154,
  SPKDRV_INERT_155 = 155,
  SPKDRV_INERT_156 = 156,
  SPKDRV_INERT_157 = 157,
  SPKDRV_INERT_158 = 158,
  SPKDRV_INERT_159 = 159,
  SPKDRV_SEQ_PLAY = 170,
  SPKDRV_SEQ_HALT = 171,
  SPKDRV_SEQ_CONTINUE = 173,
  SPKDRV_SEQ_STATE = 174,
  SPKDRV_SEQ_VOLUME_GET = 175,
  SPKDRV_SEQ_TEMPO_GET = 176,
  SPKDRV_SEQ_VOLUME_SET = 177,
  SPKDRV_SEQ_TEMPO_SET = 178,
  SPKDRV_SEQ_BEAT_GET = 179,
  SPKDRV_SEQ_BAR_GET = 180,
  SPKDRV_SEQ_JUMP_TO_MARKER = 181,
  SPKDRV_SEQ_CONTROLLER_GET = 182,
  SPKDRV_SEQ_CONTROLLER_PUT = 183,
  SPKDRV_SEQ_CHANNEL_NOTES = 185,
  SPKDRV_MIDI_SEND = 186,
  SPKDRV_INERT_187 = 187,
  SPKDRV_INERT_188 = 188,
  SPKDRV_TRIGGER_HOOK_SET = 189,
  SPKDRV_TRIGGER_HOOK_CLEAR = 190,
  SPKDRV_CHAN_LOCK = 191,
  SPKDRV_SEQ_CHANNEL_MAP_SET = 192,
  SPKDRV_CHAN_UNLOCK = 193,
  SPKDRV_SEQ_CHANNEL_MAP_GET = 194
};

/* ---- prototypes of the entries (cdecl; `lead` is ignored) ---- */
#if defined(__GNUC__) && defined(__i386__)
#define SPKDRV_CDECL __attribute__((cdecl))
#else
#define SPKDRV_CDECL
#endif

typedef uint32_t SPKDRV_CDECL spkdrv_fn0(uint32_t lead);
typedef uint32_t SPKDRV_CDECL spkdrv_fn1(uint32_t lead, uint32_t a);
typedef uint32_t SPKDRV_CDECL spkdrv_fn2(uint32_t lead, uint32_t a, uint32_t b);
typedef uint32_t SPKDRV_CDECL spkdrv_fn3(uint32_t lead, uint32_t a, uint32_t b, uint32_t c);
typedef uint32_t SPKDRV_CDECL spkdrv_fn4(uint32_t lead, uint32_t a, uint32_t b, uint32_t c, uint32_t d);

/* Arguments after the leading word, per function:
 *   drv_describe()                     -> address of the DriverDescriptor
 *   drv_detect()                       -> 1
 *   drv_init()
 *   drv_serve()
 *   drv_shutdown(value)
 *   drv_state_size()                   -> 536
 *   seq_attach(file, sequence, state, indirect_values) -> handle or -1
 *   seq_detach(handle)
 *   inert_153() -> 0   inert_155() -> -1   inert_159() -> 1
 *   inert_154() inert_156() inert_157() inert_158() inert_187() inert_188()
 *   seq_play(handle)  seq_halt(handle)  seq_continue(handle)
 *   seq_state(handle)                  -> 0 stopped, 1 playing, 2 done
 *   seq_volume_get(handle)             -> percent
 *   seq_tempo_get(handle)              -> percent
 *   seq_volume_set(handle, percent, milliseconds)
 *   seq_tempo_set(handle, percent, milliseconds)
 *   seq_beat_get(handle)  seq_bar_get(handle)
 *   seq_jump_to_marker(handle, marker)
 *   seq_controller_get(handle, channel, controller) -> value
 *   seq_controller_put(handle, channel, controller, value)
 *   seq_channel_notes(handle, channel) -> queued notes
 *   midi_send(status, data1, data2)
 *   trigger_hook_set(callback)         callback: void cdecl (uint32_t handle, uint32_t value)
 *   trigger_hook_clear()
 *   chan_lock()                        -> channel 1-16, or 0
 *   seq_channel_map_set(handle, sequence_channel, output_channel)
 *   chan_unlock(channel)
 *   seq_channel_map_get(handle, sequence_channel) -> output channel 1-16
 * Channels are 1-16. */
typedef void SPKDRV_CDECL spkdrv_trigger_callback(uint32_t handle, uint32_t value);

/* The DriverDescriptor that drv_describe returns: ten words, word 3 the
 * address of a list of NUL-terminated names ended by an empty name. */
struct spkdrv_descriptor {
  int32_t word0_2[3];
  uint32_t names;
  int32_t word4_9[6];
};
#define SPKDRV_DESCRIPTOR_RATE_WORD 8u

#ifdef __cplusplus
}
#endif

#endif /* SPKDRV_H */
