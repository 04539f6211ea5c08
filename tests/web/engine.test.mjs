// build-web/spkdrv.mjs in Node: the engine's samples against `spkdrv render`
// for the bundled songs and the options the module takes, and its errors.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { examples, firstDifference, nativeRender, site } from './harness.mjs';

const { loadSpkdrv, SpkdrvError } = await import(path.join(site, 'spkdrv.mjs'));
const engine = await loadSpkdrv();
const song = (name) => fs.readFileSync(path.join(examples, name));

const cases = [
  { file: 'tune.xmi', options: {} },
  { file: 'tunes.xmi', options: { sequence: 1 } },
  { file: 'tunes.xmi', options: { sequence: 2 } },
  { file: 'tune.xmi', options: { channel: 3, tempoPercent: 150, sampleRate: 44100 } },
];

test('renderS16 gives the samples of spkdrv render', async (t) => {
  for (const { file, options } of cases) {
    await t.test(`${file} ${JSON.stringify(options)}`, () => {
      const expected = nativeRender(path.join(examples, file), options);
      const got = engine.renderS16(song(file), options);
      assert.ok(got instanceof Int16Array);
      assert.ok(expected.length > 0);
      assert.equal(firstDifference(got, expected), -1, `first difference of ${got.length} against ${expected.length} samples`);
    });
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
    { bytes: song('tune.xmi'), options: { sequence: 1.5 } },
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
