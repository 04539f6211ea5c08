// The types of spkdrv.mjs, the spkdrv engine for JavaScript (the player
// library in WebAssembly). The options and the transport are those of the
// C API, include/spkdrv/player.h.

/** What went wrong with a song or an argument; the message is for people. */
export class SpkdrvError extends Error {
  constructor(message: string);
  readonly name: 'SpkdrvError';
}

/** The largest song the library opens, in bytes (SPKDRV_MAX_SONG_BYTES of the C API). */
export const kMaxSongBytes: number;

/** Where the engine's WebAssembly comes from: by default spkdrv.wasm beside spkdrv.mjs. */
export type WasmSource = string | URL | ArrayBuffer | ArrayBufferView | WebAssembly.Module;

/** A song: the bytes of an XMID or Standard MIDI (or RIFF MIDI) file. */
export type SongBytes = ArrayBuffer | ArrayBufferView;

/** Options of open, describe, renderS16 and renderF32; each optional, with the command line's defaults. */
export interface PlayerOptions {
  /** Sequence number in the file, from 0 (default 0). */
  sequence?: number;
  /** 1 to 16: that channel on the speaker; 'N:top': the top line of channel N; 'top': the top line of all channels but percussion; 0: the default choice of `spkdrv render`. */
  channel?: number | 'top' | `${number}:top`;
  /** Hz, 8000 to 192000 (default 48000). */
  sampleRate?: number;
  /** Relative tempo in percent, 1 to 1000 (default 100). */
  tempoPercent?: number;
  /** Passes of endless loops before the end, as `render --loops` (default 2); 0: an endless song plays without end. */
  loops?: number;
  /** Fade before an end that cuts the song (loops, limit), in milliseconds (default 5000). */
  fadeMs?: number;
  /** Longest length in milliseconds, as `render --duration`; 0 (the default): no limit. */
  limitMs?: number;
  /** Fade before a cut at limitMs, in milliseconds (default 0). */
  limitFadeMs?: number;
  /** The speaker's response: 'flat' (the default) or 'pc' (high-pass 120 Hz, low-pass 4.3 kHz). */
  speaker?: 'flat' | 'pc';
}

/** Options of roll: the sequence and the channel setting. */
export type RollOptions = Pick<PlayerOptions, 'sequence' | 'channel'>;

/** What a player shows before playing a song. */
export interface SongFacts {
  /** The channel (1 to 16) on the speaker. */
  channel: number;
  /** Why that channel, in words. */
  reason: string;
  /** The rules of the MIDI format the song file bent, one line each (none for an XMID file). */
  warnings: string[];
  /** Seconds the render lasts; -1 when endless. */
  length: number;
  /** Frames of a whole render; 0 when endless. */
  lengthFrames: number;
  /** The sequence loops without end. */
  endless: boolean;
}

/** A marker of a sequence, at the time the playback first passes it. */
export interface RollMarker {
  id: number;
  seconds: number;
}

/** The piano roll `spkdrv roll` draws: its display list and the markers. */
export interface Roll {
  /** The display list, as `spkdrv roll -o roll.json` writes it (with its time_axis). */
  list: Record<string, unknown>;
  markers: RollMarker[];
}

/** Options of openLive; each optional. */
export interface LiveOptions {
  /** Hz, 8000 to 192000 (default 48000). */
  sampleRate?: number;
  /** The speaker's response: 'flat' (the default) or 'pc'. */
  speaker?: 'flat' | 'pc';
  /** 0 (the default): every input channel sounds on the speaker; 1 to 16: only that channel. */
  channel?: number;
  /** Which held key sounds: 'driver' (the default; the synthesizer's own, the newest note), 'high', 'low' or 'last'. */
  priority?: 'driver' | 'high' | 'low' | 'last';
}

