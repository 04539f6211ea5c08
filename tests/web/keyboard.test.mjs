// The page used with the keyboard alone, in Debian's chromium, headless: a
// song opened, played, paused and stopped with Tab, Enter and Space; every
// control named for a screen reader; and the page opened from disk.
import assert from 'node:assert/strict';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { after, before, test } from 'node:test';

import { chromium } from 'playwright-core';

import { examples, serveSite, site } from './harness.mjs';

const tune = path.join(examples, 'tune.xmi');
let server;
let browser;
let page;
const choosers = []; // resolvers of the choosers awaited
const nextChooser = () => new Promise((resolve) => choosers.push(resolve));

before(async () => {
  server = await serveSite();
  browser = await chromium.launch({ executablePath: process.env.SPKDRV_CHROMIUM ?? '/usr/bin/chromium', headless: true });
  page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  // Listened for from the start, so that the browser hands every chooser to
  // the test (a chooser opened before would be the browser's own dialog).
  page.on('filechooser', (chooser) => choosers.shift()?.(chooser));
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready=true]', { timeout: 20_000 });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

const focused = () => page.evaluate(() => document.activeElement?.id ?? '');
// Presses Tab until the element with this id has the focus (at most `limit` times).
async function tabTo(id, limit = 30) {
  for (let i = 0; i < limit; ++i) {
    if ((await focused()) === id) return;
    await page.keyboard.press('Tab');
  }
  assert.fail(`Tab never reached #${id} (the focus is on #${await focused()})`);
}

test('Open a song… is the first stop of Tab, and Enter and Space open the file chooser', { timeout: 20_000 }, async () => {
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'open');
  for (const key of ['Enter', ' ']) {
    const opened = nextChooser();
    await page.keyboard.press(key);
    const chooser = await opened;
    await chooser.setFiles(tune);
    await page.waitForSelector('#song:not([hidden])');
    assert.equal(await page.textContent('#file-name'), 'tune.xmi', `opened with ${JSON.stringify(key)}`);
  }
});

test('the transport keeps the focus: Play, then Space on Pause, then Stop', async () => {
  await tabTo('play');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.getElementById('play').disabled);
  assert.equal(await focused(), 'pause', 'after Play, the focus is on Pause');
  await page.keyboard.press(' ');
  await page.waitForFunction(() => document.getElementById('pause').textContent === 'Continue');
  assert.equal(await focused(), 'pause');
  await page.keyboard.press(' ');
  await page.waitForFunction(() => document.getElementById('pause').textContent === 'Pause');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'stop');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !document.getElementById('play').disabled);
  assert.equal(await focused(), 'play', 'after Stop, the focus is on Play');
});

test('the Loops field shows the count it uses', async () => {
  // Typed values and what the field then shows: the edges kept, past them clamped.
  const cases = [
    ['500', '99'],
    ['99', '99'],
    ['1', '1'],
    ['0', '1'],
    ['-3', '1'],
    ['', '2'],
  ];
  for (const [typed, shown] of cases) {
    await tabTo('loops');
    await page.keyboard.press('Control+A');
    await page.keyboard.press('Backspace');
    if (typed) await page.keyboard.type(typed);
    await page.keyboard.press('Tab'); // leaving the field commits it
    assert.equal(await page.inputValue('#loops'), shown, `typed ${JSON.stringify(typed)}`);
  }
});

test('every control has a name for a screen reader', async () => {
  const unnamed = await page.evaluate(() =>
    [...document.querySelectorAll('button, input, select, canvas, [role=group]')]
      .filter((e) => !e.hidden && e.type !== 'file')
      .filter((e) => {
        const text = e.getAttribute('aria-label') ?? (e.getAttribute('aria-labelledby') && document.getElementById(e.getAttribute('aria-labelledby'))?.textContent);
        if (text?.trim()) return false;
        if (e instanceof HTMLButtonElement) return !e.textContent.trim();
        return !(e.labels && [...e.labels].some((l) => l.textContent.trim()));
      })
      .map((e) => e.outerHTML.slice(0, 80)),
  );
  assert.deepEqual(unnamed, []);
  // Controls a screen reader lists, by role and name (the marker buttons among them).
  const tree = await page.locator('body').ariaSnapshot();
  for (const want of ['button "Open a song…"', 'button "Play"', 'spinbutton "Loops"', 'combobox "Channel"', 'slider "Tempo', 'button "Jump to marker']) {
    assert.ok(tree.includes(want), `${want} in\n${tree}`);
  }
});

test('opened from disk, the page says why it cannot run', async () => {
  const fromDisk = await browser.newPage();
  await fromDisk.goto(pathToFileURL(path.join(site, 'index.html')).href);
  await fromDisk.waitForSelector('#message:not([hidden])', { timeout: 5000 });
  assert.match(await fromDisk.textContent('#message'), /cannot run from a file on disk \(file:\/\/\).*http:\/\/localhost/);
  assert.equal(await fromDisk.isDisabled('#open'), true);
  await fromDisk.close();
});
