// Playing live in the page, in Debian's chromium, headless: the on-screen
// keyboard by real key and pointer events, and a MIDI input that the test
// puts in place of the browser's Web MIDI; every note must reach the
// worklet and sound at its pitch in the samples the page plays.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { chromium } from 'playwright-core';

import { pitHz, serveSite, toneHz } from './harness.mjs';

let server;
let browser;
let page;

before(async () => {
  server = await serveSite();
  browser = await chromium.launch({ executablePath: process.env.SPKDRV_CHROMIUM ?? '/usr/bin/chromium', headless: true });
  page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  // The browser's Web MIDI, replaced before the page loads by one input
  // that the test plays: the page listens to it as to a real port (its
  // onmidimessage), and a MIDIMessageEvent-like event carries each message.
  await page.addInitScript(() => {
    const input = new EventTarget();
    Object.assign(input, { id: 'test-in', name: 'Test keyboard', manufacturer: 'spkdrv tests', type: 'input', state: 'connected' });
    let handler = null;
    Object.defineProperty(input, 'onmidimessage', {
      get: () => handler,
      set: (f) => {
        handler = f;
        input.connection = f ? 'open' : 'closed';
      },
    });
    window.testMidiInput = {
      input,
      play: (bytes) => {
        const event = new Event('midimessage');
        event.data = Uint8Array.from(bytes);
        input.dispatchEvent(event);
        handler?.call(input, event);
      },
    };
    const access = new EventTarget();
    access.inputs = new Map([[input.id, input]]);
    access.outputs = new Map();
    navigator.requestMIDIAccess = async () => access;
  });
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready=true]', { timeout: 20_000 });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// The page's live sound, recorded: a recording worklet in the page's
// AudioContext, fed by the live processor once it is there.
async function startRecording() {
  await page.waitForFunction(() => document.getElementById('keys').liveNode);
  await page.evaluate(async () => {
    if (window.recorded) return;
    const node = document.getElementById('keys').liveNode;
    const code = `registerProcessor('test-recorder', class extends AudioWorkletProcessor {
      process(inputs) { if (inputs[0][0]) this.port.postMessage(inputs[0][0].slice()); return true; }
    });`;
    await node.context.audioWorklet.addModule(URL.createObjectURL(new Blob([code], { type: 'text/javascript' })));
    const recorder = new AudioWorkletNode(node.context, 'test-recorder', { numberOfInputs: 1, numberOfOutputs: 0 });
    window.recorded = [];
    window.recordRate = node.context.sampleRate;
    recorder.port.onmessage = ({ data }) => window.recorded.push(...data);
    node.connect(recorder);
  });
}

// Waits for the sound after now to be `want` (Hz of a tone, or 0 for
// silence) over a fifth of a second; at most 10 s of sound is listened to,
// so a note that never comes (or never ends) fails rather than hangs.
async function hear(want, what) {
  const from = await page.evaluate(() => window.recorded.length);
  const rate = await page.evaluate(() => window.recordRate);
  const window_ = Math.round(rate / 5);
  let heard = -1;
  for (let end = from + window_; end < from + 10 * rate; end += window_ / 4) {
    await page.waitForFunction((n) => window.recorded.length >= n, end);
    const samples = Float32Array.from(await page.evaluate(([a, b]) => window.recorded.slice(a, b), [end - window_, end]));
    heard = toneHz(samples, rate);
    if (want === 0 ? heard === 0 : Math.abs(heard - want) < 0.5) return;
  }
  assert.fail(`${what}: wanted ${want ? `${want.toFixed(2)} Hz` : 'silence'}, heard ${heard.toFixed(2)} Hz`);
}

const focused = () => page.evaluate(() => document.activeElement?.id ?? '');

test('the computer keyboard plays the on-screen keyboard: the home row, the row above, and Z/X for the octave', async () => {
  // One stop of Tab, as any control; the letters play only there.
  for (let i = 0; i < 40 && (await focused()) !== 'keys'; ++i) await page.keyboard.press('Tab');
  assert.equal(await focused(), 'keys');
  assert.match(await page.getAttribute('#keys', 'aria-label'), /Keyboard/);
  assert.equal(await page.getAttribute('#keys button[data-code=KeyH]', 'aria-label'), 'A4 (key H)');

  await page.keyboard.down('KeyH');
  await startRecording();
  await hear(pitHz(69), 'H held: A4');
  assert.equal(await page.textContent('#live-note'), 'A4');
  assert.ok(await page.$eval('#keys button[data-code=KeyH]', (b) => b.classList.contains('down')));
  await page.keyboard.down('KeyW'); // the row above: C#4, the newest note sounds
  await hear(pitHz(61), 'W with H held: C#4');
  await page.keyboard.up('KeyW');
  await page.keyboard.up('KeyH');
  await hear(0, 'both let go');
  assert.equal(await page.textContent('#live-note'), '–');

  await page.keyboard.press('KeyX');
  assert.equal(await page.textContent('#octave'), '5');
  assert.equal(await page.getAttribute('#keys button[data-code=KeyA]', 'aria-label'), 'C5 (key A)');
  await page.keyboard.down('Quote'); // the last key: F of the octave above
  await hear(pitHz(89), "' an octave up: F6");
  await page.keyboard.up('Quote');
  await hear(0, "' let go");
  await page.keyboard.press('KeyZ');
  await page.keyboard.press('KeyZ');
  assert.equal(await page.textContent('#octave'), '3');
  await page.keyboard.down('KeyA');
  await hear(pitHz(48), 'A two octaves down: C3');
  // The focus leaving the keyboard lets its keys go (their key-up would be lost).
  await page.keyboard.press('Tab');
  await hear(0, 'the focus left with A held');
  await page.keyboard.up('KeyA');
  await page.click('#octave-up');
  assert.equal(await page.textContent('#octave'), '4');
});

test('the pointer plays the on-screen keys, sliding from key to key, and lets go where it is released', async () => {
  const centre = async (code) => {
    const box = await page.locator(`#keys button[data-code=${code}]`).boundingBox();
    return [box.x + box.width / 2, box.y + box.height * 0.85];
  };
  await page.mouse.move(...(await centre('KeyG')));
  await page.mouse.down();
  await startRecording();
  await hear(pitHz(67), 'pressed on G4');
  assert.equal(await focused(), 'keys');
  await page.mouse.move(...(await centre('KeyK')), { steps: 4 });
  await hear(pitHz(72), 'slid to C5');
  assert.equal(await page.textContent('#live-note'), 'C5');
  await page.mouse.up();
  await hear(0, 'released');
  // The black keys lie over the white ones and take the pointer there.
  await page.mouse.move(...(await centre('KeyU')).map((v, i) => (i === 1 ? v - 40 : v)));
  await page.mouse.down();
  await hear(pitHz(70), 'pressed on A#4');
  await page.mouse.up();
  await hear(0, 'released A#4');
});

test('a finger plays the on-screen keys as the mouse does, sliding onto the next key (touch captures the pointer)', async () => {
  const touch = await page.context().newCDPSession(page);
  await touch.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 2 });
  const at = async (code) => {
    const box = await page.locator(`#keys button[data-code=${code}]`).boundingBox();
    return { x: box.x + box.width / 2, y: box.y + box.height * 0.85, id: 1 };
  };
  await touch.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [await at('KeyD')] });
  await startRecording();
  await hear(pitHz(64), 'touched E4');
  await touch.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [await at('KeyF')] });
  await hear(pitHz(65), 'slid to F4');
  await touch.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  await hear(0, 'finger lifted');
  assert.equal(await page.textContent('#live-note'), '–');
  await touch.detach();
});

