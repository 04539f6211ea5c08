// The page in Debian's chromium, headless, driven by playwright-core: served
// on 127.0.0.1 by this test, used as a person would, with the native command
// line as the reference for what it renders.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { chromium } from 'playwright-core';

import { bentMidi, examples, firstDifference, nativeRender, scratch, serveSite, spkdrv, wavSamples } from './harness.mjs';

const tune = path.join(examples, 'tune.xmi');
let server;
let browser;
let page;
const problems = []; // console errors and uncaught exceptions
let loadedRequests = 0;

before(async () => {
  server = await serveSite();
  browser = await chromium.launch({ executablePath: process.env.SPKDRV_CHROMIUM ?? '/usr/bin/chromium', headless: true });
  page = await browser.newPage({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
  page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
  page.on('pageerror', (e) => problems.push(`exception: ${e.message}`));
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready=true]', { timeout: 20_000 });
  loadedRequests = server.requests.length;
});

after(async () => {
  await browser?.close();
  await server?.close();
});

const time = () => page.textContent('#time');
const seconds = (text) => {
  const [m, s] = text.split(':');
  return Number(m) * 60 + Number(s);
};
// Waits until the shown time passes `limit` seconds.
const timePasses = (limit) =>
  page.waitForFunction((l) => {
    const [m, s] = document.getElementById('time').textContent.split(':');
    return Number(m) * 60 + Number(s) > l;
  }, limit);

test('the page loads with no console error', () => {
  assert.deepEqual(problems, []);
  assert.ok(server.requests.includes('/spkdrv.wasm'));
});

test('a song opened through the file input is described', async () => {
  await page.setInputFiles('#file', tune);
  await page.waitForSelector('#song:not([hidden])');
  assert.match(await page.textContent('#reason'), /^Channel \d+ ./);
  assert.ok(seconds(await page.textContent('#length')) > 20);
  assert.equal(await page.isHidden('#message'), true);
});

test('the download, rendered offline through the worklet, is the native render bit for bit', async () => {
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#wav')]);
  const file = path.join(scratch, 'page.wav');
  await download.saveAs(file);
  const got = wavSamples(fs.readFileSync(file));
  const expected = nativeRender(tune, {}, true);
  assert.equal(got.rate, 48000);
  assert.ok(got.samples instanceof Float32Array);
  assert.equal(firstDifference(got.samples, expected), -1, `${got.samples.length} against ${expected.length} samples`);
});

test('Play makes the time advance and Pause stops it', async () => {
  await page.click('#play');
  await timePasses(0.5);
  await page.click('#pause');
  const paused = seconds(await time());
  await page.waitForTimeout(600);
  assert.equal(seconds(await time()), paused);
  await page.keyboard.press(' ');
  await timePasses(paused + 0.3);
  await page.keyboard.press(' ');
  assert.equal(await page.textContent('#pause'), 'Continue');
});

test('a marker button moves the playhead to its marker', async () => {
  await page.click('#pause'); // continue
  const buttons = await page.$$('#markers button');
  assert.ok(buttons.length >= 2, 'the tune has markers');
  const last = buttons[buttons.length - 1];
  const at = Number(await last.getAttribute('data-seconds'));
  assert.ok(at > seconds(await time()) + 1);
  await last.click();
  const moved = seconds(await time());
  assert.ok(moved >= at - 0.1 && moved < at + 1, `time ${moved} after a jump to ${at}`);
  const x = await page.evaluate(() => document.getElementById('roll').dataset.playheadX);
  assert.ok(Number(x) > 0);
  // The left arrow goes back to the marker before it.
  const before = Number(await buttons[buttons.length - 2].getAttribute('data-seconds'));
  await page.keyboard.press('ArrowLeft');
  const back = seconds(await time());
  assert.ok(back >= before - 0.1 && back < before + 1, `time ${back} after ← to ${before}`);
  await page.click('#stop');
});

test('a file that bends the MIDI format shows its warning under the reason, and the next song clears it', async () => {
  const bent = path.join(scratch, 'bent.mid');
  fs.writeFileSync(bent, bentMidi());
  await page.setInputFiles('#file', bent);
  await page.waitForSelector('#warnings:not([hidden])');
  assert.deepEqual(await page.locator('#warnings li').allTextContents(), [
    'Warning: a data byte after a meta or SysEx event read with the running status before it (1 time, first at byte 32)',
  ]);
  assert.equal(await page.isHidden('#message'), true);
  await page.setInputFiles('#file', tune);
  await page.waitForSelector('#warnings', { state: 'hidden' });
  assert.equal(await page.locator('#warnings li').count(), 0);
});

test('a garbage file dropped on the page shows an error, and a good file still plays afterwards', async () => {
  // Dropped as a person drops a file: a drop event whose data holds it.
  const drop = await page.evaluateHandle(() => {
    const data = new DataTransfer();
    data.items.add(new File(['FORM this is not music at all'], 'garbage.xmi'));
    return data;
  });
  await page.dispatchEvent('#drop', 'drop', { dataTransfer: drop });
  await page.waitForSelector('#message:not([hidden])');
  assert.match(await page.textContent('#message'), /garbage\.xmi: ./);
  await page.setInputFiles('#file', tune);
  await page.waitForSelector('#message', { state: 'hidden' });
  await page.click('#play');
  await timePasses(0.3);
  await page.click('#stop');
});

test('the roll is the display list of spkdrv roll, and has notes drawn on it', async () => {
  const list = await page.evaluate(() => document.getElementById('roll').displayList);
  const json = path.join(scratch, 'roll.json');
  execFileSync(spkdrv, ['roll', tune, '-o', json, '--width', String(list.width), '--force'], { stdio: 'ignore' });
  assert.deepEqual(list, JSON.parse(fs.readFileSync(json, 'utf8')));
  const shot = await page.locator('#roll').screenshot({ path: path.join(scratch, 'roll.png') });
  // Colours that cover a good part of the picture besides its background.
  const pixels = await page.evaluate(async (png) => {
    const img = await createImageBitmap(new Blob([Uint8Array.from(atob(png), (c) => c.charCodeAt(0))]));
    const c = new OffscreenCanvas(img.width, img.height).getContext('2d');
    c.drawImage(img, 0, 0);
    const d = c.getImageData(0, 0, img.width, img.height).data;
    const counts = new Map();
    for (let i = 0; i < d.length; i += 4) {
      const k = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
      counts.set(k, (counts.get(k) ?? 0) + 1);
    }
    return { total: d.length / 4, counts: [...counts.values()].sort((a, b) => b - a) };
  }, shot.toString('base64'));
  const background = pixels.counts[0];
  assert.ok(background < pixels.total * 0.97, 'something besides the background is drawn');
  assert.ok(pixels.counts.length > 3, 'in several colours');
});

test('nothing was fetched after the page loaded, and no console error came', () => {
  assert.deepEqual(server.requests.slice(loadedRequests), []);
  assert.deepEqual(problems, []);
});
