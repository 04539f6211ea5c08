// The page: opening songs, the controls, the roll and the download. The
// engine runs here only to look at a song (its sequences, the channel, the
// length, the roll); every sample is made in the worklet (worklet.js), live
// in an AudioContext or offline for the download.
import { compileSpkdrv, loadSpkdrv } from './spkdrv.mjs';
import { RollView } from './roll.js';

const $ = (id) => document.getElementById(id);

// The ramps of the tempo and volume sliders, as the command line's play keys.
const kRampMs = 500;
// Sample rate of the download: the command line's default.
const kWavRate = 48000;
// The roll is laid out as wide as its box, but not narrower than this.
const kMinRollWidth = 800;

const page = {
  module: null, // the compiled engine, handed to every worklet processor
  worklet: null, // URL of the worklet module
  spkdrv: null, // an instance on this thread, for looking at songs
  song: null, // { name, bytes, sequences }
  facts: null, // of the sequence and channel chosen: { channel, reason, length, lengthFrames, endless, markers }
  ctx: null,
  workletReady: null,
  node: null,
  state: 'stopped', // 'playing' | 'paused' | 'stopped'
  clock: { songTime: 0, at: 0, rate: 0 }, // last report: song seconds, context time, song seconds per second
  roll: null,
};

function clockText(seconds) {
  if (!(seconds >= 0)) return '–';
  const tenths = Math.round(seconds * 10);
  const m = Math.floor(tenths / 600);
  const s = Math.floor(tenths / 10) % 60;
  return `${m}:${String(s).padStart(2, '0')}.${tenths % 10}`;
}

function showMessage(text) {
  const m = $('message');
  m.textContent = text;
  m.hidden = !text;
}

function options() {
  const channel = $('channel').value;
  return {
    sequence: Number($('sequence').value || 0),
    channel: channel === 'top' || channel.endsWith(':top') ? channel : Number(channel) || undefined,
    loops: loopsValue(),
  };
}

// The loop count used, from 1 to 99 as the field allows (2 when it holds
// no number); the field shows what is used.
function loopsValue() {
  const field = $('loops');
  const typed = field.value.trim() === '' ? NaN : Math.trunc(Number(field.value));
  const loops = Number.isNaN(typed) ? 2 : Math.max(Number(field.min), Math.min(Number(field.max), typed));
  if (field.value !== String(loops)) field.value = String(loops);
  return loops;
}

// ---- looking at a song ----

async function openFile(file) {
  stop();
  let bytes;
  try {
    bytes = new Uint8Array(await file.arrayBuffer());
  } catch (e) {
    showMessage(`${file.name}: cannot be read (${e.message})`);
    return;
  }
  const sequences = page.spkdrv.sequenceCount(bytes);
  if (sequences < 0) {
    // The library's own words for what is wrong.
    let why = 'not a song this player reads (XMID or Standard MIDI)';
    try {
      page.spkdrv.open(bytes).close();
    } catch (e) {
      why = e.message;
    }
    failSong(`${file.name}: ${why}`);
    return;
  }
  page.song = { name: file.name, bytes, sequences };
  $('file-name').textContent = file.name;
  const seq = $('sequence');
  seq.replaceChildren(
    ...Array.from({ length: sequences }, (_, i) => new Option(`${i}${sequences > 1 ? ` of ${sequences}` : ''}`, i)),
  );
  $('channel').value = '0';
  describe();
}

function failSong(text) {
  page.song = null;
  page.facts = null;
  $('song').hidden = true;
  $('file-name').textContent = 'or drop a .xmi or .mid file here';
  showMessage(text);
}

// The rules of the MIDI format the file bent, which the engine read as
// other readers do: one line each, under the channel's reason.
function showWarnings(warnings) {
  const list = $('warnings');
  list.replaceChildren(
    ...warnings.map((w) => {
      const li = document.createElement('li');
      li.textContent = `Warning: ${w}`;
      return li;
    }),
  );
  list.hidden = warnings.length === 0;
}

