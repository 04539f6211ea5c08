// Must not pass `tsc --strict`: each line is a mistake the types catch.
import { loadSpkdrv } from 'spkdrv';

const spkdrv = await loadSpkdrv();
const song = new Uint8Array(0);
spkdrv.renderS16(song, { speaker: 'loud' });
spkdrv.renderS16(song, { tempo: 150 });
spkdrv.renderS16(song, { limitMs: '10 s' });
spkdrv.open(song).setTempo('fast');
const n: string = spkdrv.sequenceCount(song);
spkdrv.openLive({ priority: 'newest' });
spkdrv.openLive().send('note on');
export { n };
