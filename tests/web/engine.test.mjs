// build-web/spkdrv.mjs in Node: the engine's samples against `spkdrv render`
// for the bundled songs and the options the module takes, and its errors.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import {
  bentMidi,
  examples,
  firstDifference,
  nativeRender,
  nativeWarnings,
  pitHz,
  root,
  scratch,
  site,
  spkdrv,
  toneHz,
} from './harness.mjs';

const { loadSpkdrv, SpkdrvError } = await import(path.join(site, 'spkdrv.mjs'));
const engine = await loadSpkdrv();
const song = (name) => fs.readFileSync(path.resolve(examples, name));

// A small Standard MIDI file: format 0, 96 ticks a quarter, a rising line
// of quarter notes on channel 2 over a held note on channel 3.
function smallMidi() {
  const events = [0x00, 0x92, 48, 80];
  for (const key of [60, 62, 64, 65, 67]) events.push(0x00, 0x91, key, 100, 0x60, 0x81, key, 0);
  events.push(0x00, 0x82, 48, 0, 0x00, 0xff, 0x2f, 0x00);
  const track = [0x4d, 0x54, 0x72, 0x6b, 0, 0, events.length >> 8, events.length & 0xff, ...events];
  return Uint8Array.from([0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 0, 0, 1, 0, 96, ...track]);
}
fs.writeFileSync(path.join(scratch, 'small.mid'), smallMidi());

const cases = [
  { file: 'tune.xmi', options: {} },
  { file: 'tunes.xmi', options: { sequence: 1 } },
  { file: 'tunes.xmi', options: { sequence: 2 } },
  { file: 'tune.xmi', options: { channel: 3, tempoPercent: 150, sampleRate: 44100 } },
  { file: 'forever.xmi', options: {} },
  { file: 'forever.xmi', options: { loops: 3 } },
  { file: 'tunes.xmi', options: { channel: 'top' } },
  { file: 'tunes.xmi', options: { channel: '2:top' } },
  { file: 'forever.xmi', options: { loops: 1, fadeMs: 1500 } },
  { file: 'forever.xmi', options: { limitMs: 4000 } },
  { file: 'tune.xmi', options: { limitMs: 3000 } },
  { file: 'tune.xmi', options: { limitMs: 2500, limitFadeMs: 1000, speaker: 'pc' } },
  { file: path.join(scratch, 'small.mid'), options: {} },
  { file: path.join(scratch, 'small.mid'), options: { channel: 3 } },
];

test('renderS16 gives the samples of spkdrv render', async (t) => {
  for (const { file, options } of cases) {
    await t.test(`${path.basename(file)} ${JSON.stringify(options)}`, () => {
      const expected = nativeRender(path.resolve(examples, file), options);
      const got = engine.renderS16(song(file), options);
      assert.ok(got instanceof Int16Array);
      assert.ok(expected.length > 0);
      assert.equal(firstDifference(got, expected), -1, `first difference of ${got.length} against ${expected.length} samples`);
    });
  }
});

test('a file that bends the MIDI format has the warnings render prints; one that bends nothing has none', () => {
  const bent = path.join(scratch, 'bent.mid');
  fs.writeFileSync(bent, bentMidi());
  const expected = nativeWarnings(bent);
  assert.deepEqual(expected, ['a data byte after a meta or SysEx event read with the running status before it (1 time, first at byte 32)']);
  assert.deepEqual(engine.describe(fs.readFileSync(bent)).warnings, expected);
  const player = engine.open(fs.readFileSync(bent), { channel: 'top' });
  try {
    assert.deepEqual(player.warnings, expected);
  } finally {
    player.close();
  }
  for (const file of ['tune.xmi', path.join(scratch, 'small.mid')]) {
    assert.deepEqual(nativeWarnings(path.resolve(examples, file)), [], file);
    assert.deepEqual(engine.describe(song(file)).warnings, [], file);
  }
});

