// The spkdrv engine for JavaScript: the player library compiled to
// WebAssembly (spkdrv.wasm, a standalone module), instantiated the same way
// in a page, in an AudioWorklet and in Node 18 or later.
//
//   import { loadSpkdrv } from './spkdrv.mjs';
//   const spkdrv = await loadSpkdrv();          // spkdrv.wasm beside this file
//   const pcm = spkdrv.renderS16(bytes, { sequence: 0, channel: 3 });
//
// Options (each optional, with the command line's defaults and meanings;
// those of spkdrv_player_options in the C API, include/spkdrv/player.h):
//   sequence      sequence number in the file, from 0
//   channel       1-16, 'N:top' (the top line of channel N), 'top' (the top
//                 line of all channels but percussion), or 0 / undefined for
//                 the default choice of `spkdrv render`
//   sampleRate    Hz (8000 to 192000)
//   loops         passes of endless loops before the end, as `render --loops`;
//                 0: an endless song plays without end
//   tempoPercent  relative tempo in percent, 1 to 1000
//   fadeMs        fade before an end that cuts the song (loops, limit)
//   limitMs       longest length, as `render --duration`; 0: no limit
//   limitFadeMs   fade before a cut at limitMs, as `render --fade`
//   speaker       'flat' (the default) or 'pc', as `render --speaker`
// A value out of range or of the wrong kind throws SpkdrvError, as does a
// transport call with a bad argument (player.setTempo(5000)).
//
// The live instrument plays MIDI messages as they come, each at its own
// sample inside the block being rendered, through the same driver:
//   const live = spkdrv.openLive({ sampleRate: 48000, priority: 'last' });
//   live.send([0x90, 60, 100]);        // at the start of the next block
//   live.send([0x80, 60, 0], 300);     // at its sample 300
//   live.renderInto(block);            // a Float32Array
// Live options (each optional): sampleRate (8000 to 192000, default 48000),
// speaker ('flat' or 'pc'), channel (0 / undefined: every input channel
// sounds; 1-16: only that one), priority ('driver', the synthesizer's own:
// the newest note; 'high', 'low' or 'last' of the keys held).

const kChunkFrames = 4096;
const kErrorBytes = 512;
// The player's channel setting for the top line (SPKDRV_CHANNEL_TOP).
const kChannelTop = -1;
const kTopLineOfChannel = 16;
// The player's speaker settings (SPKDRV_SPEAKER_FLAT, SPKDRV_SPEAKER_PC).
const kSpeakers = { flat: 0, pc: 1 };
// Milliseconds the C API takes in an int32_t.
const kMaxMs = 2 ** 31 - 1;
// Width of a roll when none is asked for, and the widths it takes, as `spkdrv roll`.
const kRollWidth = 1600;
const kRollWidths = [200, 20000];
// The largest song the library opens (SPKDRV_MAX_SONG_BYTES in
// include/spkdrv/player.h), checked before the bytes are copied in.
export const kMaxSongBytes = 255 * 1024 * 1024;

// What went wrong with a song or an argument; the message is for people.
export class SpkdrvError extends Error {
  constructor(message) {
    super(message);
    this.name = 'SpkdrvError';
  }
}

const isNode = typeof process === 'object' && typeof process.versions === 'object' && !!process.versions.node;

async function readBytes(where) {
  if (isNode && (typeof where === 'string' || where.protocol === 'file:')) {
    const fs = await import('node:fs/promises');
    return fs.readFile(where);
  }
  const response = await fetch(where);
  if (!response.ok) throw new SpkdrvError(`${where}: ${response.status} ${response.statusText}`);
  return response.arrayBuffer();
}

// Compiles the engine from a URL, a path (Node), the bytes, or an already
// compiled WebAssembly.Module; by default spkdrv.wasm beside this module.
export async function compileSpkdrv(wasm) {
  if (wasm instanceof WebAssembly.Module) return wasm;
  if (wasm === undefined || wasm === null) wasm = new URL('spkdrv.wasm', import.meta.url);
  if (typeof wasm === 'string' && !isNode) wasm = new URL(wasm, globalThis.location?.href ?? import.meta.url);
  const bytes = wasm instanceof ArrayBuffer || ArrayBuffer.isView(wasm) ? wasm : await readBytes(wasm);
  return WebAssembly.compile(bytes);
}

