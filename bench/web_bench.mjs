// Figures of the web player (a benchmark, not a test): render speed of the
// WebAssembly engine in Node against the native command line on the same
// songs, the page's load time in headless chromium, and the sizes of the
// engine and the page.
//
//   scripts/build-web.sh && node bench/web_bench.mjs [SONG...]
//
// SPKDRV (default build/cli/spkdrv) is the native command line, SPKDRV_WEB_BUILD
// (default build-web) the built site, SPKDRV_CHROMIUM (default /usr/bin/chromium)
// the browser for the load time.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { examples, serveSite, site, spkdrv } from '../tests/web/harness.mjs';

const kRuns = 5;
const songs = process.argv.length > 2 ? process.argv.slice(2) : [path.join(examples, 'tune.xmi')];
const { loadSpkdrv } = await import(path.join(site, 'spkdrv.mjs'));
const engine = await loadSpkdrv();

function best(run) {
  let min = Infinity;
  for (let i = 0; i < kRuns; ++i) {
    const t = process.hrtime.bigint();
    run();
    min = Math.min(min, Number(process.hrtime.bigint() - t) / 1e9);
  }
  return min;
}

console.log(`render speed, best of ${kRuns} (x real time = seconds of sound per second of wall time)`);
console.log('song | length | WebAssembly in Node (renderS16) | native `spkdrv render -o /dev/null` (whole process) | wasm time / native time');
for (const song of songs) {
  const bytes = fs.readFileSync(song);
  const seconds = engine.renderS16(bytes).length / 48000; // also warms the engine up
  const wasm = best(() => engine.renderS16(bytes));
  const native = best(() => execFileSync(spkdrv, ['render', song, '-o', '/dev/null'], { stdio: 'ignore' }));
  console.log(
    `${path.basename(song)} | ${seconds.toFixed(2)} s | ${(seconds / wasm).toFixed(0)}x (${(wasm * 1000).toFixed(1)} ms) | ` +
      `${(seconds / native).toFixed(0)}x (${(native * 1000).toFixed(1)} ms) | ${(wasm / native).toFixed(2)}`,
  );
}

// The engine alone: the same render into one reused buffer of 16,384
// samples, without the module's copies of every chunk into one array (the
// figure to set beside the native renderer's).
console.log('\nthe engine alone, best of ' + kRuns + ': spkdrv_player_render_s16 into one buffer, open and close included');
console.log('song | WebAssembly in Node | wasm time / native time (whole process, as above)');
for (const song of songs) {
  const bytes = fs.readFileSync(song);
  const w = engine.wasm;
  const kFrames = 16384;
  const buf = w.malloc(2 * kFrames);
  let frames = 0;
  const wasm = best(() => {
    const player = engine.open(bytes);
    frames = 0;
    for (let got; (got = w.spkdrv_player_render_s16(player.handle, buf, kFrames)) !== 0; ) frames += got;
    player.close();
  });
  w.free(buf);
  const native = best(() => execFileSync(spkdrv, ['render', song, '-o', '/dev/null'], { stdio: 'ignore' }));
  const seconds = frames / 48000;
  console.log(
    `${path.basename(song)} | ${(seconds / wasm).toFixed(0)}x (${(wasm * 1000).toFixed(1)} ms, ` +
      `${((wasm * 1e9) / frames).toFixed(2)} ns a sample) | ${(wasm / native).toFixed(2)}`,
  );
}

const files = fs.readdirSync(site).filter((f) => fs.statSync(path.join(site, f)).isFile());
const size = (f) => fs.statSync(path.join(site, f)).size;
console.log(`\nsizes: spkdrv.wasm ${size('spkdrv.wasm')} bytes; the page (${files.join(', ')}) ${files.reduce((a, f) => a + size(f), 0)} bytes`);

const chromiumPath = process.env.SPKDRV_CHROMIUM ?? '/usr/bin/chromium';
if (fs.existsSync(chromiumPath)) {
  const { chromium } = await import('playwright-core');
  const server = await serveSite();
  const browser = await chromium.launch({ executablePath: chromiumPath, headless: true });
  const times = [];
  for (let i = 0; i < kRuns; ++i) {
    const context = await browser.newContext(); // a cold cache each time
    const page = await context.newPage();
    const t = Date.now();
    await page.goto(server.url);
    await page.waitForSelector('body[data-ready=true]');
    times.push(Date.now() - t);
    await context.close();
  }
  times.sort((a, b) => a - b);
  console.log(`page load to ready (engine compiled), served on 127.0.0.1: median ${times[kRuns >> 1]} ms of ${times.join(', ')} ms`);

  // The page's own render (Download WAV: the worklet in an OfflineAudioContext).
  const page = await browser.newPage();
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready=true]');
  for (const song of songs) {
    await page.setInputFiles('#file', song);
    await page.waitForSelector('#song:not([hidden])');
    const seconds = await page.evaluate(() => {
      const [m, s] = document.getElementById('length').textContent.split(':');
      return Number(m) * 60 + Number(s);
    });
    let min = Infinity;
    for (let i = 0; i < kRuns; ++i) {
      const t = Date.now();
      await Promise.all([page.waitForEvent('download'), page.click('#wav')]);
      min = Math.min(min, (Date.now() - t) / 1000);
    }
    console.log(`${path.basename(song)}: Download WAV in the page ${(seconds / min).toFixed(0)}x real time (${(min * 1000).toFixed(0)} ms, best of ${kRuns})`);
  }
  await browser.close();
  await server.close();
}
