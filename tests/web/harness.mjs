// What the web tests share: where things are, the native command line as the
// reference renderer, a WAV reader, and a static server for the page.
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const site = process.env.SPKDRV_WEB_BUILD ?? path.join(root, 'build-web');
export const spkdrv = process.env.SPKDRV ?? path.join(root, 'build/cli/spkdrv');
export const examples = path.join(root, 'examples');
export const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'spkdrv-web-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));

// Options of the engine as `spkdrv render` arguments.
export function renderArgs(o = {}) {
  const args = [];
  if (o.sequence !== undefined) args.push('-s', String(o.sequence));
  if (o.channel !== undefined) args.push('--channel', String(o.channel));
  if (o.sampleRate !== undefined) args.push('--rate', String(o.sampleRate));
  if (o.tempoPercent !== undefined) args.push('--tempo', String(o.tempoPercent));
  if (o.loops !== undefined) args.push('--loops', String(o.loops));
  if (o.limitMs !== undefined) args.push('--duration', String(o.limitMs / 1000));
  // One --fade: the cut's at a --duration, else the loops' fade.
  const fade = o.limitMs !== undefined ? o.limitFadeMs : o.fadeMs;
  if (fade !== undefined) args.push('--fade', String(fade / 1000));
  if (o.speaker !== undefined) args.push('--speaker', o.speaker);
  return args;
}

// The samples of a WAV file: Int16Array for 16-bit PCM, Float32Array for float.
export function wavSamples(bytes) {
  const b = Buffer.from(bytes);
  if (b.toString('latin1', 0, 4) !== 'RIFF' || b.toString('latin1', 8, 12) !== 'WAVE') throw new Error('not a WAV file');
  let format = 0;
  let bits = 0;
  let rate = 0;
  for (let at = 12; at + 8 <= b.length; ) {
    const id = b.toString('latin1', at, at + 4);
    const size = b.readUInt32LE(at + 4);
    const body = b.subarray(at + 8, at + 8 + size);
    if (id === 'fmt ') {
      format = body.readUInt16LE(0);
      rate = body.readUInt32LE(4);
      bits = body.readUInt16LE(14);
    } else if (id === 'data') {
      const copy = new Uint8Array(body).buffer;
      const samples = format === 3 && bits === 32 ? new Float32Array(copy) : format === 1 && bits === 16 ? new Int16Array(copy) : null;
      if (!samples) throw new Error(`WAV format ${format} with ${bits} bits`);
      return { samples, rate };
    }
    at += 8 + size + (size & 1);
  }
  throw new Error('WAV without data');
}

// What `spkdrv render FILE` writes for the options (16-bit, or --float).
export function nativeRender(file, o = {}, float = false) {
  const out = path.join(scratch, `native-${process.pid}-${Math.random().toString(36).slice(2)}.wav`);
  execFileSync(spkdrv, ['render', file, '-o', out, ...(float ? ['--float'] : []), ...renderArgs(o)], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const wav = wavSamples(fs.readFileSync(out));
  fs.rmSync(out);
  return wav.samples;
}

// A Standard MIDI file that bends the format once: the data bytes after a
// meta event are read with the running status before it (a note-off).
export function bentMidi() {
  const track = [0x00, 0x90, 0x3c, 0x40, 0x00, 0xff, 0x01, 0x01, 0x74, 0x10, 0x3c, 0x00, 0x00, 0xff, 0x2f, 0x00];
  return Uint8Array.from([
    ...[0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 0, 0, 1, 0, 96],
    ...[0x4d, 0x54, 0x72, 0x6b, 0, 0, 0, track.length],
    ...track,
  ]);
}

// The warnings `spkdrv render` prints for a file, without the file's name.
export function nativeWarnings(file) {
  const wav = path.join(scratch, `warnings-${process.pid}-${Math.random().toString(36).slice(2)}.wav`);
  const out = spawnSync(spkdrv, ['render', file, '-o', wav], { encoding: 'utf8' });
  fs.rmSync(wav, { force: true });
  const prefix = `${file}: warning: `;
  return out.stderr
    .split('\n')
    .filter((line) => line.startsWith(prefix))
    .map((line) => line.slice(prefix.length));
}

// Index of the first sample where a and b differ (-1: none), lengths included.
export function firstDifference(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; ++i) if (a[i] !== b[i] && !(Number.isNaN(a[i]) && Number.isNaN(b[i]))) return i;
  return a.length === b.length ? -1 : n;
}

// Hz of the speaker's tone in `samples` (0 when there is none): from the
// rising edges through the middle of the samples' range, with hysteresis, so
// that silence before the tone and the ringing of the edges count for nothing.
export function toneHz(samples, rate) {
  let low = Infinity;
  let high = -Infinity;
  for (const v of samples) {
    low = Math.min(low, v);
    high = Math.max(high, v);
  }
  if (!(high - low > 0.05)) return 0;
  const mid = (low + high) / 2;
  const band = (high - low) / 4;
  const rises = [];
  let below = false;
  for (let i = 0; i < samples.length; ++i) {
    if (samples[i] < mid - band) below = true;
    else if (below && samples[i] > mid + band) {
      rises.push(i);
      below = false;
    }
  }
  if (rises.length < 3) return 0;
  return ((rises.length - 1) * rate) / (rises.at(-1) - rises[0]);
}

// Hz the speaker plays MIDI note `key` at: the PIT's 1,193,181 Hz divided by
// the whole divisor nearest to the note's frequency.
export const pitHz = (key) => 1193181 / Math.round(1193181 / (440 * 2 ** ((key - 69) / 12)));

const kTypes = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.mjs': 'text/javascript',
  '.css': 'text/css',
  '.wasm': 'application/wasm',
};

// Serves the built site on 127.0.0.1 (a port of the system's choosing);
// resolves to { url, close, requests }, requests counting what was asked for.
export async function serveSite() {
  const requests = [];
  const server = http.createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    requests.push(name);
    const file = path.join(site, name.endsWith('/') ? `${name}index.html` : name);
    if (!file.startsWith(site + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    fs.readFile(file, (err, data) => {
      if (err) {
        res.writeHead(404).end();
      } else {
        res.writeHead(200, { 'content-type': kTypes[path.extname(file)] ?? 'application/octet-stream' }).end(data);
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