// The imports a standalone module asks for. The library prints nothing and
// never exits, so these only report that something unexpected happened.
function importsFor(module) {
  const imports = {};
  for (const { module: from, name, kind } of WebAssembly.Module.imports(module)) {
    if (kind !== 'function') throw new SpkdrvError(`spkdrv.wasm needs an import this loader lacks: ${from}.${name}`);
    imports[from] ??= {};
    imports[from][name] =
      name === 'emscripten_notify_memory_growth'
        ? () => {}
        : () => {
            throw new SpkdrvError(`spkdrv.wasm called ${from}.${name}`);
          };
  }
  return imports;
}

// A synchronous instance of a compiled engine (for an AudioWorklet, where
// the processor must be ready when it is constructed).
export function spkdrvFromModule(module) {
  const instance = new WebAssembly.Instance(module, importsFor(module));
  instance.exports._initialize?.();
  return new Spkdrv(instance.exports);
}

export async function loadSpkdrv(wasm) {
  const module = await compileSpkdrv(wasm);
  const instance = await WebAssembly.instantiate(module, importsFor(module));
  instance.exports._initialize?.();
  return new Spkdrv(instance.exports);
}

function asBytes(data) {
  let bytes;
  if (data instanceof Uint8Array) bytes = data;
  else if (data instanceof ArrayBuffer) bytes = new Uint8Array(data);
  else if (ArrayBuffer.isView(data)) bytes = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  else throw new SpkdrvError('the song must be bytes (an ArrayBuffer or a typed array)');
  if (bytes.length > kMaxSongBytes)
    throw new SpkdrvError(`the song is too large: ${bytes.length} bytes, over the limit of ${kMaxSongBytes}`);
  return bytes;
}

function rollWidth(width) {
  const [low, high] = kRollWidths;
  if (typeof width !== 'number' || !Number.isFinite(width) || width < low || width > high)
    throw new SpkdrvError(`width: ${width} is not a number of pixels from ${low} to ${high}`);
  return Math.round(width);
}

// The channel option as the glue takes it: 0 the default, 1 to 16, -1 the
// top line of all, and 'N:top' (the top line of channel N) as N + 16.
function channelValue(options) {
  const c = options.channel;
  if (c === 'top') return kChannelTop;
  if (c === undefined || c === null) return 0;
  const top = typeof c === 'string' ? /^([1-9]|1[0-6]):top$/.exec(c) : null;
  if (top) return Number(top[1]) + kTopLineOfChannel;
  if (!Number.isInteger(c) || c < 0 || c > 16) throw new SpkdrvError(`channel: ${c} is not a channel 1 to 16, 0, 'N:top' or 'top'`);
  return c;
}

// An option as the glue takes it: -1 for the default, else a whole number in range.
function optionValue(options, name, low, high) {
  const v = options[name];
  if (v === undefined || v === null) return -1;
  if (!Number.isInteger(v) || v < low || v > high) throw new SpkdrvError(`${name}: ${v} is not a whole number from ${low} to ${high}`);
  return v;
}

function speakerValue(options) {
  const v = options.speaker;
  if (v === undefined || v === null) return -1;
  if (!Object.hasOwn(kSpeakers, v)) throw new SpkdrvError(`speaker: ${v} is neither 'flat' nor 'pc'`);
  return kSpeakers[v];
}

// The option names open() knows; any other is a mistake of the caller.
const kOptionNames = new Set([
  'sequence', 'channel', 'sampleRate', 'tempoPercent', 'loops', 'fadeMs', 'limitMs', 'limitFadeMs', 'speaker',
]);

// The live instrument's option names, and the priorities in the glue's numbers.
const kLiveOptionNames = new Set(['sampleRate', 'speaker', 'channel', 'priority']);
const kPriorities = { driver: 0, high: 1, low: 2, last: 3 };
const kSampleRates = [8000, 192000];
// A message in the engine's memory: offset (32 bits), status, data1, data2,
// one unused byte (web/live.cpp checks the same layout).
const kMessageBytes = 8;
// Messages held for one block; more before a render is the caller's mistake.
const kMaxMessages = 1024;