// What the engine says about the sequence and channel chosen; an error here
// is the file's fault, shown on the page.
function describe() {
  stop();
  const { name, bytes } = page.song;
  let facts;
  let roll;
  $('song').hidden = false;
  try {
    facts = page.spkdrv.describe(bytes, options());
    roll = page.spkdrv.roll(bytes, options(), name, Math.max(kMinRollWidth, $('roll').parentElement.clientWidth - 2));
  } catch (e) {
    // The file stays open: another sequence or channel may play.
    page.facts = null;
    page.roll.show(null);
    $('play').disabled = $('wav').disabled = true;
    $('reason').textContent = '';
    showWarnings([]);
    $('markers-row').hidden = true;
    showMessage(`${name}: ${e.message}`);
    return;
  }
  $('play').disabled = false;
  facts.markers = roll.markers.toSorted((a, b) => a.seconds - b.seconds);
  page.facts = facts;
  showMessage('');
  $('reason').textContent = facts.reason.charAt(0).toUpperCase() + facts.reason.slice(1);
  showWarnings(facts.warnings);
  $('length').textContent = facts.endless && facts.length < 0 ? 'endless' : clockText(facts.length);
  $('wav').disabled = !(facts.lengthFrames > 0);
  const markers = $('markers');
  markers.replaceChildren(
    ...facts.markers.map((m) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = `${m.id}`;
      b.title = `marker ${m.id} at ${clockText(m.seconds)}`;
      b.setAttribute('aria-label', `Jump to marker ${m.id}, at ${clockText(m.seconds)}`);
      b.dataset.marker = m.id;
      b.dataset.seconds = m.seconds;
      b.addEventListener('click', () => jump(m));
      return b;
    }),
  );
  $('markers-row').hidden = facts.markers.length === 0;
  page.roll.show(roll.list);
  page.clock = { songTime: 0, at: 0, rate: 0 };
  showTime();
}

// ---- playing ----

// The worklet's code, fetched once at load so that playing and rendering
// later fetch nothing: the worklet module and the engine module it imports,
// as in-memory URLs.
async function workletSource() {
  const text = async (name) => {
    const r = await fetch(new URL(name, import.meta.url));
    if (!r.ok) throw new Error(`${name}: ${r.status} ${r.statusText}`);
    return r.text();
  };
  const [worklet, engine] = await Promise.all([text('worklet.js'), text('spkdrv.mjs')]);
  const url = (code) => URL.createObjectURL(new Blob([code], { type: 'text/javascript' }));
  const engineUrl = url(engine);
  const imported = "from './spkdrv.mjs';";
  if (!worklet.includes(imported)) throw new Error('worklet.js does not import the engine as expected');
  return url(worklet.replace(imported, `from ${JSON.stringify(engineUrl)};`));
}

// AudioWorklet is there only in a secure context: https, or a server on
// this machine (localhost, 127.0.0.1).
function checkWorklet() {
  if (!window.isSecureContext || typeof AudioWorkletNode === 'undefined')
    throw new Error('sound needs the page served over https or from this machine (localhost)');
}

async function audioContext() {
  checkWorklet();
  if (!page.ctx) {
    page.ctx = new AudioContext();
    page.workletReady = page.ctx.audioWorklet.addModule(page.worklet);
  }
  await page.ctx.resume();
  await page.workletReady;
  return page.ctx;
}

function makeNode(ctx, extra = {}) {
  return new AudioWorkletNode(ctx, 'spkdrv-player', {
    numberOfInputs: 0,
    numberOfOutputs: 1,
    outputChannelCount: [1],
    processorOptions: {
      module: page.module,
      song: page.song.bytes,
      options: options(),
      tempo: Number($('tempo').value),
      volume: Number($('volume').value),
      markers: page.facts.markers,
      ...extra,
    },
  });
}

function play() {
  startPlaying().catch((e) => {
    stop();
    showMessage(`Cannot play: ${e.message}`);
  });
}

async function startPlaying() {
  if (!page.song || !page.facts) return;
  if (page.state === 'paused') {
    send('continue');
    setState('playing');
    return;
  }
  if (page.state === 'playing') return;
  const ctx = await audioContext();
  const node = makeNode(ctx);
  node.port.onmessage = ({ data }) => report(node, data);
  node.connect(ctx.destination);
  page.node = node;
  page.clock = { songTime: 0, at: ctx.currentTime, rate: 0 };
  setState('playing');
}

function send(type, value, ms) {
  page.node?.port.postMessage({ type, value, ms });
}

function report(node, data) {
  if (node !== page.node) return;
  if (data.type === 'error') {
    stop();
    showMessage(`${page.song.name}: ${data.message}`);
    return;
  }
  page.clock = { songTime: data.songTime, at: data.time, rate: data.rate };
  if (data.type === 'ended') {
    stop(data.songTime);
  }
}

