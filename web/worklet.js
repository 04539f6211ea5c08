// The audio thread of the page: one processor per song being played, and
// one for the live instrument (the on-screen keyboard and the MIDI inputs). The
// engine is instantiated here, in the worklet's own scope, from the compiled
// module the page hands over, and every sample comes from the player
// library's renderer; the page only sends transport commands and shows the
// position this processor reports.
import { spkdrvFromModule } from './spkdrv.mjs';

// Position reports per second of audio.
const kReportsPerSecond = 30;

class SpkdrvProcessor extends AudioWorkletProcessor {
  constructor({ processorOptions }) {
    super();
    const { module, song, options, tempo, volume, markers } = processorOptions;
    this.markers = markers ?? [];
    // Song time: seconds of the sequence at tempo 100, as the roll shows it.
    // It moves with the driver's relative tempo, stands while the sequence
    // is halted, and takes a marker's time at a jump.
    this.songTime = 0;
    this.halted = false;
    this.frames = 0;
    this.ended = false;
    this.closed = false;
    this.reportEvery = Math.round(sampleRate / kReportsPerSecond);
    this.sinceReport = 0;
    try {
      this.player = spkdrvFromModule(module).open(song, { ...options, sampleRate });
      if (tempo !== undefined && tempo !== 100) this.player.setTempo(tempo, 0);
      if (volume !== undefined && volume !== 100) this.player.setVolume(volume, 0);
    } catch (e) {
      this.player = null;
      this.ended = true;
      this.port.postMessage({ type: 'error', message: e.message });
    }
    this.port.onmessage = ({ data }) => this.command(data);
  }

  command({ type, value, ms }) {
    const p = this.player;
    if (type === 'close') {
      this.closed = true;
      p?.close();
      this.player = null;
      return;
    }
    if (!p) return;
    if (type === 'halt') {
      p.halt();
      this.halted = true;
    } else if (type === 'continue') {
      p.continue();
      this.halted = false;
    } else if (type === 'tempo') {
      p.setTempo(value, ms);
    } else if (type === 'volume') {
      p.setVolume(value, ms);
    } else if (type === 'jump') {
      p.jumpToMarker(value);
      const m = this.markers.find((x) => x.id === value);
      if (m) this.songTime = m.seconds;
    }
    this.report();
  }

  report() {
    this.sinceReport = 0;
    this.port.postMessage({
      type: this.ended ? 'ended' : 'position',
      songTime: this.songTime,
      rate: this.rate(),
      frames: this.frames,
      time: currentTime,
    });
  }

  // Song seconds per second of sound.
  rate() {
    return this.player && !this.halted && !this.ended ? this.player.tempo / 100 : 0;
  }

  process(_inputs, outputs) {
    if (this.closed) return false;
    const out = outputs[0][0];
    let got = 0;
    if (this.player && !this.ended) {
      const rate = this.rate();
      got = this.player.renderInto(out);
      this.frames += got;
      this.songTime += (got / sampleRate) * rate;
      if (got < out.length) this.ended = true;
    }
    out.fill(0, got);
    this.sinceReport += out.length;
    if (this.ended || this.sinceReport >= this.reportEvery) {
      if (!this.reportedEnd) this.report();
      this.reportedEnd = this.ended;
    }
    return true;
  }
}

registerProcessor('spkdrv-player', SpkdrvProcessor);

// The live instrument: the page posts each MIDI message as it arrives, and it
// sounds at the start of the next block of 128 samples (2.7 ms at 48 kHz),
// through the same driver and renderer as a song.
class SpkdrvLiveProcessor extends AudioWorkletProcessor {
  constructor({ processorOptions }) {
    super();
    const { module, options } = processorOptions;
    this.closed = false;
    try {
      this.live = spkdrvFromModule(module).openLive({ ...options, sampleRate });
    } catch (e) {
      this.live = null;
      this.port.postMessage({ type: 'error', message: e.message });
    }
    this.port.onmessage = ({ data }) => this.command(data);
  }

  command({ type, message }) {
    if (type === 'close') {
      this.closed = true;
      this.live?.close();
      this.live = null;
    } else if (type === 'midi') {
      try {
        this.live?.send(message);
      } catch (e) {
        // A device may send what is no channel message; it is said, not played.
        this.port.postMessage({ type: 'refused', message: e.message });
      }
    } else if (type === 'panic') {
      this.live?.panic();
    }
  }

  process(_inputs, outputs) {
    if (this.closed) return false;
    const out = outputs[0][0];
    if (this.live) this.live.renderInto(out);
    else out.fill(0);
    return true;
  }
}

registerProcessor('spkdrv-live', SpkdrvLiveProcessor);