export class Spkdrv {
  constructor(exports) {
    this.wasm = exports;
  }

  get version() {
    return this.string(this.wasm.spkdrv_version());
  }

  // Opens a song (XMID or Standard MIDI bytes) for playing; throws
  // SpkdrvError with the library's message when it cannot be played.
  open(bytes, options = {}) {
    const data = asBytes(bytes);
    const w = this.wasm;
    if (options === null || typeof options !== 'object') throw new SpkdrvError('the options must be an object');
    for (const name of Object.keys(options)) {
      if (!kOptionNames.has(name)) throw new SpkdrvError(`${name}: not an option of open (${[...kOptionNames].join(', ')})`);
    }
    const args = [
      optionValue(options, 'sequence', 0, 65535),
      channelValue(options),
      optionValue(options, 'sampleRate', 1, 1_000_000),
      optionValue(options, 'tempoPercent', 1, 1000),
      optionValue(options, 'loops', 0, 1_000_000),
      optionValue(options, 'fadeMs', 0, kMaxMs),
      optionValue(options, 'limitMs', 0, kMaxMs),
      optionValue(options, 'limitFadeMs', 0, kMaxMs),
      speakerValue(options),
    ];
    const player = this.#withSong(data, (song, error) => w.spkdrv_web_open(song, data.length, ...args, error, kErrorBytes));
    return new Player(this, player);
  }

  // A live instrument (see the top of this file); throws SpkdrvError for a bad option.
  openLive(options = {}) {
    if (options === null || typeof options !== 'object') throw new SpkdrvError('the options must be an object');
    for (const name of Object.keys(options)) {
      if (!kLiveOptionNames.has(name))
        throw new SpkdrvError(`${name}: not an option of openLive (${[...kLiveOptionNames].join(', ')})`);
    }
    const rate = optionValue(options, 'sampleRate', ...kSampleRates);
    const channel = options.channel ?? 0;
    if (!Number.isInteger(channel) || channel < 0 || channel > 16)
      throw new SpkdrvError(`channel: ${channel} is not a channel 1 to 16, or 0 for every channel`);
    const priority = options.priority ?? 'driver';
    if (!Object.hasOwn(kPriorities, priority))
      throw new SpkdrvError(`priority: ${priority} is not one of ${Object.keys(kPriorities).join(', ')}`);
    const w = this.wasm;
    const error = this.#alloc(kErrorBytes, 'a message');
    try {
      new Uint8Array(w.memory.buffer, error, 1)[0] = 0;
      const handle = w.spkdrv_web_live_open(rate < 0 ? 48000 : rate, Math.max(0, speakerValue(options)), channel,
        kPriorities[priority], error, kErrorBytes);
      if (handle === 0) throw new SpkdrvError(this.string(error) || 'the live instrument cannot be made');
      return new Live(this, handle);
    } finally {
      w.free(error);
    }
  }