test('a MIDI input plays through the same instrument, every channel, and system messages are no notes', async () => {
  await page.click('#midi-connect');
  await page.waitForFunction(() => document.getElementById('midi-input').value === 'test-in');
  assert.equal(await page.$eval('#midi-input', (s) => s.selectedOptions[0].textContent), 'Test keyboard (spkdrv tests)');
  assert.equal(await page.evaluate(() => window.testMidiInput.input.connection), 'open');
  const play = (bytes) => page.evaluate((b) => window.testMidiInput.play(b), bytes);
  await play([0xf8]); // clock
  await play([0xf0, 0x7e, 0x7f, 0x09, 0x01, 0xf7]); // SysEx
  await play([0x92, 76, 90]); // E5 on channel 3
  await startRecording();
  await hear(pitHz(76), 'note on E5, channel 3');
  await play([0x9f, 79, 90]); // G5 on channel 16: the newest note sounds
  await hear(pitHz(79), 'note on G5, channel 16');
  await play([0x9f, 79, 0]); // a note-on of velocity 0 is a note-off
  await play([0x82, 76, 0]);
  await hear(0, 'both notes off');
  // Chosen "none", the input is let go (its handler taken away).
  await page.selectOption('#midi-input', '');
  assert.equal(await page.evaluate(() => window.testMidiInput.input.connection), 'closed');
});