/** A live instrument: MIDI messages in, each at its own sample, samples out through the same driver. */
export class Live {
  private constructor();
  /**
   * Queues a channel message (status 0x80 to 0xEF and its data bytes 0 to 127) for the next block, at sample
   * `offset` of it (default 0; offsets ascending). A bad message, offset or a closed instrument throws SpkdrvError.
   */
  send(message: ArrayLike<number>, offset?: number): void;
  /** Fills `out` with the next out.length samples, the messages sent since the last block at their offsets; returns out.length. */
  renderInto(out: Float32Array): number;
  /** All notes off now: every held key released, sustain off, the speaker silent. */
  panic(): void;
  /** Frees the instrument; it takes no call after this. */
  close(): void;
}

/** The engine: one instance of the WebAssembly module. */
export class Spkdrv {
  private constructor();
  /** The library's version, as `spkdrv --version`. */
  readonly version: string;
  /** Opens a song for playing; throws SpkdrvError when it cannot be played or an option is bad. */
  open(bytes: SongBytes, options?: PlayerOptions): Player;
  /** A live instrument; throws SpkdrvError when an option is bad. */
  openLive(options?: LiveOptions): Live;
  /** The piano roll of a sequence, `width` pixels wide (default 1600), titled `name`. */
  roll(bytes: SongBytes, options?: RollOptions, name?: string, width?: number): Roll;
  /** Sequences in the song bytes; -1 when the bytes are no song. */
  sequenceCount(bytes: SongBytes): number;
  /** The facts of a song for the options; throws SpkdrvError as open does. */
  describe(bytes: SongBytes, options?: PlayerOptions): SongFacts;
  /** The whole song as 16-bit mono samples: those of `spkdrv render FILE`. */
  renderS16(bytes: SongBytes, options?: PlayerOptions): Int16Array;
  /** The whole song as float samples: those of `spkdrv render --float FILE`. */
  renderF32(bytes: SongBytes, options?: PlayerOptions): Float32Array;
}

/** One open song: pull samples, and the transport. A bad argument throws SpkdrvError. */
export class Player {
  private constructor();
  /** Fills `out` from the song; returns the samples written, fewer than out.length only at the end. */
  renderInto(out: Float32Array): number;
  /** Halts the sequence (its notes stop); time still passes. */
  halt(): void;
  /** Continues a halted sequence where it stopped. */
  continue(): void;
  /** Relative tempo in percent (1 to 1000), reached over `ms` milliseconds (default 0). */
  setTempo(percent: number, ms?: number): void;
  /** Relative volume in percent (0 to 1000; 100 as the file has it), reached over `ms` milliseconds. */
  setVolume(percent: number, ms?: number): void;
  /** Goes on playing at a marker of the sequence (one the file does not list is ignored). */
  jumpToMarker(marker: number): void;
  /** The relative tempo now, in percent. */
  readonly tempo: number;
  /** The relative volume now, in percent. */
  readonly volume: number;
  /** The channel (1 to 16) on the speaker. */
  readonly channel: number;
  /** Why that channel, in words. */
  readonly channelReason: string;
  /** The rules of the MIDI format the song file bent, one line each (none for an XMID file). */
  readonly warnings: string[];
  /** Note-ons on the speaker's channel so far. */
  readonly notesSounded: number;
  /** Notes a full note queue (32 entries) ended early so far, to make room for a new one. */
  readonly notesCut: number;
  /** Notes a full note queue dropped so far. */
  readonly notesDropped: number;
  /** Frames of a whole render with no transport calls; 0 when endless. */
  readonly lengthFrames: number;
  /** The sequence loops without end. */
  readonly endless: boolean;
  /** Seconds rendered so far. */
  readonly position: number;
  /** Seconds the render lasts; -1 when endless. */
  readonly length: number;
  /** Frees the player; it takes no call after this. */
  close(): void;
}

/** Compiles the engine from a URL, a path (Node), the bytes, or a compiled module. */
export function compileSpkdrv(wasm?: WasmSource): Promise<WebAssembly.Module>;
/** A synchronous instance of a compiled engine (for an AudioWorklet). */
export function spkdrvFromModule(module: WebAssembly.Module): Spkdrv;
/** Compiles and instantiates the engine. */
export function loadSpkdrv(wasm?: WasmSource): Promise<Spkdrv>;