  // The piano roll `spkdrv roll` draws for the sequence and channel of the
  // options, `width` pixels wide, titled with the song's name:
  //   { list: display list (with its time_axis), markers: [{ id, seconds }] }
  roll(bytes, options = {}, name = 'song', width = kRollWidth) {
    const data = asBytes(bytes);
    const w = this.wasm;
    const sequence = optionValue(options, 'sequence', 0, 65535);
    const channel = channelValue(options);
    const pixels = rollWidth(width);
    const label = new TextEncoder().encode(`${String(name).slice(0, 1000)}\0`);
    const at = this.#alloc(label.length, 'the name');
    try {
      new Uint8Array(w.memory.buffer, at, label.length).set(label);
      const json = this.#withSong(data, (song, error) =>
        w.spkdrv_web_roll(song, data.length, Math.max(0, sequence), channel, pixels, at, error, kErrorBytes),
      );
      try {
        return JSON.parse(this.string(json));
      } finally {
        w.free(json);
      }
    } finally {
      w.free(at);
    }
  }

  // Calls fn(song address, error buffer) with the bytes in the engine's
  // memory; a 0 result is an error with the engine's message.
  #withSong(data, fn) {
    const w = this.wasm;
    const song = this.#alloc(data.length, 'the song');
    let error = 0;
    try {
      error = this.#alloc(kErrorBytes, 'a message');
      new Uint8Array(w.memory.buffer, song, data.length).set(data);
      new Uint8Array(w.memory.buffer, error, 1)[0] = 0;
      const result = fn(song, error);
      if (result === 0) throw new SpkdrvError(this.string(error) || 'the song cannot be played');
      return result;
    } finally {
      if (error) w.free(error);
      w.free(song);
    }
  }

  // Memory in the engine for `size` bytes of `what`; SpkdrvError when the
  // engine has none left (its heap is full, or the size past what it can hold).
  #alloc(size, what) {
    const at = this.wasm.malloc(Math.max(1, size));
    if (!at) throw new SpkdrvError(`the engine has no memory left for ${what} (${Math.max(1, size)} bytes)`);
    return at;
  }

  // For the Player, which allocates its own buffer.
  alloc(size, what) {
    return this.#alloc(size, what);
  }

  // Sequences in the song bytes; -1 when the bytes are no song.
  sequenceCount(bytes) {
    const data = asBytes(bytes);
    const w = this.wasm;
    const song = this.#alloc(data.length, 'the song');
    try {
      new Uint8Array(w.memory.buffer, song, data.length).set(data);
      return w.spkdrv_sequence_count(song, data.length);
    } finally {
      w.free(song);
    }
  }

  // What a player shows before playing a song: the channel on the speaker
  // and why, the length (seconds; -1 when endless) and the frames of a whole
  // render, and whether it loops without end. Throws SpkdrvError as open does.
  describe(bytes, options = {}) {
    const player = this.open(bytes, options);
    try {
      return {
        channel: player.channel,
        reason: player.channelReason,
        warnings: player.warnings,
        length: player.length,
        lengthFrames: player.lengthFrames,
        endless: player.endless,
      };
    } finally {
      player.close();
    }
  }

  // The whole song as 16-bit mono samples: those of `spkdrv render FILE`.
  renderS16(bytes, options = {}) {
    return this.#renderAll(bytes, options, Int16Array, 'spkdrv_player_render_s16');
  }

  // The whole song as float samples: those of `spkdrv render --float FILE`.
  renderF32(bytes, options = {}) {
    return this.#renderAll(bytes, options, Float32Array, 'spkdrv_player_render_f32');
  }

  #renderAll(bytes, options, Type, render) {
    const player = this.open(bytes, options);
    const w = this.wasm;
    let buf = 0;
    try {
      buf = this.#alloc(kChunkFrames * Type.BYTES_PER_ELEMENT, 'the samples');
      const chunks = [];
      let total = 0;
      for (;;) {
        const got = w[render](player.handle, buf, kChunkFrames);
        if (got === 0) break;
        chunks.push(new Type(w.memory.buffer, buf, got).slice());
        total += got;
      }
      const all = new Type(total);
      let at = 0;
      for (const c of chunks) {
        all.set(c, at);
        at += c.length;
      }
      return all;
    } finally {
      if (buf) w.free(buf);
      player.close();
    }
  }

  // The NUL-ended UTF-8 text at `ptr`, read no further than the memory's end.
  string(ptr) {
    if (!ptr) return '';
    const heap = new Uint8Array(this.wasm.memory.buffer);
    let end = ptr;
    while (end < heap.length && heap[end] !== 0) ++end;
    return new TextDecoder().decode(heap.subarray(ptr, end));
  }
}

// One open song: pull samples, and the transport of a player.
// Grows the engine-side sample buffer of a player or a live instrument
// (`owner.buffer`, `owner.frames`) to hold `frames` samples.
function growSamples(owner, frames) {
  if (owner.frames >= frames) return;
  if (owner.buffer) owner.spkdrv.wasm.free(owner.buffer);
  owner.buffer = 0;
  owner.frames = 0;
  owner.buffer = owner.spkdrv.alloc(frames * 4, 'the samples');
  owner.frames = frames;
}

