// A TypeScript program on the installed npm package, checked with
// `tsc --strict`: every export, every option and every member of the types.
import {
  compileSpkdrv,
  Live,
  LiveOptions,
  loadSpkdrv,
  Player,
  PlayerOptions,
  Roll,
  RollOptions,
  SongFacts,
  Spkdrv,
  SpkdrvError,
  spkdrvFromModule,
} from 'spkdrv';

export async function use(song: Uint8Array): Promise<number> {
  const module: WebAssembly.Module = await compileSpkdrv();
  const fromModule: Spkdrv = spkdrvFromModule(module);
  const spkdrv: Spkdrv = await loadSpkdrv(module);
  const version: string = spkdrv.version + fromModule.version;
  const options: PlayerOptions = {
    sequence: 0,
    channel: 'top',
    sampleRate: 44100,
    tempoPercent: 150,
    loops: 1,
    fadeMs: 1000,
    limitMs: 10_000,
    limitFadeMs: 500,
    speaker: 'pc',
  };
  const copy = new ArrayBuffer(song.length);
  new Uint8Array(copy).set(song);
  const count: number = spkdrv.sequenceCount(copy);
  const facts: SongFacts = spkdrv.describe(song, { channel: 3 });
  const topOfThree: SongFacts = spkdrv.describe(song, { channel: '3:top' });
  const s16: Int16Array = spkdrv.renderS16(song, options);
  const f32: Float32Array = spkdrv.renderF32(song, { speaker: 'flat' });
  const rollOptions: RollOptions = { sequence: 0, channel: 0 };
  const roll: Roll = spkdrv.roll(song, rollOptions, 'song', 800);
  const firstMarker: number | undefined = roll.markers[0]?.seconds;
  const player: Player = spkdrv.open(song, options);
  player.setTempo(120, 500);
  player.setVolume(80);
  player.halt();
  player.continue();
  player.jumpToMarker(1);
  const out = new Float32Array(512);
  const got: number = player.renderInto(out);
  const state: number[] = [player.tempo, player.volume, player.channel, player.lengthFrames, player.position, player.length];
  const words: string = player.channelReason + facts.reason;
  const endless: boolean = player.endless || facts.endless;
  player.close();
  const liveOptions: LiveOptions = { sampleRate: 44100, speaker: 'pc', channel: 2, priority: 'last' };
  const live: Live = spkdrv.openLive(liveOptions);
  live.send([0x90, 69, 100]);
  live.send(Uint8Array.of(0xc0, 5), 100);
  const played: number = live.renderInto(out);
  live.panic();
  live.close();
  try {
    spkdrv.open(new Uint8Array(0));
  } catch (e) {
    if (e instanceof SpkdrvError) return e.message.length;
  }
  return count + s16.length + f32.length + got + state.length + words.length + version.length + (endless ? 1 : 0) +
    (firstMarker ?? 0) + facts.length + facts.lengthFrames + facts.channel + topOfThree.channel + played;
}