function pause() {
  if (page.state === 'playing') {
    send('halt');
    setState('paused');
  } else if (page.state === 'paused') {
    send('continue');
    setState('playing');
  }
}

function stop(at = 0) {
  if (page.node) {
    page.node.port.postMessage({ type: 'close' });
    page.node.disconnect();
    page.node = null;
  }
  page.clock = { songTime: at, at: 0, rate: 0 };
  setState('stopped');
}

function jump(marker) {
  if (page.state === 'stopped') return;
  send('jump', marker.id);
  page.clock = { songTime: marker.seconds, at: page.ctx.currentTime, rate: page.clock.rate };
  showTime();
}

function jumpBy(step) {
  const ms = page.facts?.markers ?? [];
  if (ms.length === 0) return;
  const now = songTime();
  // The marker just passed counts as "here" for a moment, so that ← twice
  // goes back two markers.
  const here = ms.findLastIndex((m) => m.seconds <= now + 0.05);
  const target = step < 0 ? (now - (ms[here]?.seconds ?? 0) > 1 ? here : here - 1) : here + 1;
  if (target >= 0 && target < ms.length) jump(ms[target]);
}

function setState(state) {
  const focused = document.activeElement;
  page.state = state;
  $('pause').disabled = state === 'stopped';
  $('stop').disabled = state === 'stopped';
  $('pause').textContent = state === 'paused' ? 'Continue' : 'Pause';
  $('play').disabled = state === 'playing';
  // A button that was just disabled would drop the focus to the page: it
  // stays on the transport, on the button that now does the next thing.
  if (focused instanceof HTMLButtonElement && focused.disabled && focused.closest('.transport')) {
    (state === 'stopped' ? $('play') : $('pause')).focus();
  }
  showTime();
}

// Song seconds now: the last report of the worklet carried forward.
function songTime() {
  const c = page.clock;
  if (page.state !== 'playing' || !page.ctx) return c.songTime;
  return c.songTime + Math.max(0, page.ctx.currentTime - c.at) * c.rate;
}

function showTime() {
  const t = songTime();
  $('time').textContent = clockText(t);
  page.roll?.playhead(t);
  for (const b of $('markers').children) {
    const m = page.facts?.markers.find((x) => String(x.id) === b.dataset.marker);
    b.classList.toggle('current', !!m && m === lastMarkerBefore(t));
  }
}

function lastMarkerBefore(t) {
  return (page.facts?.markers ?? []).findLast((m) => m.seconds <= t + 0.05);
}

function frame() {
  if (page.state === 'playing') showTime();
  requestAnimationFrame(frame);
}

// ---- download ----

// The song rendered in the page: the worklet in an OfflineAudioContext, as
// fast as the machine goes, written as a 32-bit float WAV (the samples of
// `spkdrv render --float` for the same options).
async function renderOffline() {
  checkWorklet();
  const frames = page.facts.lengthFrames;
  const ctx = new OfflineAudioContext(1, frames, kWavRate);
  await ctx.audioWorklet.addModule(page.worklet);
  const node = makeNode(ctx, { tempo: 100, volume: 100 });
  const failed = new Promise((_, reject) => {
    node.port.onmessage = ({ data }) => data.type === 'error' && reject(new Error(data.message));
  });
  node.connect(ctx.destination);
  const buffer = await Promise.race([ctx.startRendering(), failed]);
  return buffer.getChannelData(0);
}