export class Player {
  constructor(spkdrv, handle) {
    this.spkdrv = spkdrv;
    this.handle = handle;
    this.buffer = 0;
    this.frames = 0;
  }

  // Fills `out` (a Float32Array) from the song; returns the samples written,
  // fewer than out.length only at the end.
  renderInto(out) {
    const w = this.spkdrv.wasm;
    growSamples(this, out.length);
    const got = w.spkdrv_player_render_f32(this.handle, this.buffer, out.length);
    out.set(new Float32Array(w.memory.buffer, this.buffer, got));
    return got;
  }

  // The transport, as the C API's: a bad argument (a tempo out of 1 to
  // 1000, a volume out of 0 to 1000, a ramp or marker that is no whole
  // number, a closed player) throws SpkdrvError.
  halt() {
    this.#call('halt', 'spkdrv_player_halt');
  }
  continue() {
    this.#call('continue', 'spkdrv_player_continue');
  }
  setTempo(percent, ms = 0) {
    this.#call('setTempo', 'spkdrv_player_set_tempo', [percent, 'percent', 1, 1000], [ms, 'ms', 0, kMaxMs]);
  }
  setVolume(percent, ms = 0) {
    this.#call('setVolume', 'spkdrv_player_set_volume', [percent, 'percent', 0, 1000], [ms, 'ms', 0, kMaxMs]);
  }
  jumpToMarker(marker) {
    this.#call('jumpToMarker', 'spkdrv_player_jump_to_marker', [marker, 'marker', -(2 ** 31), kMaxMs]);
  }

  // Each argument [value, name, low, high] is a whole number in range; the
  // library's own refusal (-1) is an error too.
  #call(what, fn, ...args) {
    if (!this.handle) throw new SpkdrvError(`${what}: the player is closed`);
    for (const [v, name, low, high] of args) {
      if (!Number.isInteger(v) || v < low || v > high)
        throw new SpkdrvError(`${what}: ${name} ${v} is not a whole number from ${low} to ${high}`);
    }
    if (this.spkdrv.wasm[fn](this.handle, ...args.map(([v]) => v)) !== 0)
      throw new SpkdrvError(`${what}: the player refused ${args.map(([v]) => v).join(', ')}`);
  }
  get tempo() {
    return this.spkdrv.wasm.spkdrv_player_tempo(this.handle);
  }
  get volume() {
    return this.spkdrv.wasm.spkdrv_player_volume(this.handle);
  }
  get channel() {
    return this.spkdrv.wasm.spkdrv_player_channel(this.handle);
  }
  get channelReason() {
    return this.spkdrv.string(this.spkdrv.wasm.spkdrv_player_channel_reason(this.handle));
  }
  // The rules of the MIDI format the song file bent, one line each, as
  // `spkdrv render` prints them; none for an XMID file.
  get warnings() {
    const w = this.spkdrv.wasm;
    const n = w.spkdrv_player_warning_count(this.handle);
    return Array.from({ length: Math.max(0, n) }, (_, i) => this.spkdrv.string(w.spkdrv_player_warning(this.handle, i)));
  }
  // Note-ons on the speaker's channel so far, and the notes a full note
  // queue cut short or dropped, as `spkdrv render` counts them.
  get notesSounded() {
    return Number(this.spkdrv.wasm.spkdrv_player_notes_sounded(this.handle));
  }
  get notesCut() {
    return Number(this.spkdrv.wasm.spkdrv_player_notes_cut(this.handle));
  }
  get notesDropped() {
    return Number(this.spkdrv.wasm.spkdrv_player_notes_dropped(this.handle));
  }
  get lengthFrames() {
    return Number(this.spkdrv.wasm.spkdrv_player_length_frames(this.handle));
  }
  get endless() {
    return this.spkdrv.wasm.spkdrv_player_endless(this.handle) === 1;
  }
  get position() {
    return this.spkdrv.wasm.spkdrv_player_position(this.handle);
  }
  get length() {
    return this.spkdrv.wasm.spkdrv_player_length(this.handle);
  }

  close() {
    const w = this.spkdrv.wasm;
    if (this.buffer) w.free(this.buffer);
    if (this.handle) w.spkdrv_player_close(this.handle);
    this.buffer = 0;
    this.handle = 0;
  }
}

