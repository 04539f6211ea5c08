// The page in Debian's firefox-esr, headless, driven over WebDriver BiDi by
// puppeteer-core: Download WAV gives the samples of `spkdrv render --float`
// here too, bit for bit.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import puppeteer from 'puppeteer-core';

import { examples, firstDifference, nativeRender, scratch, serveSite, wavSamples } from './harness.mjs';

let server;
let browser;
let page;

before(async () => {
  server = await serveSite();
  browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: process.env.SPKDRV_FIREFOX ?? '/usr/bin/firefox-esr',
    headless: true,
    userDataDir: fs.mkdtempSync(path.join(scratch, 'firefox-')),
  });
  page = await browser.newPage();
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready=true]', { timeout: 30_000 });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// The file the page hands the browser to save when Download WAV is pressed:
// the anchor's click is caught, and the bytes of its blob read back.
async function downloadWav() {
  await page.evaluate(() => {
    window.savedDownload = null;
    HTMLAnchorElement.prototype.click = function () {
      window.savedDownload = this.href;
    };
  });
  await page.click('#wav');
  await page.waitForFunction(() => window.savedDownload !== null, { timeout: 60_000 });
  const base64 = await page.evaluate(async () => {
    const bytes = new Uint8Array(await (await fetch(window.savedDownload)).arrayBuffer());
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(text);
  });
  return Buffer.from(base64, 'base64');
}

test('Download WAV in Firefox is spkdrv render --float bit for bit', async () => {
  for (const name of ['tune.xmi', 'tunes.xmi']) {
    const file = path.join(examples, name);
    const input = await page.$('#file');
    await input.uploadFile(file);
    await page.waitForFunction((n) => document.getElementById('file-name').textContent === n && !document.getElementById('wav').disabled, {}, name);
    const got = wavSamples(await downloadWav());
    const expected = nativeRender(file, {}, true);
    assert.equal(got.rate, 48000);
    assert.ok(got.samples instanceof Float32Array && expected.length > 0);
    assert.equal(firstDifference(got.samples, expected), -1, `${name}: ${got.samples.length} against ${expected.length} samples`);
  }
});