function floatWav(samples, rate) {
  const data = samples.length * 4;
  const out = new DataView(new ArrayBuffer(44 + data));
  const text = (at, s) => [...s].forEach((c, i) => out.setUint8(at + i, c.charCodeAt(0)));
  text(0, 'RIFF');
  out.setUint32(4, 36 + data, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  out.setUint32(16, 16, true);
  out.setUint16(20, 3, true); // IEEE float
  out.setUint16(22, 1, true);
  out.setUint32(24, rate, true);
  out.setUint32(28, rate * 4, true);
  out.setUint16(32, 4, true);
  out.setUint16(34, 32, true);
  text(36, 'data');
  out.setUint32(40, data, true);
  new Float32Array(out.buffer, 44).set(samples);
  return new Blob([out.buffer], { type: 'audio/wav' });
}

async function download() {
  if (!page.facts) return;
  const button = $('wav');
  button.disabled = true;
  button.textContent = 'Rendering…';
  try {
    const samples = await renderOffline();
    const a = document.createElement('a');
    a.href = URL.createObjectURL(floatWav(samples, kWavRate));
    a.download = page.song.name.replace(/\.[^.]*$/, '') + '.wav';
    a.click();
    setTimeout(() => URL.revokeObjectURL(a.href), 10_000);
  } catch (e) {
    showMessage(`${page.song.name}: the download failed: ${e.message}`);
  } finally {
    button.disabled = false;
    button.textContent = 'Download WAV';
  }
}

// ---- playing live ----

// The computer keyboard's two rows as piano keys, by their place on the
// keyboard (KeyboardEvent.code, the same on every layout): the home row the
// white keys from C, the row above the black keys, as semitones from the C
// of the octave chosen. Z and X shift the octave.
const kKeyCodes = [
  ['KeyA', 0], ['KeyW', 1], ['KeyS', 2], ['KeyE', 3], ['KeyD', 4], ['KeyF', 5], ['KeyT', 6], ['KeyG', 7],
  ['KeyY', 8], ['KeyH', 9], ['KeyU', 10], ['KeyJ', 11], ['KeyK', 12], ['KeyO', 13], ['KeyL', 14], ['KeyP', 15],
  ['Semicolon', 16], ['Quote', 17],
];
const kKeyLabels = { Semicolon: ';', Quote: "'" };
const kNames = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B'];
const kOctaves = [1, 7];
const kVelocity = 100;
// Channel 1 note on and note off; the instrument sounds every input channel.
const kNoteOn = 0x90;
const kNoteOff = 0x80;

const live = {
  node: null, // the worklet's live processor, once a first note asked for it
  ready: null, // promise of the node
  octave: 4, // of the leftmost key: C4 is MIDI note 60
  held: new Map(), // what holds each note down: 'code:KeyA' / 'pointer:N' -> MIDI note
  midi: null, // MIDIAccess, once the page was allowed to use the devices
  input: null, // the MIDI input listened to
};

const noteName = (note) => `${kNames[note % 12]}${Math.floor(note / 12) - 1}`;

// The live processor, made on the first note in the page's AudioContext (a
// key or a touch is the gesture that lets the context start).
function liveNode() {
  live.ready ??= audioContext().then((ctx) => {
    if (!page.module) throw new Error('the player is still loading');
    const node = new AudioWorkletNode(ctx, 'spkdrv-live', {
      numberOfInputs: 0,
      numberOfOutputs: 1,
      outputChannelCount: [1],
      processorOptions: { module: page.module, options: { priority: $('live-priority').value } },
    });
    node.port.onmessage = ({ data }) => data.type === 'error' && showMessage(`Cannot play live: ${data.message}`);
    node.connect(ctx.destination);
    live.node = node;
    $('keys').liveNode = node; // for whoever looks at the page's sound
    return node;
  });
  return live.ready;
}

// A MIDI message to the instrument, in the order it came.
function sendLive(message) {
  liveNode()
    .then((node) => node.port.postMessage({ type: 'midi', message }))
    .catch((e) => {
      live.ready = null;
      showMessage(`Cannot play live: ${e.message}`);
    });
}

function showKeys() {
  const down = new Set(live.held.values());
  for (const b of $('keys').children) b.classList.toggle('down', down.has(live.octave * 12 + 12 + Number(b.dataset.step)));
  const sorted = [...down].sort((a, b) => a - b);
  $('live-note').textContent = sorted.length ? sorted.map(noteName).join(' ') : '–';
}

function press(who, note) {
  if (live.held.has(who) || note < 0 || note > 127) return;
  live.held.set(who, note);
  sendLive([kNoteOn, note, kVelocity]);
  showKeys();
}

function release(who) {
  const note = live.held.get(who);
  if (note === undefined) return;
  live.held.delete(who);
  // A note held twice (a key and a touch) sounds until both let go.
  if (![...live.held.values()].includes(note)) sendLive([kNoteOff, note, 0]);
  showKeys();
}

function releaseAll(prefix) {
  for (const who of [...live.held.keys()]) if (who.startsWith(prefix)) release(who);
}

function setOctave(octave) {
  live.octave = Math.max(kOctaves[0], Math.min(kOctaves[1], octave));
  $('octave').textContent = String(live.octave);
  layKeys();
}

// The on-screen keys of the octave chosen: white keys side by side, the black
// ones over their edges; each named for a screen reader.
function layKeys() {
  const keys = $('keys');
  const whites = kKeyCodes.filter(([, step]) => !kNames[step % 12].includes('#')).length;
  let white = 0;
  keys.replaceChildren(
    ...kKeyCodes.map(([code, step]) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.tabIndex = -1; // the keyboard is one stop of Tab; its letters play it
      const black = kNames[step % 12].includes('#');
      const name = noteName(live.octave * 12 + 12 + step);
      b.className = black ? 'black' : 'white';
      if (black) b.style.left = `${(white / whites) * 100}%`;
      else ++white;
      b.dataset.step = step;
      b.dataset.code = code;
      const letter = kKeyLabels[code] ?? code.slice(3);
      b.textContent = letter;
      b.setAttribute('aria-label', `${name} (key ${letter})`);
      return b;
    }),
  );
  showKeys();
}