// A live instrument: MIDI messages in, samples out (Spkdrv.openLive).
export class Live {
  constructor(spkdrv, handle) {
    this.spkdrv = spkdrv;
    this.handle = handle;
    this.queue = []; // [offset, status, data1, data2] for the next block
    this.buffer = 0;
    this.frames = 0;
    this.messages = 0;
  }

  // Queues one channel message (an array or typed array: the status byte
  // 0x80-0xEF and its one or two data bytes 0-127) for the next block, at
  // sample `offset` of it (0 by default; one past the block's end is taken
  // as its last sample). Anything else throws SpkdrvError.
  send(message, offset = 0) {
    if (!this.handle) throw new SpkdrvError('send: the live instrument is closed');
    const m = message;
    if (m === null || typeof m !== 'object' || typeof m.length !== 'number')
      throw new SpkdrvError('send: the message must be an array of bytes');
    const status = m[0];
    if (!Number.isInteger(status) || status < 0x80 || status > 0xef)
      throw new SpkdrvError(`send: ${status} is not the status byte of a channel message (0x80 to 0xEF)`);
    const need = this.spkdrv.wasm.spkdrv_web_live_data_bytes(status);
    if (m.length !== 1 + need) throw new SpkdrvError(`send: status 0x${status.toString(16)} takes ${need} data bytes, not ${m.length - 1}`);
    for (let i = 1; i <= need; ++i) {
      if (!Number.isInteger(m[i]) || m[i] < 0 || m[i] > 127) throw new SpkdrvError(`send: data byte ${m[i]} is not 0 to 127`);
    }
    if (!Number.isInteger(offset) || offset < 0 || offset > 2 ** 32 - 1)
      throw new SpkdrvError(`send: offset ${offset} is not a sample number of 0 or more`);
    if (this.queue.length >= kMaxMessages) throw new SpkdrvError(`send: over ${kMaxMessages} messages wait for one block`);
    const last = this.queue.at(-1);
    if (last && offset < last[0]) throw new SpkdrvError(`send: offset ${offset} comes before the one before it (${last[0]})`);
    this.queue.push([offset, status, m[1] ?? 0, need === 2 ? m[2] : 0]);
  }

  // Fills `out` (a Float32Array) with the next out.length samples, the
  // messages sent since the last block at their offsets.
  renderInto(out) {
    if (!this.handle) throw new SpkdrvError('renderInto: the live instrument is closed');
    if (!(out instanceof Float32Array)) throw new SpkdrvError('renderInto: the samples go into a Float32Array');
    const w = this.spkdrv.wasm;
    growSamples(this, out.length);
    if (!this.messages) this.messages = this.spkdrv.alloc(kMaxMessages * kMessageBytes, 'the messages');
    const count = this.queue.length;
    const view = new DataView(w.memory.buffer, this.messages, count * kMessageBytes);
    this.queue.forEach(([offset, status, data1, data2], i) => {
      view.setUint32(i * kMessageBytes, offset, true);
      view.setUint8(i * kMessageBytes + 4, status);
      view.setUint8(i * kMessageBytes + 5, data1);
      view.setUint8(i * kMessageBytes + 6, data2);
    });
    this.queue.length = 0;
    w.spkdrv_web_live_render(this.handle, this.buffer, out.length, this.messages, count);
    out.set(new Float32Array(w.memory.buffer, this.buffer, out.length));
    return out.length;
  }

  // All notes off now: every held key released, sustain off, the speaker silent.
  panic() {
    if (!this.handle) throw new SpkdrvError('panic: the live instrument is closed');
    this.queue.length = 0;
    this.spkdrv.wasm.spkdrv_web_live_panic(this.handle);
  }

  close() {
    const w = this.spkdrv.wasm;
    if (this.buffer) w.free(this.buffer);
    if (this.messages) w.free(this.messages);
    if (this.handle) w.spkdrv_web_live_close(this.handle);
    this.buffer = this.messages = this.frames = this.handle = 0;
    this.queue.length = 0;
  }
}