test('the notes a full note queue cut short are counted as render counts them', () => {
  const held = path.join(scratch, 'held.xmi');
  execFileSync(spkdrv, ['asm', path.join(root, 'tests/audio/fixtures/held.xmt'), '-o', held, '--force']);
  const said = execFileSync(spkdrv, ['render', held, '-o', path.join(scratch, 'held.wav'), '--force'], {
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  assert.match(said, /, 32 notes sounded, 33 cut short by a full note queue, /);
  for (const [file, cut] of [[held, 33], [path.resolve(examples, 'tune.xmi'), 0]]) {
    const player = engine.open(fs.readFileSync(file), { channel: 2 });
    try {
      const block = new Float32Array(1 << 16);
      while (player.renderInto(block) === block.length);
      assert.deepEqual([player.notesCut, player.notesDropped], [cut, 0], file);
      assert.ok(player.notesSounded > 0, file);
    } finally {
      player.close();
    }
  }
});

test('loading from the bytes or a path gives the same engine', async () => {
  const wasm = path.join(site, 'spkdrv.wasm');
  const fromPath = await loadSpkdrv(wasm);
  const fromBytes = await loadSpkdrv(fs.readFileSync(wasm));
  const a = fromPath.renderS16(song('tunes.xmi'), { sequence: 2 });
  assert.equal(firstDifference(a, fromBytes.renderS16(song('tunes.xmi'), { sequence: 2 })), -1);
  assert.equal(firstDifference(a, engine.renderS16(song('tunes.xmi'), { sequence: 2 })), -1);
});

test('bad songs and options are errors with a message, and the engine goes on', () => {
  const bad = [
    { bytes: new Uint8Array([0x47, 0x41, 0x52, 0x42, 0x41, 0x47, 0x45]), options: {} },
    { bytes: new Uint8Array(0), options: {} },
    { bytes: song('tune.xmi').subarray(0, 40), options: {} },
    { bytes: song('tune.xmi'), options: { sequence: 5 } },
    { bytes: song('tune.xmi'), options: { tempoPercent: 0 } },
    { bytes: song('tune.xmi'), options: { channel: 17 } },
    { bytes: song('tune.xmi'), options: { channel: '17:top' } },
    { bytes: song('tune.xmi'), options: { channel: '3:bottom' } },
    { bytes: song('tune.xmi'), options: { sequence: 1.5 } },
    { bytes: song('tune.xmi'), options: { sampleRate: 7999 } },
    { bytes: song('tune.xmi'), options: { limitMs: -1 } },
    { bytes: song('tune.xmi'), options: { fadeMs: 1.5 } },
    { bytes: song('tune.xmi'), options: { speaker: 'loud' } },
    { bytes: song('tune.xmi'), options: { tempo: 150 } },
  ];
  for (const { bytes, options } of bad) {
    assert.throws(
      () => engine.renderS16(bytes, options),
      (e) => e instanceof SpkdrvError && e.message.length > 0,
      `${bytes.length} bytes, ${JSON.stringify(options)}`,
    );
  }
  assert.equal(firstDifference(engine.renderS16(song('tune.xmi')), nativeRender(path.join(examples, 'tune.xmi'))), -1);
});

test('a full engine heap, a song over the limit and a roll width out of range are errors, checked before the engine', () => {
  // Every allocation fails, as when the heap is full: each call says so
  // instead of copying the song over address 0.
  const full = new engine.constructor({ ...engine.wasm, malloc: () => 0 });
  const calls = {
    open: () => full.open(song('tune.xmi')),
    renderS16: () => full.renderS16(song('tune.xmi')),
    describe: () => full.describe(song('tune.xmi')),
    sequenceCount: () => full.sequenceCount(song('tune.xmi')),
    roll: () => full.roll(song('tune.xmi')),
  };
  for (const [name, call] of Object.entries(calls))
    assert.throws(call, (e) => e instanceof SpkdrvError && /no memory left/.test(e.message), name);
  const header = fs.readFileSync(path.join(root, 'include', 'spkdrv', 'player.h'), 'utf8');
  const [, mib] = /#define SPKDRV_MAX_SONG_BYTES \(\(size_t\)(\d+) \* 1024 \* 1024\)/.exec(header);
  const limit = Number(mib) * 1024 * 1024;
  // Over the library's limit: refused from its length, before a byte is copied.
  let copied = false;
  const counting = new engine.constructor({ ...engine.wasm, malloc: (n) => ((copied = true), engine.wasm.malloc(n)) });
  assert.throws(() => counting.renderS16(new Uint8Array(limit + 1)), (e) => e instanceof SpkdrvError && /too large/.test(e.message));
  assert.equal(copied, false);
  for (const width of [199, 20001, NaN, Infinity, '800'])
    assert.throws(() => engine.roll(song('tune.xmi'), {}, 'tune', width), SpkdrvError, String(width));
  for (const width of [200, 20000]) assert.equal(engine.roll(song('tune.xmi'), {}, 'tune', width).list.width, width);
  // And the engine goes on.
  assert.equal(firstDifference(engine.renderS16(song('tune.xmi')), nativeRender(path.join(examples, 'tune.xmi'))), -1);
});

test('the transport takes what the C API takes and throws on the rest', () => {
  const player = engine.open(song('tune.xmi'));
  try {
    // The edges that are accepted, and the values just past them.
    const good = [
      () => player.setTempo(1),
      () => player.setTempo(1000, 250),
      () => player.setVolume(0),
      () => player.setVolume(1000),
      () => player.jumpToMarker(99),
      () => player.halt(),
      () => player.continue(),
    ];
    for (const call of good) assert.doesNotThrow(call, String(call));
    assert.equal(player.volume, 1000);
    const bad = [
      () => player.setTempo(5000),
      () => player.setTempo(0),
      () => player.setTempo(1001),
      () => player.setTempo(150.5),
      () => player.setTempo('fast'),
      () => player.setTempo(100, -1),
      () => player.setVolume(-1),
      () => player.setVolume(1001),
      () => player.jumpToMarker(1.5),
    ];
    for (const call of bad) assert.throws(call, SpkdrvError, String(call));
    assert.equal(player.volume, 1000, 'a refused call changes nothing');
  } finally {
    player.close();
  }
  assert.throws(() => player.setTempo(100), /closed/);
});

// The first sample of a note's edge: past the band-limited step's ringing
// before it, at about half the square wave's height of 0.5.
const firstSound = (samples) => samples.findIndex((v) => Math.abs(v) > 0.1);

test('the live instrument sounds each message at its own sample, at the note pitch, through the driver', () => {
  const rate = 48000;
  // Blocks of 128 samples as an AudioWorklet takes them; A4 at sample 300
  // of the third block, then C5 after it with the priority of the last key.
  for (const [offset, block] of [[0, 128], [37, 128], [127, 128], [1000, 4096]]) {
    const live = engine.openLive({ sampleRate: rate, priority: 'last' });
    const out = new Float32Array(block);
    const all = [];
    const take = () => {
      live.renderInto(out);
      all.push(...out);
    };
    take();
    take();
    live.send([0x90, 69, 100], offset);
    for (let i = 0; i < Math.ceil(24000 / block); ++i) take();
    live.send([0x91, 72, 100]); // another input channel: every channel sounds
    for (let i = 0; i < Math.ceil(24000 / block); ++i) take();
    live.send([0x80, 72, 0]);
    for (let i = 0; i < Math.ceil(12000 / block); ++i) take();
    live.close();
    const samples = Float32Array.from(all);
    const onset = 2 * block + Math.min(offset, block - 1) + 16;
    const where = `offset ${offset} in blocks of ${block}`;
    assert.equal(firstSound(samples), onset, where);
    const a4 = toneHz(samples.subarray(onset + 1000, onset + 20000), rate);
    assert.ok(Math.abs(a4 - pitHz(69)) < 0.5, `${where}: A4 at ${a4} Hz`);
    const c5start = (2 + Math.ceil(24000 / block)) * block + 1000;
    const c5 = toneHz(samples.subarray(c5start, c5start + 20000), rate);
    assert.ok(Math.abs(c5 - pitHz(72)) < 0.5, `${where}: C5 at ${c5} Hz`);
    // C5 released, A4 (still held) sounds again: the priority of the last key held.
    const back = toneHz(samples.subarray(samples.length - 8000), rate);
    assert.ok(Math.abs(back - pitHz(69)) < 0.5, `${where}: back to A4, at ${back} Hz`);
  }
});

test('the live instrument takes what a channel message is and throws on the rest', () => {
  const live = engine.openLive();
  live.send([0xc0, 5]);
  live.send(Uint8Array.of(0xe0, 0, 127), 5);
  live.send([0xb0, 64, 127], 5);
  for (const [message, offset, why] of [
    [[0xf8], 10, /not the status byte/],
    [[0x7f, 1, 1], 10, /not the status byte/],
    [[0x90, 60], 10, /takes 2 data bytes, not 1/],
    [[0xc0, 5, 6], 10, /takes 1 data bytes, not 2/],
    [[0x90, 128, 1], 10, /data byte 128/],
    [[0x90, 60, 1.5], 10, /data byte 1.5/],
    ['90 3c 64', 10, /array of bytes/],
    [[0x90, 60, 1], -1, /offset -1/],
    [[0x90, 60, 1], 4, /offset 4 comes before/],
  ])
    assert.throws(() => live.send(message, offset), (e) => e instanceof SpkdrvError && why.test(e.message), JSON.stringify(message));
  assert.throws(() => live.renderInto(new Float64Array(8)), /Float32Array/);
  live.renderInto(new Float32Array(128));
  live.close();
  assert.throws(() => live.send([0x90, 60, 1]), /closed/);
  for (const [options, why] of [
    [{ sampleRate: 7999 }, /sampleRate: 7999/],
    [{ sampleRate: 192001 }, /sampleRate: 192001/],
    [{ channel: 17 }, /channel: 17/],
    [{ priority: 'newest' }, /priority: newest/],
    [{ speaker: 'loud' }, /speaker: loud/],
    [{ rate: 48000 }, /rate: not an option of openLive/],
  ])
    assert.throws(() => engine.openLive(options), (e) => e instanceof SpkdrvError && why.test(e.message), JSON.stringify(options));
  // Both ends of the ranges are taken.
  for (const options of [{ sampleRate: 8000, channel: 16 }, { sampleRate: 192000, channel: 1, speaker: 'pc' }]) engine.openLive(options).close();
});