function keyNote(button) {
  return live.octave * 12 + 12 + Number(button.dataset.step);
}

function wireKeys() {
  const keys = $('keys');
  // Mouse, pen and touch alike: a pointer pressed on a key plays it, and
  // sliding onto another key while pressed plays that one instead.
  const keyAt = (e) => e.target.closest?.('#keys button');
  keys.addEventListener('pointerdown', (e) => {
    const b = keyAt(e);
    if (!b) return;
    e.preventDefault();
    keys.focus();
    // Touch captures the pointer to the first key; released, so that the
    // finger reaches the keys it slides onto.
    if (b.hasPointerCapture(e.pointerId)) b.releasePointerCapture(e.pointerId);
    press(`pointer:${e.pointerId}`, keyNote(b));
  });
  keys.addEventListener('pointerover', (e) => {
    const b = keyAt(e);
    if (!b || !live.held.has(`pointer:${e.pointerId}`)) return;
    const note = keyNote(b);
    if (live.held.get(`pointer:${e.pointerId}`) === note) return;
    release(`pointer:${e.pointerId}`);
    press(`pointer:${e.pointerId}`, note);
  });
  for (const type of ['pointerup', 'pointercancel']) document.addEventListener(type, (e) => release(`pointer:${e.pointerId}`));
  keys.addEventListener('pointerleave', (e) => release(`pointer:${e.pointerId}`));
  keys.addEventListener('contextmenu', (e) => e.preventDefault());

  keys.addEventListener('keydown', (e) => {
    if (e.ctrlKey || e.altKey || e.metaKey) return;
    const step = kKeyCodes.find(([code]) => code === e.code)?.[1];
    if (e.code === 'KeyZ' || e.code === 'KeyX') {
      e.preventDefault();
      if (!e.repeat) setOctave(live.octave + (e.code === 'KeyZ' ? -1 : 1));
    } else if (step !== undefined) {
      e.preventDefault();
      if (!e.repeat) press(`code:${e.code}`, live.octave * 12 + 12 + step);
    }
  });
  keys.addEventListener('keyup', (e) => release(`code:${e.code}`));
  // Keys let go while the focus is elsewhere would hang.
  keys.addEventListener('blur', () => releaseAll('code:'));
  $('octave-down').addEventListener('click', () => setOctave(live.octave - 1));
  $('octave-up').addEventListener('click', () => setOctave(live.octave + 1));
  $('panic').addEventListener('click', () => {
    live.held.clear();
    showKeys();
    live.node?.port.postMessage({ type: 'panic' });
  });
  // A new priority takes a new instrument (the notes held are let go).
  $('live-priority').addEventListener('change', () => {
    live.held.clear();
    showKeys();
    closeLive();
  });
  $('midi-connect').addEventListener('click', connectMidi);
  $('midi-input').addEventListener('change', () => listen($('midi-input').value));
  layKeys();
}

function closeLive() {
  if (live.node) {
    live.node.port.postMessage({ type: 'close' });
    live.node.disconnect();
  }
  live.node = null;
  live.ready = null;
}

// What comes from a MIDI input: its channel messages to the instrument (all
// sixteen channels sound); clock, SysEx and the other system messages are
// not for the speaker.
function midiMessage(event) {
  const data = event.data;
  if (!data || data.length === 0 || data[0] < 0x80 || data[0] >= 0xf0) return;
  sendLive(Array.from(data));
}

async function connectMidi() {
  if (typeof navigator.requestMIDIAccess !== 'function') {
    showMessage('This browser has no Web MIDI: the on-screen keyboard plays without a device.');
    return;
  }
  try {
    live.midi = await navigator.requestMIDIAccess();
  } catch (e) {
    showMessage(`The MIDI devices cannot be used: ${e.message}`);
    return;
  }
  live.midi.onstatechange = () => listInputs();
  listInputs();
}

// The inputs in the list; the one listened to stays chosen while it is there,
// and the first one is chosen when none was.
function listInputs() {
  const select = $('midi-input');
  const inputs = [...live.midi.inputs.values()];
  const chosen = live.input && inputs.includes(live.input) ? live.input.id : inputs[0]?.id ?? '';
  select.replaceChildren(
    new Option(inputs.length ? 'none' : 'no MIDI input found', ''),
    ...inputs.map((i) => new Option(i.manufacturer ? `${i.name} (${i.manufacturer})` : i.name, i.id)),
  );
  select.disabled = false;
  select.value = chosen;
  listen(chosen);
}

function listen(id) {
  const next = id ? [...live.midi.inputs.values()].find((i) => i.id === id) ?? null : null;
  if (next === live.input) return;
  if (live.input) live.input.onmidimessage = null;
  live.input = next;
  // Setting the handler opens the port.
  if (next) next.onmidimessage = midiMessage;
}

// ---- wiring ----

function wire() {
  // The chooser opens from a button, which the keyboard reaches and opens
  // with Enter or Space like any other.
  $('open').addEventListener('click', () => $('file').click());
  $('file').addEventListener('change', (e) => {
    const f = e.target.files[0];
    // Cleared, so that choosing the same file again opens it again.
    e.target.value = '';
    if (f) openFile(f);
  });
  const drop = $('drop');
  for (const t of ['dragenter', 'dragover'])
    document.addEventListener(t, (e) => {
      e.preventDefault();
      drop.classList.add('over');
    });
  document.addEventListener('dragleave', (e) => e.relatedTarget === null && drop.classList.remove('over'));
  document.addEventListener('drop', (e) => {
    e.preventDefault();
    drop.classList.remove('over');
    const f = e.dataTransfer?.files[0];
    if (f) openFile(f);
  });
  $('sequence').addEventListener('change', describe);
  $('channel').addEventListener('change', describe);
  $('loops').addEventListener('change', describe);
  $('play').addEventListener('click', play);
  $('pause').addEventListener('click', pause);
  $('stop').addEventListener('click', () => stop());
  $('wav').addEventListener('click', download);
  $('tempo').addEventListener('input', (e) => {
    $('tempo-value').textContent = `${e.target.value} %`;
    send('tempo', Number(e.target.value), kRampMs);
  });
  $('volume').addEventListener('input', (e) => {
    $('volume-value').textContent = `${e.target.value} %`;
    send('volume', Number(e.target.value), kRampMs);
  });
  document.addEventListener('keydown', (e) => {
    // Fields and lists keep their keys, sliders their arrows, buttons
    // their Space and Enter, the live keyboard its letters.
    if (e.defaultPrevented) return;
    const t = e.target;
    const slider = t instanceof HTMLInputElement && t.type === 'range';
    const field = (t instanceof HTMLInputElement && !slider) || t instanceof HTMLSelectElement;
    const button = t instanceof HTMLButtonElement && (e.key === ' ' || e.key === 'Enter');
    if (field || button || (slider && e.key !== ' ')) return;
    if (e.key === ' ') {
      e.preventDefault();
      if (page.state === 'stopped') play();
      else pause();
    } else if (e.key === 'ArrowRight' || e.key === 'ArrowLeft') {
      e.preventDefault();
      jumpBy(e.key === 'ArrowRight' ? 1 : -1);
    }
  });
  const channel = $('channel');
  channel.replaceChildren(
    new Option('default choice', '0'),
    new Option('top line of all', 'top'),
    ...Array.from({ length: 16 }, (_, i) => new Option(`${i + 1}${i === 9 ? ' (percussion)' : ''}`, i + 1)),
    ...Array.from({ length: 16 }, (_, i) => new Option(`top line of ${i + 1}`, `${i + 1}:top`)),
  );
}

async function start() {
  wire();
  wireKeys();
  page.roll = new RollView($('roll'));
  try {
    [page.module, page.worklet] = await Promise.all([
      compileSpkdrv(new URL('spkdrv.wasm', import.meta.url)),
      workletSource(),
    ]);
    page.spkdrv = await loadSpkdrv(page.module);
  } catch (e) {
    showMessage(`The player could not start: ${e.message}`);
    return;
  }
  document.body.dataset.ready = 'true';
  requestAnimationFrame(frame);
}

start();
